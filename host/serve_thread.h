// A thread with its own message loop that runs tasks handed to it by other
// threads: the apartment of one page's control. Every call to the control
// is a task; the caller waits until the task has run. The apartments of a
// process take turns: tasks, dispatched messages and hooks of different
// apartments never run at the same time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/types.h"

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
    // Stops the thread (Stop) if it still runs.
    ~ApartmentThread();
    ApartmentThread(const ApartmentThread&) = delete;
    ApartmentThread& operator=(const ApartmentThread&) = delete;

    // Hooks may be set only from a task (they are read on the thread).
    void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // Runs `task` on the thread and waits until it has run. False, with
    // `task` not run, when the thread has stopped. Must not be called on the
    // thread itself.
    bool Call(std::function<void()> task);
    // Runs `last` on the thread after the tasks already queued, then ends
    // the loop and joins the thread. Later calls fail.
    void Stop(std::function<void()> last = {});
    bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    DWORD ThreadId() const { return threadId_; }

private:
    struct Task {
        std::function<void()> fn;
        bool* done;
    };
    void Loop();
    void RunTasks();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    bool ended_ = false;
    DWORD threadId_ = 0;
    Hooks hooks_;
    std::thread thread_;
};
