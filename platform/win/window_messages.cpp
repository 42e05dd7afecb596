// Posting, sending and dispatching window messages.
#include "platform/win/window.h"

#include <memory>
#include <mutex>

#include "platform/win/window_table.h"

using namespace winlayer;

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // With no window the message goes to the calling thread's own queue with a null hwnd, and
  // DispatchMessage ignores such messages.
  if (!hwnd) return PostThreadMessage(GetCurrentThreadId(), message, wParam, lParam);
  std::lock_guard<std::mutex> lock(Lock());
  // Lookup and push happen under one hold of the lock, so the window cannot be destroyed between
  // them.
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
  // The lambda copies its arguments and finds the window again on the owner thread, so one
  // destroyed in the meantime gives 0.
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
    // PaintNow, not a direct call, so that a handler without BeginPaint still leaves the window
    // valid.
    PaintNow(msg->hwnd);
    return 0;
  }
  return CallWindowDirect(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL AfxPreTranslateMessage(MSG* msg) {
  // Walks from the target window up to its top-level ancestor. Windows of other threads are passed
  // over, but the walk goes on above them.
  for (HWND h = msg->hwnd; h; h = GetParent(h)) {
    CWnd* w = CWnd::FromHandle(h);
    if (w && OwnerOf(h) == GetCurrentThreadId() && w->PreTranslateMessage(msg)) return TRUE;
  }
  return FALSE;
}
