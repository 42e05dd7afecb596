// The window table: the records behind HWNDs, and the window side of the
// thread queues (which window to paint, what a thread leaves at its end).
#include "platform/win/window_table.h"

#include <algorithm>
#include <mutex>

namespace winlayer {

namespace {
std::uintptr_t g_nextHandle = 0x10000;
}  // namespace

std::map<std::uintptr_t, std::shared_ptr<Window>>& WindowsLocked() {
  // Allocated once and never deleted, so the table can still be used while static objects are
  // destroyed at exit.
  static auto* w = new std::map<std::uintptr_t, std::shared_ptr<Window>>;
  return *w;
}

HWND AddWindowLocked(std::shared_ptr<Window> w) {
  HWND h = reinterpret_cast<HWND>(g_nextHandle);
  g_nextHandle += 0x10;
  w->hwnd = h;
  WindowsLocked()[reinterpret_cast<std::uintptr_t>(h)] = std::move(w);
  return h;
}

// The pointer is good only while the lock is held, because erasing the record may free it. A null
// handle finds nothing, as handles start at 0x10000.
Window* FindLocked(HWND h) {
  auto it = WindowsLocked().find(reinterpret_cast<std::uintptr_t>(h));
  return it == WindowsLocked().end() ? nullptr : it->second.get();
}

bool VisibleLocked(const Window* w) {
  // An ancestor whose record is already gone ends the walk as a top-level window would.
  for (; w; w = w->parent ? FindLocked(w->parent) : nullptr)
    if (!w->visible) return false;
  return true;
}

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
  WindowsLocked().erase(reinterpret_cast<std::uintptr_t>(h));
}

DWORD OwnerOf(HWND h) {
  std::lock_guard<std::mutex> lock(Lock());
  Window* w = FindLocked(h);
  return w ? w->thread : 0;
}

LRESULT CallWindowDirect(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* wnd;
  {
    // The lock is held for the lookup only. Handlers call window functions that take this
    // non-recursive mutex themselves, so holding it across WindowProc would deadlock.
    std::lock_guard<std::mutex> lock(Lock());
    Window* w = FindLocked(h);
    wnd = w ? w->wnd : nullptr;
  }
  return wnd ? wnd->WindowProc(message, wParam, lParam) : 0;
}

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
  // Looked up again because the handler may have destroyed the window. An unchanged count, say 3
  // before and 3 after, means no BeginPaint, so the marks are cleared here. If it went to 4, they
  // stay, since they may come from an invalidation made after BeginPaint.
  Window* w = FindLocked(h);
  if (w && w->beginPaints == before) w->invalid = w->erase = false;
}

bool IsWindowLocked(HWND hwnd) { return FindLocked(hwnd) != nullptr; }

bool IsSelfOrDescendantLocked(HWND hwnd, HWND ancestor) {
  for (Window* w = FindLocked(hwnd); w; w = w->parent ? FindLocked(w->parent) : nullptr)
    if (w->hwnd == ancestor) return true;
  return false;
}

HWND FindPaintWindowLocked(DWORD threadId, HWND filter) {
  // Goes in creation order. A parent must exist before its child is created, so an invalid parent
  // is picked before its invalid children.
  for (auto& [key, w] : WindowsLocked()) {
    if (w->thread == threadId && w->invalid && !w->destroying && VisibleLocked(w.get()) &&
        (!filter || IsSelfOrDescendantLocked(w->hwnd, filter)))
      return w->hwnd;
  }
  return nullptr;
}

void ForgetThreadWindowsLocked(DWORD threadId) {
  // Handles are gathered first because erasing from the map inside the loop would invalidate its
  // iterator. Only records go: no WM_DESTROY is sent and m_hWnd is not cleared.
  std::vector<HWND> gone;
  for (auto& [key, w] : WindowsLocked())
    if (w->thread == threadId) gone.push_back(w->hwnd);
  for (HWND h : gone) EraseRecordLocked(h);
}

}  // namespace winlayer
