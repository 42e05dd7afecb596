// Shared state of the thread, window and dialog services (not a public
// header). One mutex, Lock(), guards every queue, window record and timer;
// no handler or callback is ever called while it is held.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win/thread.h"

namespace winlayer {

using Clock = std::chrono::steady_clock;

// A call run on another thread, in the manner of a sent message.
struct SentCall {
  std::function<LRESULT()> fn;
  LRESULT result = 0;
  bool done = false;
  bool ran = false;  // false when the target thread ended first
  int replyFd = -1;  // eventfd of the waiting thread's queue
};

struct Timer {
  UINT period = 0;
  Clock::time_point due;
  LPARAM proc = 0;  // TIMERPROC, passed as lParam of WM_TIMER
};

struct ExtraFd {
  int fd = -1;
  short events = 0;
  std::shared_ptr<std::function<void(short)>> callback;
};

struct Queue {
  DWORD id = 0;
  int wakeFd = -1;
  bool alive = true;
  std::deque<MSG> posted;
  bool quitPending = false;
  int quitCode = 0;
  std::deque<std::shared_ptr<SentCall>> sent;
  std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
  std::vector<ExtraFd> fds;
};

std::mutex& Lock();

// The calling thread's queue, made on first use.
std::shared_ptr<Queue> CurrentQueue();
// Live queue of a thread, or null. Lock held.
std::shared_ptr<Queue> FindQueueLocked(DWORD threadId);
// Makes the queue's wake descriptor readable. Lock held.
void WakeLocked(Queue& q);

// Runs fn on the thread threadId: directly when that is the calling thread,
// otherwise as a sent call the caller waits for. *ok is false (and 0 is
// returned) when the thread has no live queue or ends before running it.
LRESULT CallOnThread(DWORD threadId, std::function<LRESULT()> fn, bool* ok = nullptr);

// Window side, used by the queue. Lock held.
bool IsWindowLocked(HWND hwnd);
bool IsSelfOrDescendantLocked(HWND hwnd, HWND ancestor);
// An invalid, visible window of that thread within the filter, or null.
HWND FindPaintWindowLocked(DWORD threadId, HWND filter);
// Thread end: forgets the windows the thread still owns, without messages.
void ForgetThreadWindowsLocked(DWORD threadId);

}  // namespace winlayer
