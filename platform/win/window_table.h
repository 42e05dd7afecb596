// The window table (not a public header): one record per live HWND, shared
// by the window calls, the message and timer calls and the CWnd framework.
// Every record is read and changed under winlayer::Lock(); functions named
// *Locked expect it held, the others take it themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/internal.h"
#include "platform/win/window.h"

namespace winlayer {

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
// creation order.
std::map<std::uintptr_t, std::shared_ptr<Window>>& WindowsLocked();
// Enters a new record under a fresh handle (never reused) and returns it.
HWND AddWindowLocked(std::shared_ptr<Window> w);
Window* FindLocked(HWND h);
// The window and all its ancestors are shown.
bool VisibleLocked(const Window* w);
inline int Width(const Window* w) { return w->rect.right - w->rect.left; }
inline int Height(const Window* w) { return w->rect.bottom - w->rect.top; }
void WakeOwnerLocked(const Window* w);
// Drops the record and its place among its parent's children.
void EraseRecordLocked(HWND h);

// The thread that owns the window, 0 when there is no such window.
DWORD OwnerOf(HWND h);

// Runs fn on the window's thread; fail when the window or its thread is gone.
template <class F>
LRESULT OnOwnerThread(HWND h, LRESULT fail, F fn) {
  DWORD owner = OwnerOf(h);
  if (!owner) return fail;
  bool ok = false;
  LRESULT r = CallOnThread(owner, fn, &ok);
  return ok ? r : fail;
}

// Calls the window's WindowProc on the calling thread; 0 without a window.
LRESULT CallWindowDirect(HWND h, UINT message, WPARAM wParam, LPARAM lParam);
// Sends WM_PAINT now; validates the window if the handler did not.
void PaintNow(HWND h);

}  // namespace winlayer
