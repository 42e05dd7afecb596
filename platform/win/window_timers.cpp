// Window and thread timers: entries in the owning thread's queue, which
// turns each due one into WM_TIMER.
#include "platform/win/window.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/win/window_table.h"

using namespace winlayer;

namespace {
// Ids of thread timers (no window); guarded by Lock().
UINT_PTR g_nextThreadTimer = 0x7F00;
}  // namespace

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
