// A thread with its own message loop that runs tasks handed to it by other
// threads: the apartment of one page's control. Every call to the control
// is a task. Callers never wait for a task: its completion is reported on
// the apartment thread, so a control that blocks holds up only its own
// page.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/types.h"

// Whether the controls of different apartments must take turns (tasks,
// dispatched messages and hooks of different apartments then never run at
// the same time). Their module keeps no state of its own that analyses
// share (each view owns its pitch trackers), so they run at once.
inline constexpr bool kApartmentsShareControlState = false;

class ApartmentThread {
 public:
  // Hooks run on the apartment thread.
  struct Hooks {
    // After a WM_PAINT or a task, once the queue is empty.
    std::function<void()> idle;
    // A WM_QUIT reached the loop (a window of this thread asked its
    // thread to quit); the loop goes on until Stop.
    std::function<void()> quit;
  };

  ApartmentThread();
  // Stops the thread and joins it (blocks while a task runs).
  ~ApartmentThread();
  ApartmentThread(const ApartmentThread&) = delete;
  ApartmentThread& operator=(const ApartmentThread&) = delete;

  // Hooks may be set only from a task (they are read on the thread).
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // Queues `task`; `after` then runs on the thread, with true once the
  // task has run, or with false when the loop ends before running it.
  // False (neither called) when the thread is stopping or has stopped.
  bool Post(std::function<void()> task, std::function<void(bool ran)> after = {});
  // Runs `task` on the thread and waits until it has run. False, with
  // `task` not run, when the thread has stopped. Must not be called on the
  // thread itself.
  bool Call(std::function<void()> task);
  // Runs `last` on the thread after the tasks already queued, then ends
  // the loop. Does not wait; later posts fail.
  void RequestStop(std::function<void()> last = {});
  // Whether the loop has ended (the thread then joins at once).
  bool Ended() const;
  // RequestStop, then joins the thread (unless called on it).
  void Stop(std::function<void()> last = {});
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  DWORD ThreadId() const { return threadId_; }

 private:
  struct Task {
    std::function<void()> fn;
    std::function<void(bool)> after;
  };
  void Loop();
  void RunTasks();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  bool ended_ = false;
  DWORD threadId_ = 0;
  Hooks hooks_;
  std::thread thread_;
};
