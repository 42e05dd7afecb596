// The CWnd framework: creating a window for an object, routing its messages
// to the message map and the virtual handlers, and their default actions.
#include "platform/win/window.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/appname.h"
#include "platform/win/window_table.h"

using namespace winlayer;

namespace {

// The message a window procedure is handling on this thread, for Default().
struct CurrentMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Points into the stack frame of the innermost WindowProc running on this thread, and is null
// outside any.
thread_local const CurrentMessage* t_current = nullptr;

}  // namespace

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

CWnd::CWnd() = default;

CWnd::~CWnd() {
  if (m_hWnd) ::DestroyWindow(m_hWnd);
}

CWnd* CWnd::FromHandle(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  return w ? w->wnd : nullptr;
}

BOOL CWnd::Create(const char* className, const char* title, DWORD style, const RECT& rect, CWnd* parent, UINT,
                  void* createParam) {
  if (m_hWnd) return FALSE;
  HWND parentHwnd = parent ? parent->m_hWnd.load() : nullptr;
  // A parent object without a window is an error; it does not make the new window top-level.
  if (parent && !parentHwnd) return FALSE;
  DWORD thread = GetCurrentThreadId();
  // Negative sizes become 0: left 50 and right 30 give cx 0, and the stored rectangle then runs
  // from 50 to 50.
  int cx = std::max(0, static_cast<int>(rect.right - rect.left));
  int cy = std::max(0, static_cast<int>(rect.bottom - rect.top));
  HWND h;
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* p = parentHwnd ? FindLocked(parentHwnd) : nullptr;
    // A parent being destroyed takes no new children, so none can join while it is torn down.
    if (parentHwnd && (!p || p->destroying)) return FALSE;
    auto w = std::make_shared<Window>();
    w->wnd = this;
    w->parent = parentHwnd;
    w->title = title ? title : "";
    w->className = className ? className : "";
    w->style = style;
    w->rect = RECT{rect.left, rect.top, rect.left + cx, rect.top + cy};
    w->thread = thread;
    w->surface = std::make_unique<Surface>(cx, cy);
    h = AddWindowLocked(std::move(w));
    if (p) p->children.push_back(h);
    // The record and m_hWnd are both in place before WM_CREATE is sent, so OnCreate can already
    // use the window, for example to create children or set timers.
    m_hWnd = h;
  }
  // Lives on this stack frame, so a handler may use the pointer only during WM_CREATE. cx and cy
  // are the clamped sizes.
  CREATESTRUCT cs;
  cs.lpCreateParams = createParam;
  cs.hwndParent = parentHwnd;
  cs.x = rect.left;
  cs.y = rect.top;
  cs.cx = cx;
  cs.cy = cy;
  cs.style = style;
  cs.lpszName = title;
  cs.lpszClass = className;
  if (::SendMessage(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    ::DestroyWindow(h);
    return FALSE;
  }
  // From the first message on, Create uses the local h and no members, because a handler may have
  // destroyed the window and PostNcDestroy may have run.
  if (!::IsWindow(h)) return FALSE;  // destroyed by its own handler
  ::SendMessage(h, WM_SIZE, SIZE_RESTORED, MAKELONG(static_cast<WORD>(cx), static_cast<WORD>(cy)));
  if (style & WS_VISIBLE) ::ShowWindow(h, SW_SHOW);
  return TRUE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
  // Declared outside the if so that caption still points to live text when MessageBoxA runs.
  std::string appName;
  if (!caption) {
    appName = AfxGetAppName();
    caption = appName.c_str();
  }
  return MessageBoxA(m_hWnd, text, caption, type);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  CurrentMessage cur{message, wParam, lParam};
  // Handlers can cause further messages on the same thread, as when OnClose destroys the window
  // and WM_DESTROY arrives inside WM_CLOSE. Putting the outer message back afterwards lets a later
  // Default() in the outer handler act on its own message.
  const CurrentMessage* prev = t_current;
  t_current = &cur;
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  t_current = prev;
  return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // A map entry that takes the message keeps the virtual handler from running: with one for
  // WM_TIMER, OnTimer is not called.
  if (DispatchToMessageMap(message, wParam, lParam, result)) return TRUE;
  LRESULT r = 0;
  switch (message) {
    case WM_CREATE:
      r = OnCreate(reinterpret_cast<CREATESTRUCT*>(lParam));
      break;
    case WM_SIZE:
      // Create packs the size with MAKELONG: 640 by 480 arrives as 0x01E00280, low word 640, high
      // word 480. Each side has 16 bits, so larger values are cut.
      OnSize(static_cast<UINT>(wParam), LOWORD(static_cast<DWORD>(lParam)), HIWORD(static_cast<DWORD>(lParam)));
      break;
    case WM_DESTROY:
      OnDestroy();
      break;
    case WM_PAINT:
      OnPaint();
      break;
    case WM_ERASEBKGND:
      r = OnEraseBkgnd(reinterpret_cast<HDC>(wParam));
      break;
    case WM_TIMER:
      OnTimer(static_cast<UINT_PTR>(wParam));
      break;
    case WM_CLOSE:
      OnClose();
      break;
    case WM_KEYDOWN:
      OnKeyDown(static_cast<UINT>(wParam), LOWORD(static_cast<DWORD>(lParam)), HIWORD(static_cast<DWORD>(lParam)));
      break;
    case WM_KEYUP:
      OnKeyUp(static_cast<UINT>(wParam), LOWORD(static_cast<DWORD>(lParam)), HIWORD(static_cast<DWORD>(lParam)));
      break;
    case WM_COMMAND:
      // An unhandled command leaves *result alone and returns FALSE, so WindowProc passes it on to
      // DefWindowProc.
      if (!OnCommand(wParam, lParam)) return FALSE;
      break;
    default:
      return FALSE;
  }
  // Only OnCreate and OnEraseBkgnd set r; for the other handlers the message result is 0.
  if (result) *result = r;
  return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProc(m_hWnd, message, wParam, lParam);
}

// Replays the message as it came to WindowProc, so changing a handler's parameters has no effect
// on the default action. Outside a message it does nothing and returns 0.
LRESULT CWnd::Default() {
  return t_current ? DefWindowProc(t_current->message, t_current->wParam, t_current->lParam) : 0;
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }
void CWnd::PostNcDestroy() {}
int CWnd::OnCreate(CREATESTRUCT*) { return static_cast<int>(Default()); }
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnPaint() { Default(); }
BOOL CWnd::OnEraseBkgnd(HDC) { return static_cast<BOOL>(Default()); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
void CWnd::OnKeyUp(UINT, UINT, UINT) { Default(); }
BOOL CWnd::OnCommand(WPARAM, LPARAM) { return FALSE; }
