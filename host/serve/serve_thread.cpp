/*
 * Runs one thread with a Windows message loop and lets other threads queue work on it. Post
 * appends a task under mu_ and wakes the loop with a thread message; RunTasks then takes tasks in
 * order, running each without mu_ held. Once RequestStop sets stopping_, new tasks are refused,
 * while those already queued still run before the loop leaves. g_controlCode is shared by all
 * apartments and, when they share control state, lets just one of them run control code at a time.
 */
#include "host/serve/serve_thread.h"

#include <optional>

#include "platform/win/thread.h"
#include "platform/win/window.h"

namespace {
// Wakes the loop to look at its task list.
constexpr UINT WM_APARTMENT_TASK = WM_USER + 0x5E0;

// Held while an apartment runs code of its control (a task, a dispatched
// message, a hook) as long as the apartments share control state.
std::mutex g_controlCode;

std::optional<std::unique_lock<std::mutex>> ControlCode() {
  if (!kApartmentsShareControlState) return std::nullopt;
  return std::unique_lock<std::mutex>(g_controlCode);
}
}  // namespace

ApartmentThread::ApartmentThread() {
  std::unique_lock lock(mu_);
  thread_ = std::thread([this] { Loop(); });
  // The wait releases mu_ so that Loop can publish its id; Post needs that id.
  cv_.wait(lock, [this] { return threadId_ != 0; });
}

ApartmentThread::~ApartmentThread() { Stop(); }

bool ApartmentThread::Post(std::function<void()> task, std::function<void(bool ran)> after) {
  std::lock_guard lock(mu_);
  if (stopping_ || ended_) return false;
  tasks_.push_back({std::move(task), std::move(after)});
  PostThreadMessage(threadId_, WM_APARTMENT_TASK, 0, 0);
  return true;
}

// Blocks until the task has run or been dropped, so calling it on the apartment's own thread would
// wait forever.
bool ApartmentThread::Call(std::function<void()> task) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false, ran = false;
  if (!Post(std::move(task), [&](bool r) {
        std::lock_guard lock(m);
        finished = true;
        ran = r;
        // Notifying under m keeps cv alive: the waiter cannot return and destroy it before the
        // lock is released.
        cv.notify_all();
      }))
    return false;
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished; });
  return ran;
}

void ApartmentThread::RequestStop(std::function<void()> last) {
  std::lock_guard lock(mu_);
  if (stopping_ || ended_) return;
  stopping_ = true;
  if (last) tasks_.push_back({std::move(last), {}});
  PostThreadMessage(threadId_, WM_APARTMENT_TASK, 0, 0);
}

bool ApartmentThread::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void ApartmentThread::Stop(std::function<void()> last) {
  RequestStop(std::move(last));
  // A thread cannot join itself.
  if (thread_.joinable() && !OnThread()) thread_.join();
}

void ApartmentThread::RunTasks() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    {
      auto code = ControlCode();
      task.fn();
    }
    // Runs with neither lock held, so the callback may post again.
    if (task.after) task.after(true);
  }
}

void ApartmentThread::Loop() {
  {
    std::lock_guard lock(mu_);
    threadId_ = GetCurrentThreadId();
    cv_.notify_all();
  }
  bool dirty = false;
  for (;;) {
    MSG msg;
    BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) {
      auto code = ControlCode();
      // WM_QUIT goes to the hook and does not end the loop.
      if (hooks_.quit) hooks_.quit();
    } else if (!msg.hwnd && msg.message == WM_APARTMENT_TASK) {
      RunTasks();
      dirty = true;
    } else {
      auto code = ControlCode();
      if (!AfxPreTranslateMessage(&msg)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
      }
      if (msg.message == WM_PAINT || msg.message == WM_SIZE) dirty = true;
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_ && tasks_.empty()) break;
    }
    MSG peek;
    if (dirty && !PeekMessage(&peek, nullptr, 0, 0, PM_NOREMOVE)) {
      dirty = false;
      auto code = ControlCode();
      if (hooks_.idle) hooks_.idle();
    }
  }
  // Anything still queued is not run; its callers are told.
  std::deque<Task> left;
  {
    std::lock_guard lock(mu_);
    // Set together with the swap, so no task can slip in afterwards and go unanswered.
    stopping_ = true;
    left.swap(tasks_);
  }
  for (Task& t : left) {
    if (t.after) t.after(false);
  }
  left.clear();
  hooks_ = {};
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}
