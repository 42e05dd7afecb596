#include "host/serve_thread.h"

#include "platform/win/thread.h"
#include "platform/win/window.h"

namespace {
// Wakes the loop to look at its task list.
constexpr UINT WM_APARTMENT_TASK = WM_USER + 0x5E0;

// Held while any apartment runs code of its control (a task, a dispatched
// message, a hook): the controls of all pages share one module whose pitch
// tracker keeps module-level state, so only one of them may run at a time.
std::mutex g_controlCode;
} // namespace

ApartmentThread::ApartmentThread()
{
    std::unique_lock lock(mu_);
    thread_ = std::thread([this] { Loop(); });
    cv_.wait(lock, [this] { return threadId_ != 0; });
}

ApartmentThread::~ApartmentThread()
{
    Stop();
}

bool ApartmentThread::Call(std::function<void()> task)
{
    bool done = false;
    std::unique_lock lock(mu_);
    if (stopping_ || ended_)
        return false;
    tasks_.push_back({std::move(task), &done});
    PostThreadMessage(threadId_, WM_APARTMENT_TASK, 0, 0);
    cv_.wait(lock, [&] { return done || ended_; });
    return done;
}

void ApartmentThread::Stop(std::function<void()> last)
{
    {
        std::lock_guard lock(mu_);
        if (!thread_.joinable())
            return;
        if (!stopping_) {
            stopping_ = true;
            if (last)
                tasks_.push_back({std::move(last), nullptr});
            PostThreadMessage(threadId_, WM_APARTMENT_TASK, 0, 0);
        }
    }
    if (thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void ApartmentThread::RunTasks()
{
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty())
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        {
            std::lock_guard code(g_controlCode);
            task.fn();
        }
        std::lock_guard lock(mu_);
        if (task.done)
            *task.done = true;
        cv_.notify_all();
    }
}

void ApartmentThread::Loop()
{
    {
        std::lock_guard lock(mu_);
        threadId_ = GetCurrentThreadId();
        cv_.notify_all();
    }
    bool dirty = false;
    for (;;) {
        MSG msg;
        BOOL got = GetMessage(&msg, nullptr, 0, 0);
        if (got == -1)
            break;
        if (got == 0) {
            std::lock_guard code(g_controlCode);
            if (hooks_.quit)
                hooks_.quit();
        } else if (!msg.hwnd && msg.message == WM_APARTMENT_TASK) {
            RunTasks();
            dirty = true;
        } else {
            std::lock_guard code(g_controlCode);
            if (!AfxPreTranslateMessage(&msg)) {
                TranslateMessage(&msg);
                DispatchMessage(&msg);
            }
            if (msg.message == WM_PAINT || msg.message == WM_SIZE)
                dirty = true;
        }
        {
            std::lock_guard lock(mu_);
            if (stopping_ && tasks_.empty())
                break;
        }
        MSG peek;
        if (dirty && !PeekMessage(&peek, nullptr, 0, 0, PM_NOREMOVE)) {
            dirty = false;
            std::lock_guard code(g_controlCode);
            if (hooks_.idle)
                hooks_.idle();
        }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    // Anything still queued is not run; its callers are told.
    tasks_.clear();
    cv_.notify_all();
}
