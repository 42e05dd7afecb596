#include "platform/win/window.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <vector>

#include "platform/base/appname.h"
#include "platform/win/internal.h"

namespace winlayer {

namespace {

struct Window {
  HWND hwnd = nullptr;
  CWnd* wnd = nullptr;
  HWND parent = nullptr;
  std::vector<HWND> children;
  std::string title;
  std::string className;
  DWORD style = 0;
  RECT rect{0, 0, 0, 0};  // in the parent's client coordinates
  bool visible = false;
  DWORD thread = 0;
  std::unique_ptr<Surface> surface;
  bool invalid = false;
  bool erase = false;
  RECT dirty{0, 0, 0, 0};
  unsigned beginPaints = 0;
  bool destroying = false;
  COLORREF background = 0x00FFFFFF;
};

// All windows by handle value; handle values grow, so the order is the
// creation order. Guarded by Lock().
std::map<std::uintptr_t, std::shared_ptr<Window>>& Windows() {
  static auto* w = new std::map<std::uintptr_t, std::shared_ptr<Window>>;
  return *w;
}
std::uintptr_t g_nextHandle = 0x10000;
UINT_PTR g_nextThreadTimer = 0x7F00;

Window* FindLocked(HWND h) {
  auto it = Windows().find(reinterpret_cast<std::uintptr_t>(h));
  return it == Windows().end() ? nullptr : it->second.get();
}

bool VisibleLocked(const Window* w) {
  for (; w; w = w->parent ? FindLocked(w->parent) : nullptr)
    if (!w->visible) return false;
  return true;
}

int Width(const Window* w) { return w->rect.right - w->rect.left; }
int Height(const Window* w) { return w->rect.bottom - w->rect.top; }

void WakeOwnerLocked(const Window* w) {
  if (auto q = FindQueueLocked(w->thread)) WakeLocked(*q);
}

void EraseRecordLocked(HWND h) {
  Window* w = FindLocked(h);
  if (!w) return;
  if (Window* p = w->parent ? FindLocked(w->parent) : nullptr) {
    auto& c = p->children;
    c.erase(std::remove(c.begin(), c.end(), h), c.end());
  }
  Windows().erase(reinterpret_cast<std::uintptr_t>(h));
}

DWORD OwnerOf(HWND h) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(h);
  return w ? w->thread : 0;
}

// Runs fn on the window's thread; fail when the window or its thread is gone.
template <class F>
LRESULT OnOwnerThread(HWND h, LRESULT fail, F fn) {
  DWORD owner = OwnerOf(h);
  if (!owner) return fail;
  bool ok = false;
  LRESULT r = CallOnThread(owner, fn, &ok);
  return ok ? r : fail;
}

LRESULT CallWindowDirect(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd;
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(h);
    wnd = w ? w->wnd : nullptr;
  }
  return wnd ? wnd->WindowProc(message, wParam, lParam) : 0;
}

// Sends WM_PAINT now; validates the window if the handler did not.
void PaintNow(HWND h) {
  unsigned before;
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(h);
    if (!w) return;
    before = w->beginPaints;
  }
  CallWindowDirect(h, WM_PAINT, 0, 0);
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(h);
  if (w && w->beginPaints == before) w->invalid = w->erase = false;
}

bool EqualNoCase(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The window's surface with its visible children of the same thread
// composed into it. On the window's thread.
Surface Render(HWND h) {
  Surface out;
  std::vector<std::pair<HWND, POINT>> children;
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(h);
    if (!w) return out;
    out = Surface(w->surface->Width(), w->surface->Height());
    out.CopyFrom(*w->surface, 0, 0);
    for (HWND c : w->children) {
      Window* cw = FindLocked(c);
      if (cw && cw->visible && cw->thread == w->thread) children.push_back({c, POINT{cw->rect.left, cw->rect.top}});
    }
  }
  for (auto& [c, at] : children) out.CopyFrom(Render(c), at.x, at.y);
  return out;
}

struct CurrentMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
thread_local const CurrentMessage* t_current = nullptr;

}  // namespace

bool IsWindowLocked(HWND hwnd) { return FindLocked(hwnd) != nullptr; }

bool IsSelfOrDescendantLocked(HWND hwnd, HWND ancestor) {
  for (Window* w = FindLocked(hwnd); w; w = w->parent ? FindLocked(w->parent) : nullptr)
    if (w->hwnd == ancestor) return true;
  return false;
}

HWND FindPaintWindowLocked(DWORD threadId, HWND filter) {
  for (auto& [key, w] : Windows()) {
    if (w->thread == threadId && w->invalid && !w->destroying && VisibleLocked(w.get()) &&
        (!filter || IsSelfOrDescendantLocked(w->hwnd, filter)))
      return w->hwnd;
  }
  return nullptr;
}

void ForgetThreadWindowsLocked(DWORD threadId) {
  std::vector<HWND> gone;
  for (auto& [key, w] : Windows())
    if (w->thread == threadId) gone.push_back(w->hwnd);
  for (HWND h : gone) EraseRecordLocked(h);
}

}  // namespace winlayer

using namespace winlayer;

// ---- Window functions --------------------------------------------------------

BOOL IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  return FindLocked(hwnd) ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  return w ? w->parent : nullptr;
}

DWORD GetWindowThreadId(HWND hwnd) { return OwnerOf(hwnd); }

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w || !rect) return FALSE;
  *rect = RECT{0, 0, Width(w), Height(w)};
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w || !rect) return FALSE;
  *rect = w->rect;
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint) {
  return static_cast<BOOL>(OnOwnerThread(hwnd, FALSE, [=]() -> LRESULT {
    int width = std::max(cx, 0);
    int height = std::max(cy, 0);
    bool resized;
    {
      std::lock_guard<std::mutex> lock(Lock());
      Window* w = FindLocked(hwnd);
      if (!w) return FALSE;
      resized = Width(w) != width || Height(w) != height;
      w->rect = RECT{x, y, x + width, y + height};
      if (resized) {
        w->surface->Resize(width, height);
        if (w->invalid) w->dirty = RECT{0, 0, width, height};
      }
    }
    if (resized) CallWindowDirect(hwnd, WM_SIZE, SIZE_RESTORED, MAKELONG(static_cast<WORD>(width), static_cast<WORD>(height)));
    if (repaint) ::InvalidateRect(hwnd, nullptr, TRUE);
    return TRUE;
  }));
}

BOOL ShowWindow(HWND hwnd, int cmdShow) {
  return static_cast<BOOL>(OnOwnerThread(hwnd, FALSE, [=]() -> LRESULT {
    bool was;
    bool now = cmdShow != SW_HIDE;
    {
      std::lock_guard<std::mutex> lock(Lock());
      Window* w = FindLocked(hwnd);
      if (!w) return FALSE;
      was = w->visible;
      w->visible = now;
    }
    if (now && !was) ::InvalidateRect(hwnd, nullptr, TRUE);
    return was ? TRUE : FALSE;
  }));
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  return w && VisibleLocked(w) ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
  return static_cast<BOOL>(OnOwnerThread(hwnd, FALSE, [=]() -> LRESULT {
    bool need;
    {
      std::lock_guard<std::mutex> lock(Lock());
      Window* w = FindLocked(hwnd);
      if (!w) return FALSE;
      need = w->invalid && VisibleLocked(w);
    }
    if (need) PaintNow(hwnd);
    return TRUE;
  }));
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  RECT r{0, 0, Width(w), Height(w)};
  if (rect) {
    r.left = std::max(r.left, rect->left);
    r.top = std::max(r.top, rect->top);
    r.right = std::min(r.right, rect->right);
    r.bottom = std::min(r.bottom, rect->bottom);
  }
  if (r.left >= r.right || r.top >= r.bottom) return TRUE;  // nothing to repaint
  if (w->invalid) {
    w->dirty.left = std::min(w->dirty.left, r.left);
    w->dirty.top = std::min(w->dirty.top, r.top);
    w->dirty.right = std::max(w->dirty.right, r.right);
    w->dirty.bottom = std::max(w->dirty.bottom, r.bottom);
  } else {
    w->dirty = r;
  }
  w->invalid = true;
  w->erase = w->erase || erase;
  WakeOwnerLocked(w);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  w->invalid = w->erase = false;
  return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps) return nullptr;
  bool erase;
  RECT dirty;
  Surface* surface;
  DWORD self = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(hwnd);
    if (!w || w->thread != self) return nullptr;
    erase = w->erase;
    dirty = w->invalid ? w->dirty : RECT{0, 0, Width(w), Height(w)};
    w->invalid = w->erase = false;
    ++w->beginPaints;
    surface = w->surface.get();
  }
  HDC dc = CreateSurfaceDC(surface);
  IntersectClipRect(dc, dirty.left, dirty.top, dirty.right, dirty.bottom);
  ps->hdc = dc;
  ps->rcPaint = dirty;
  ps->fErase = FALSE;
  if (erase) ps->fErase = CallWindowDirect(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) ? FALSE : TRUE;
  return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* ps) {
  if (ps && ps->hdc) DeleteDC(ps->hdc);
  return TRUE;
}

HDC GetDC(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  return w ? CreateSurfaceDC(w->surface.get()) : nullptr;
}

int ReleaseDC(HWND, HDC hdc) { return hdc && DeleteDC(hdc) ? 1 : 0; }

BOOL DestroyWindow(HWND hwnd) {
  DWORD owner = OwnerOf(hwnd);
  if (!owner) return FALSE;
  if (owner != GetCurrentThreadId()) {
    bool ok = false;
    LRESULT r = CallOnThread(owner, [hwnd]() -> LRESULT { return ::DestroyWindow(hwnd); }, &ok);
    return ok ? static_cast<BOOL>(r) : FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(hwnd);
    if (!w || w->destroying) return FALSE;
    w->destroying = true;
    w->visible = false;
    w->invalid = w->erase = false;
    if (auto q = FindQueueLocked(owner))
      std::erase_if(q->timers, [hwnd](const auto& t) { return t.first.first == hwnd; });
  }
  CallWindowDirect(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> lock(Lock());
    if (Window* w = FindLocked(hwnd)) children = w->children;
  }
  for (HWND c : children) ::DestroyWindow(c);
  CWnd* wnd = nullptr;
  {
    std::lock_guard<std::mutex> lock(Lock());
    if (Window* w = FindLocked(hwnd)) wnd = w->wnd;
    EraseRecordLocked(hwnd);
  }
  if (wnd) {
    wnd->m_hWnd = nullptr;
    wnd->PostNcDestroy();
  }
  return TRUE;
}

HWND FindWindowA(const char* className, const char* title) {
  std::lock_guard<std::mutex> lock(Lock());
  for (auto& [key, w] : Windows()) {
    if (w->parent || w->destroying) continue;
    if (title && !EqualNoCase(w->title, title)) continue;
    if (className && !EqualNoCase(w->className, className)) continue;
    return w->hwnd;
  }
  return nullptr;
}

BOOL SetWindowTextA(HWND hwnd, const char* text) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  w->title = text ? text : "";
  return TRUE;
}

std::string GetWindowTextString(HWND hwnd) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  return w ? w->title : std::string();
}

BOOL SetWindowBackground(HWND hwnd, COLORREF color) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  w->background = color;
  return TRUE;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC timerProc) {
  std::shared_ptr<Queue> self = hwnd ? nullptr : CurrentQueue();
  std::lock_guard<std::mutex> lock(Lock());
  std::shared_ptr<Queue> q = self;
  if (hwnd) {
    Window* w = FindLocked(hwnd);
    if (!w || w->destroying || id == 0) return 0;
    q = FindQueueLocked(w->thread);
    if (!q) return 0;
  } else {
    id = g_nextThreadTimer++;
  }
  UINT period = std::max(elapseMs, USER_TIMER_MINIMUM);
  Timer t;
  t.period = period;
  t.due = Clock::now() + std::chrono::milliseconds(period);
  t.proc = reinterpret_cast<LPARAM>(timerProc);
  q->timers[{hwnd, id}] = t;
  WakeLocked(*q);
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::shared_ptr<Queue> self = hwnd ? nullptr : CurrentQueue();
  std::lock_guard<std::mutex> lock(Lock());
  std::shared_ptr<Queue> q = self;
  if (hwnd) {
    Window* w = FindLocked(hwnd);
    q = w ? FindQueueLocked(w->thread) : nullptr;
  }
  return q && q->timers.erase({hwnd, id}) ? TRUE : FALSE;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      if (BeginPaint(hwnd, &ps)) EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      COLORREF bg;
      RECT client;
      {
        std::lock_guard<std::mutex> lock(Lock());
        Window* w = FindLocked(hwnd);
        if (!w) return 0;
        bg = w->background;
        client = RECT{0, 0, Width(w), Height(w)};
      }
      HDC dc = reinterpret_cast<HDC>(wParam);
      HBRUSH brush = CreateSolidBrush(bg);
      FillRect(dc, &client, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    default:
      return 0;
  }
}

bool GetWindowPixels(HWND hwnd, Surface& out) {
  auto* result = &out;
  return OnOwnerThread(hwnd, FALSE, [=]() -> LRESULT {
           if (!IsWindow(hwnd)) return FALSE;
           *result = Render(hwnd);
           return TRUE;
         }) != FALSE;
}

// ---- Messages ------------------------------------------------------------------

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessage(GetCurrentThreadId(), message, wParam, lParam);
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(hwnd);
  if (!w) return FALSE;
  std::shared_ptr<Queue> q = FindQueueLocked(w->thread);
  if (!q) return FALSE;
  q->posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount()});
  WakeLocked(*q);
  return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD owner = OwnerOf(hwnd);
  if (!owner) return 0;
  if (owner == GetCurrentThreadId()) return CallWindowDirect(hwnd, message, wParam, lParam);
  return CallOnThread(owner, [=] { return CallWindowDirect(hwnd, message, wParam, lParam); });
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (OwnerOf(msg->hwnd) != GetCurrentThreadId()) return 0;
  if (msg->message == WM_PAINT) {
    PaintNow(msg->hwnd);
    return 0;
  }
  return CallWindowDirect(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL AfxPreTranslateMessage(MSG* msg) {
  for (HWND h = msg->hwnd; h; h = GetParent(h)) {
    CWnd* w = CWnd::FromHandle(h);
    if (w && OwnerOf(h) == GetCurrentThreadId() && w->PreTranslateMessage(msg)) return TRUE;
  }
  return FALSE;
}

// ---- CWnd ----------------------------------------------------------------------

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
  if (parent && !parentHwnd) return FALSE;
  DWORD thread = GetCurrentThreadId();
  int cx = std::max(0, static_cast<int>(rect.right - rect.left));
  int cy = std::max(0, static_cast<int>(rect.bottom - rect.top));
  HWND h;
  {
    std::lock_guard<std::mutex> lock(Lock());
    Window* p = parentHwnd ? FindLocked(parentHwnd) : nullptr;
    if (parentHwnd && (!p || p->destroying)) return FALSE;
    auto w = std::make_shared<Window>();
    h = reinterpret_cast<HWND>(g_nextHandle);
    g_nextHandle += 0x10;
    w->hwnd = h;
    w->wnd = this;
    w->parent = parentHwnd;
    w->title = title ? title : "";
    w->className = className ? className : "";
    w->style = style;
    w->rect = RECT{rect.left, rect.top, rect.left + cx, rect.top + cy};
    w->thread = thread;
    w->surface = std::make_unique<Surface>(cx, cy);
    Windows()[reinterpret_cast<std::uintptr_t>(h)] = w;
    if (p) p->children.push_back(h);
    m_hWnd = h;
  }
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
  if (!::IsWindow(h)) return FALSE;  // destroyed by its own handler
  ::SendMessage(h, WM_SIZE, SIZE_RESTORED, MAKELONG(static_cast<WORD>(cx), static_cast<WORD>(cy)));
  if (style & WS_VISIBLE) ::ShowWindow(h, SW_SHOW);
  return TRUE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

int CWnd::MessageBox(const char* text, const char* caption, UINT type) {
  std::string appName;
  if (!caption) {
    appName = AfxGetAppName();
    caption = appName.c_str();
  }
  return MessageBoxA(m_hWnd, text, caption, type);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  CurrentMessage cur{message, wParam, lParam};
  const CurrentMessage* prev = t_current;
  t_current = &cur;
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  t_current = prev;
  return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (DispatchToMessageMap(message, wParam, lParam, result)) return TRUE;
  LRESULT r = 0;
  switch (message) {
    case WM_CREATE:
      r = OnCreate(reinterpret_cast<CREATESTRUCT*>(lParam));
      break;
    case WM_SIZE:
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
      if (!OnCommand(wParam, lParam)) return FALSE;
      break;
    default:
      return FALSE;
  }
  if (result) *result = r;
  return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProc(m_hWnd, message, wParam, lParam);
}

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
