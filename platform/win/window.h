// Windows, painting and timers.
//
// A window is a record of the window service behind an HWND: parent,
// title, class name, position in its parent (a top-level window sits at its
// own origin), visibility, the thread that created it (which receives its
// messages), and a Surface of its client size to draw on. There are no
// frames or captions: the window rectangle is the client rectangle. HWNDs
// are never reused, so IsWindow on a stale handle is FALSE.
//
// Every window belongs to a CWnd object (or a class derived from it). Its
// messages reach CWnd::WindowProc, which tries the message map (ON_MESSAGE,
// ON_THREAD_MESSAGE), then the virtual handlers below (OnCreate, OnSize,
// OnDestroy, OnPaint, OnEraseBkgnd, OnTimer, OnClose, OnKeyDown, OnKeyUp,
// OnCommand), then DefWindowProc. A handler's base version does the default
// action for the message being handled (Default()).
//
// Order of events:
//   Create: WM_CREATE (OnCreate returning -1 destroys the window and Create
//     fails), WM_SIZE with the client size, then, with WS_VISIBLE, the window
//     is shown and invalidated with erasing.
//   DestroyWindow: the window is hidden, its timers are killed, it gets
//     WM_DESTROY, then each child is destroyed the same way (so a parent's
//     WM_DESTROY comes before its children's); then the records go, children
//     first, m_hWnd becomes null and PostNcDestroy runs. Posted messages for
//     a destroyed window are dropped, except WM_QUIT.
//   Painting: InvalidateRect marks the window (coalescing any number of
//     calls); its thread gets one WM_PAINT once no posted message is left.
//     BeginPaint first sends WM_ERASEBKGND when an invalidation asked for
//     erasing (PAINTSTRUCT::fErase is TRUE when that returned 0), then
//     validates. A WM_PAINT handler that never calls BeginPaint validates
//     the window anyway, so nothing repaints in a loop. Hidden windows (or
//     children of hidden windows) are not painted until shown.
//   Timers: SetTimer(hwnd, id, ms) sends WM_TIMER (wParam id) through the
//     window thread's queue after each period, after posted messages and
//     paints; a period under 10 ms counts as 10 ms. No WM_TIMER of a timer
//     comes after KillTimer (on its thread) has returned.
//
// Threads: MoveWindow, ShowWindow, UpdateWindow, DestroyWindow and
// GetWindowPixels called from another thread run on the window's thread
// (the caller waits, as with SendMessage). IsWindow, GetParent,
// GetClientRect, InvalidateRect, SetTimer, KillTimer, FindWindow,
// SetWindowText and PostMessage work from any thread. Drawing on a window's surface (GetDC,
// BeginPaint) belongs to the window's thread.
//
// Hosts read what a window shows with GetWindowPixels: the window's surface
// with its visible children composed at their positions (children owned by
// other threads are left out). Pending paints are not run first: pump
// messages (or UpdateWindow) before reading.
#pragma once

#include <atomic>
#include <string>

#include "platform/base/messages.h"
#include "platform/base/types.h"
#include "platform/gdi/gdi.h"
#include "platform/win/msgbox.h"
#include "platform/win/object.h"
#include "platform/win/thread.h"

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD DS_SETFONT = 0x00000040;
constexpr DWORD DS_MODALFRAME = 0x00000080;

// ShowWindow commands: SW_HIDE hides, every other one shows.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

// WM_SIZE types.
constexpr UINT SIZE_RESTORED = 0;

// Shortest timer period in milliseconds.
constexpr UINT USER_TIMER_MINIMUM = 10;

struct CREATESTRUCT {
  void* lpCreateParams = nullptr;
  HWND hwndParent = nullptr;
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0;
  const char* lpszName = nullptr;
  const char* lpszClass = nullptr;
};

struct PAINTSTRUCT {
  HDC hdc = nullptr;
  BOOL fErase = FALSE;  // TRUE when the background still needs erasing
  RECT rcPaint{0, 0, 0, 0};
};

using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR id, DWORD time);

BOOL IsWindow(HWND hwnd);
HWND GetParent(HWND hwnd);
// The thread that owns the window, 0 for none.
DWORD GetWindowThreadId(HWND hwnd);
// Client rectangle: (0, 0, width, height).
BOOL GetClientRect(HWND hwnd, RECT* rect);
// The window's rectangle in its parent's client coordinates (a top-level
// window: its own).
BOOL GetWindowRect(HWND hwnd, RECT* rect);
// Moves and sizes; WM_SIZE when the size changes; with repaint, invalidates
// with erasing.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// Returns whether the window was visible before.
BOOL ShowWindow(HWND hwnd, int cmdShow);
// Whether the window and all its ancestors are visible.
BOOL IsWindowVisible(HWND hwnd);
// Sends WM_PAINT at once when the window is invalid and visible.
BOOL UpdateWindow(HWND hwnd);
// rect null: the whole client area. Clipped to the client area.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
// Validates the whole window (rect is not used).
BOOL ValidateRect(HWND hwnd, const RECT* rect);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// A DC on the window's surface; give it back with ReleaseDC.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
BOOL DestroyWindow(HWND hwnd);
// First top-level window (in creation order) whose title equals title,
// ignoring ASCII case, and whose class name equals className likewise; a
// null argument matches any. Windows of every thread are searched.
HWND FindWindowA(const char* className, const char* title);
BOOL SetWindowTextA(HWND hwnd, const char* text);
std::string GetWindowTextString(HWND hwnd);
// Background colour that DefWindowProc's WM_ERASEBKGND fills with
// (default white; dialogs 0xF0F0F0).
BOOL SetWindowBackground(HWND hwnd, COLORREF color);
// A window's timer: replaces a timer of the same id. Returns id, or 0 for a
// window that does not exist or id 0. With a null hwnd, a thread timer of the
// calling thread with a new id (WM_TIMER with a null hwnd). A timerProc is
// called by DispatchMessage in place of the window procedure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC timerProc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// What the top-level window shows, see the header comment. FALSE for a
// window that does not exist.
bool GetWindowPixels(HWND hwnd, Surface& out);

class CWnd : public CCmdTarget {
  DECLARE_DYNAMIC(CWnd)
 public:
  CWnd();
  // Destroys the window if it still exists (the derived parts are gone by
  // then, so only CWnd's handlers run).
  ~CWnd() override;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // The window, null before Create and after destruction. Atomic: other
  // threads (a sound thread posting to its window) read it. Where a plain
  // HWND must be deduced (auto, ?:, lambda captures) use GetSafeHwnd().
  std::atomic<HWND> m_hWnd{nullptr};

  static CWnd* FromHandle(HWND hwnd);  // null when no window
  HWND GetSafeHwnd() const { return m_hWnd.load(); }

  // Creates the window on the calling thread; rect is in the parent's client
  // coordinates. FALSE when the object already has a window, the parent does
  // not exist, or OnCreate returns -1.
  virtual BOOL Create(const char* className, const char* title, DWORD style, const RECT& rect, CWnd* parent,
                      UINT id = 0, void* createParam = nullptr);
  virtual BOOL DestroyWindow();

  BOOL ShowWindow(int cmdShow) { return ::ShowWindow(m_hWnd, cmdShow); }
  BOOL UpdateWindow() { return ::UpdateWindow(m_hWnd); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
  void InvalidateRect(const RECT* rect, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, rect, erase); }
  void GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE) {
    ::MoveWindow(m_hWnd, x, y, width, height, repaint);
  }
  void MoveWindow(const RECT& r, BOOL repaint = TRUE) {
    MoveWindow(r.left, r.top, r.right - r.left, r.bottom - r.top, repaint);
  }
  CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
  UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs, TIMERPROC timerProc = nullptr) {
    return ::SetTimer(m_hWnd, id, elapseMs, timerProc);
  }
  BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::PostMessage(m_hWnd, message, wParam, lParam);
  }
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendMessage(m_hWnd, message, wParam, lParam);
  }
  void SetWindowText(const char* text) { ::SetWindowTextA(m_hWnd, text); }
  std::string GetWindowText() const { return GetWindowTextString(m_hWnd); }
  HDC BeginPaint(PAINTSTRUCT* ps) { return ::BeginPaint(m_hWnd, ps); }
  void EndPaint(PAINTSTRUCT* ps) { ::EndPaint(m_hWnd, ps); }
  HDC GetDC() { return ::GetDC(m_hWnd); }
  int ReleaseDC(HDC hdc) { return ::ReleaseDC(m_hWnd, hdc); }
  // A message box owned by this window; a null caption is the application name.
  int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);

  // Message handling.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // TRUE when the message map or a virtual handler took the message.
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // Offered each message for this window (or a child) before dispatch; TRUE
  // stops it.
  virtual BOOL PreTranslateMessage(MSG* msg);
  // Called after the window is gone.
  virtual void PostNcDestroy();

 protected:
  virtual int OnCreate(CREATESTRUCT* cs);
  virtual void OnSize(UINT type, int cx, int cy);
  virtual void OnDestroy();
  virtual void OnPaint();
  virtual BOOL OnEraseBkgnd(HDC hdc);
  virtual void OnTimer(UINT_PTR id);
  virtual void OnClose();
  virtual void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
  virtual void OnKeyUp(UINT nChar, UINT nRepCnt, UINT nFlags);
  // WM_COMMAND: TRUE when handled.
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  // DefWindowProc of the message being handled.
  LRESULT Default();
};
