/*
 * Gives each thread that asks for one a message queue built on an eventfd, and runs worker threads
 * on top of it. Posts, sent calls and quit requests change a queue under the one global mutex and
 * then write to its eventfd; the owning thread alternates Fetch, which looks for work under that
 * mutex, with WaitOnce, which sleeps in poll without it. CallOnThread puts a function on another
 * thread's queue and serves its own incoming calls until the reply comes. A worker's queue exists
 * before its thread starts and is retired before its object is deleted, and only then is its id
 * taken out of the running set.
 */
#include "platform/win/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <thread>

#include "platform/win/internal.h"

namespace winlayer {

namespace {

// Process-wide state; never destroyed, so that threads still ending at
// process exit find it intact.
struct Globals {
  std::mutex lock;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::set<DWORD> running;  // threads started by CWinThread, until they end
  std::condition_variable threadEnded;
  // Ids start at 1 and only go up, which leaves 0 free to mean "not started" in
  // CWinThread::CreateThread.
  DWORD nextId = 1;
};

Globals& G() {
  static Globals* g = new Globals;
  return *g;
}

// The descriptor is non-blocking: one read returns the counter and resets it to zero, and the next
// fails, which ends the loop.
void DrainWakeFd(int fd) {
  std::uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

void WriteWakeFd(int fd) {
  // A retired queue has -1 here, so waking it does nothing.
  if (fd < 0) return;
  std::uint64_t one = 1;
  ssize_t n;
  do n = write(fd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

std::shared_ptr<Queue> NewQueueLocked() {
  auto q = std::make_shared<Queue>();
  q->id = G().nextId++;
  q->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  G().queues[q->id] = q;
  return q;
}

// Ends a queue: posts fail from now on, waiting senders are released.
void RetireQueue(const std::shared_ptr<Queue>& q) {
  std::lock_guard<std::mutex> lock(G().lock);
  // A second call stops here, so the descriptor is closed only once.
  if (!q->alive) return;
  q->alive = false;
  G().queues.erase(q->id);
  // These calls will not run. Setting done without ran releases each waiting CallOnThread, which
  // then reports failure through its ok argument.
  for (auto& call : q->sent) {
    call->done = true;
    WriteWakeFd(call->replyFd);
  }
  q->sent.clear();
  q->posted.clear();
  q->timers.clear();
  q->fds.clear();
  ForgetThreadWindowsLocked(q->id);
  close(q->wakeFd);
  q->wakeFd = -1;
}

struct QueueHolder {
  std::shared_ptr<Queue> q;
  // Retires the queue of a thread that got it through CurrentQueue. For a worker, ThreadMain has
  // emptied the holder by then.
  ~QueueHolder() {
    if (q) RetireQueue(q);
  }
};
thread_local QueueHolder t_holder;

// Zero for both bounds means no filter. With only hi at zero, such as lo 5 and hi 0, nothing
// matches.
bool InRange(UINT message, UINT lo, UINT hi) { return (lo == 0 && hi == 0) || (message >= lo && message <= hi); }

// A thread message has no window, so it passes only when no filter window is given.
bool MatchesWindow(HWND msgHwnd, HWND filter) {
  return filter == nullptr || (msgHwnd && IsSelfOrDescendantLocked(msgHwnd, filter));
}

int TimeoutLocked(const Queue& q, Clock::time_point now) {
  if (q.timers.empty()) return -1;
  auto due = q.timers.begin()->second.due;
  for (auto& [key, t] : q.timers) due = std::min(due, t.due);
  if (due <= now) return 0;
  // The cast drops the fraction, so one is added: with 2.4 ms left poll gets 3, not 2, and does
  // not wake just before the timer is due and go round again. The cap keeps the value within an
  // int.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Runs the calls sent to this queue. Returns true when it ran one.
bool RunOneSentCall(Queue& q, std::unique_lock<std::mutex>& lk) {
  if (q.sent.empty()) return false;
  std::shared_ptr<SentCall> call = q.sent.front();
  // The call leaves the queue before it runs, so a nested Fetch or CallOnThread inside fn cannot
  // run it twice. The lock is released around fn because it may post, send or use windows, all of
  // which take the same mutex.
  q.sent.pop_front();
  lk.unlock();
  LRESULT r = call->fn();
  lk.lock();
  call->result = r;
  call->ran = true;
  call->done = true;
  WriteWakeFd(call->replyFd);
  return true;
}

// The retrieval rules of GetMessage/PeekMessage. Handles sent calls on the way.
bool Fetch(Queue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
  std::unique_lock<std::mutex> lk(G().lock);
  // Sent calls come first whatever the filter is. The lock is held from the last check here to the
  // return, so nothing can arrive between the search and the drain below.
  while (RunOneSentCall(q, lk)) {
  }
  for (auto it = q.posted.begin(); it != q.posted.end();) {
    // Messages for destroyed windows are dropped even when the caller only peeks. WM_QUIT is kept
    // whatever its hwnd.
    if (it->hwnd && it->message != WM_QUIT && !IsWindowLocked(it->hwnd)) {
      it = q.posted.erase(it);  // its window is gone
      continue;
    }
    if (InRange(it->message, lo, hi) && MatchesWindow(it->hwnd, filter)) {
      *out = *it;
      if (remove) q.posted.erase(it);
      return true;
    }
    ++it;
  }
  // The filter window is not consulted here, only the id range, so a pending quit also ends a loop
  // that waits on a single window.
  if (q.quitPending && InRange(WM_QUIT, lo, hi)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount()};
    if (remove) q.quitPending = false;
    return true;
  }
  if (InRange(WM_PAINT, lo, hi)) {
    if (HWND w = FindPaintWindowLocked(q.id, filter)) {
      *out = MSG{w, WM_PAINT, 0, 0, GetTickCount()};
      return true;  // stays until the window is validated
    }
  }
  if (InRange(WM_TIMER, lo, hi)) {
    auto now = Clock::now();
    auto best = q.timers.end();
    for (auto it = q.timers.begin(); it != q.timers.end(); ++it) {
      // Among the expired timers the one due earliest wins; on a tie the first in map order stays.
      if (it->second.due <= now && MatchesWindow(it->first.first, filter) &&
          (best == q.timers.end() || it->second.due < best->second.due))
        best = it;
    }
    if (best != q.timers.end()) {
      *out = MSG{best->first.first, WM_TIMER, best->first.second, best->second.proc, GetTickCount()};
      // The next due time counts from now, not from the missed one. A 100 ms timer due at 1000 and
      // fetched at 1350 is next due at 1450 and gives one message, not four.
      if (remove) best->second.due = now + std::chrono::milliseconds(best->second.period);
      return true;
    }
  }
  // Cleared only when nothing was found, and under the lock that posters hold while they write, so
  // a later post makes the descriptor readable again.
  DrainWakeFd(q.wakeFd);
  return false;
}

// One wait for queue activity, extra descriptors or the next timer, at most
// until deadline (none: max()).
void WaitOnce(Queue& q, Clock::time_point deadline) {
  std::vector<pollfd> pfds;
  std::vector<ExtraFd> extras;
  int timeout;
  {
    std::lock_guard<std::mutex> lock(G().lock);
    if (!q.alive) return;
    auto now = Clock::now();
    timeout = TimeoutLocked(q, now);
    if (deadline != Clock::time_point::max()) {
      long long left =
          deadline <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      int l = static_cast<int>(std::min<long long>(left, 1 << 30));
      timeout = timeout < 0 ? l : std::min(timeout, l);
    }
    pfds.push_back({q.wakeFd, POLLIN, 0});
    // The copy holds a reference to each callback, so a callback may add or remove descriptors,
    // itself included, while the loop below runs without the lock.
    extras = q.fds;
    for (auto& e : extras) pfds.push_back({e.fd, e.events, 0});
  }
  int n = poll(pfds.data(), pfds.size(), timeout);
  // A timeout and an interrupted poll look the same to callers, which search the queue again in
  // either case.
  if (n <= 0) return;
  // Entry 0 is the wake descriptor, so pfds[i] belongs to extras[i - 1].
  for (std::size_t i = 1; i < pfds.size(); ++i)
    if (pfds[i].revents) (*extras[i - 1].callback)(pfds[i].revents);
}

bool Alive(Queue& q) {
  std::lock_guard<std::mutex> lock(G().lock);
  return q.alive;
}

}  // namespace

std::mutex& Lock() { return G().lock; }

std::shared_ptr<Queue> CurrentQueue() {
  if (!t_holder.q) {
    std::lock_guard<std::mutex> lock(G().lock);
    t_holder.q = NewQueueLocked();
  }
  return t_holder.q;
}

std::shared_ptr<Queue> FindQueueLocked(DWORD threadId) {
  auto it = G().queues.find(threadId);
  return it == G().queues.end() ? nullptr : it->second;
}

void WakeLocked(Queue& q) { WriteWakeFd(q.wakeFd); }

LRESULT CallOnThread(DWORD threadId, std::function<LRESULT()> fn, bool* ok) {
  if (ok) *ok = false;
  std::shared_ptr<Queue> self = CurrentQueue();
  // A call to the own thread runs directly, as waiting for a reply from oneself would never end.
  if (threadId == self->id) {
    if (ok) *ok = true;
    return fn();
  }
  auto call = std::make_shared<SentCall>();
  call->fn = std::move(fn);
  call->replyFd = self->wakeFd;
  std::unique_lock<std::mutex> lk(G().lock);
  std::shared_ptr<Queue> target = FindQueueLocked(threadId);
  // The caller gets 0 with ok still false, which tells a missing thread from a call that returned
  // 0.
  if (!target || !self->alive) return 0;
  target->sent.push_back(call);
  WakeLocked(*target);
  // Wait for the reply, serving calls sent to this thread meanwhile so that
  // two threads sending to each other do not lock up.
  while (!call->done) {
    if (RunOneSentCall(*self, lk)) continue;
    // Draining comes before poll and under the lock. A reply or call that arrives after the unlock
    // raises the counter again, so poll returns at once and no wake is lost.
    DrainWakeFd(self->wakeFd);
    if (call->done) break;
    pollfd p{self->wakeFd, POLLIN, 0};
    lk.unlock();
    poll(&p, 1, -1);
    lk.lock();
  }
  // The drain may have taken a wake meant for posted messages.
  WriteWakeFd(self->wakeFd);
  // ran stays false when RetireQueue released this wait because the target thread ended first.
  if (ok) *ok = call->ran;
  return call->result;
}

}  // namespace winlayer

using namespace winlayer;

DWORD GetTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  // The cast keeps only the low bits, so with a 32-bit DWORD the count wraps after about 49.7
  // days. Measure spans by unsigned subtraction.
  return static_cast<DWORD>(ms);
}

DWORD GetCurrentThreadId() { return CurrentQueue()->id; }

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> lock(G().lock);
  std::shared_ptr<Queue> q = FindQueueLocked(threadId);
  if (!q) return FALSE;
  q->posted.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount()});
  WakeLocked(*q);
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  std::shared_ptr<Queue> q = CurrentQueue();
  std::lock_guard<std::mutex> lock(G().lock);
  // Quit is a flag, not a queued message: repeated calls merge into one WM_QUIT with the last exit
  // code.
  q->quitPending = true;
  q->quitCode = exitCode;
  WakeLocked(*q);
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax) {
  std::shared_ptr<Queue> q = CurrentQueue();
  if (hwnd) {
    std::lock_guard<std::mutex> lock(G().lock);
    if (!IsWindowLocked(hwnd)) return -1;
  }
  while (!Fetch(*q, msg, hwnd, msgFilterMin, msgFilterMax, true)) {
    // WaitOnce returns at once for a retired queue, so without this check the loop would spin for
    // ever.
    if (!Alive(*q)) return -1;  // the thread is ending
    WaitOnce(*q, Clock::time_point::max());
  }
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg) {
  std::shared_ptr<Queue> q = CurrentQueue();
  return Fetch(*q, msg, hwnd, msgFilterMin, msgFilterMax, (removeMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

BOOL WaitMessage() {
  std::shared_ptr<Queue> q = CurrentQueue();
  MSG m;
  // Looks without removing, though sent calls do run. After one wait it returns TRUE whether or
  // not a message came.
  if (!Fetch(*q, &m, nullptr, 0, 0, false)) {
    if (!Alive(*q)) return FALSE;
    WaitOnce(*q, Clock::time_point::max());
  }
  return TRUE;
}

int RunMessageLoop() {
  MSG msg;
  // A result of -1 ends the loop as well as 0.
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    if (!AfxPreTranslateMessage(&msg)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
  return static_cast<int>(msg.wParam);
}

bool PumpMessagesUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
  std::shared_ptr<Queue> q = CurrentQueue();
  auto deadline =
      timeoutMs == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    MSG msg;
    if (Fetch(*q, &msg, nullptr, 0, 0, true)) {
      if (msg.message == WM_QUIT) {
        // Sets the quit flag again so that the enclosing message loop also sees the quit and ends.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return pred();
      }
      if (!AfxPreTranslateMessage(&msg)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
      }
      continue;
    }
    if (pred()) return true;  // a sent call may have made it true
    // The deadline is tested only once the queue is empty, so a timeout of 0 handles what is
    // already there and then returns without waiting.
    if (Clock::now() >= deadline || !Alive(*q)) return false;
    WaitOnce(*q, deadline);
  }
}

BOOL AddQueueDescriptor(int fd, short events, std::function<void(short)> callback) {
  if (fd < 0 || !callback) return FALSE;
  std::shared_ptr<Queue> q = CurrentQueue();
  std::lock_guard<std::mutex> lock(G().lock);
  // Shared so that a WaitOnce in progress can keep the callback alive while its entry is replaced
  // or removed.
  auto cb = std::make_shared<std::function<void(short)>>(std::move(callback));
  for (auto& e : q->fds) {
    if (e.fd == fd) {
      e.events = events;
      e.callback = cb;
      return TRUE;
    }
  }
  q->fds.push_back(ExtraFd{fd, events, cb});
  return TRUE;
}

// Works on the calling thread's queue only, so it has to run on the thread that added the
// descriptor.
BOOL RemoveQueueDescriptor(int fd) {
  std::shared_ptr<Queue> q = CurrentQueue();
  std::lock_guard<std::mutex> lock(G().lock);
  auto it = std::find_if(q->fds.begin(), q->fds.end(), [fd](const ExtraFd& e) { return e.fd == fd; });
  if (it == q->fds.end()) return FALSE;
  q->fds.erase(it);
  return TRUE;
}

int GetQueueWakeDescriptor() { return CurrentQueue()->wakeFd; }

int GetQueueTimeout() {
  std::shared_ptr<Queue> q = CurrentQueue();
  std::lock_guard<std::mutex> lock(G().lock);
  return TimeoutLocked(*q, Clock::now());
}

BOOL WaitForThreadExit(DWORD threadId, DWORD timeoutMs) {
  std::unique_lock<std::mutex> lk(G().lock);
  // Only threads made by CWinThread are in the set, and a suspended one counts as running. The
  // wait does not serve this thread's queue, so a worker that sends to the waiting thread while
  // ending would block both.
  auto ended = [&] { return G().running.count(threadId) == 0; };
  if (timeoutMs == INFINITE) {
    G().threadEnded.wait(lk, ended);
    return TRUE;
  }
  return G().threadEnded.wait_for(lk, std::chrono::milliseconds(timeoutMs), ended) ? TRUE : FALSE;
}

// ---- CWinThread ------------------------------------------------------------

struct CWinThread::StartState {
  // Keeps the queue between CreateThread and the actual start. A non-null m_pStart therefore means
  // created but not running.
  std::shared_ptr<Queue> queue;
};

IMPLEMENT_DYNCREATE(CWinThread, CCmdTarget)

CWinThread::CWinThread() = default;

CWinThread::~CWinThread() {
  if (m_pStart) {  // created suspended and never resumed
    RetireQueue(m_pStart->queue);
    {
      std::lock_guard<std::mutex> lock(G().lock);
      G().running.erase(m_nThreadID);
    }
    G().threadEnded.notify_all();
    delete m_pStart;
  }
}

namespace {
void ThreadMain(CWinThread* t, std::shared_ptr<Queue> q) {
  // Installs the queue made by CreateThread, so that CurrentQueue finds it instead of making
  // another one with a different id.
  t_holder.q = q;
  int code = t->InitInstance() ? t->Run() : t->ExitInstance();
  (void)code;
  DWORD id = t->m_nThreadID;
  // Retired before the delete: posts to the id fail and waiting senders are released before the
  // object goes away.
  RetireQueue(q);
  if (t->m_bAutoDelete) delete t;  // GetCurrentThreadId still answers id here
  // Emptied only after the delete, because a destructor that asks for the thread id would
  // otherwise get a fresh queue.
  t_holder.q.reset();
  {
    std::lock_guard<std::mutex> lock(G().lock);
    // The last step, so WaitForThreadExit returns only after the object's destructor has finished.
    G().running.erase(id);
  }
  G().threadEnded.notify_all();
}
}  // namespace

BOOL CWinThread::CreateThread(DWORD createFlags, UINT /*stackSize*/) {
  // The id is never reset, so an object can start one thread in its life.
  if (m_nThreadID != 0) return FALSE;
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> lock(G().lock);
    // With the queue made here, messages posted before the thread first runs are kept for it.
    q = NewQueueLocked();
    G().running.insert(q->id);
  }
  m_nThreadID = q->id;
  m_pStart = new StartState{q};
  if (createFlags & CREATE_SUSPENDED) return TRUE;
  return ResumeThread() != static_cast<DWORD>(-1) ? TRUE : FALSE;
}

DWORD CWinThread::ResumeThread() {
  if (!m_pStart) return 0;  // running already
  StartState* s = m_pStart;
  // Cleared before the start, since the new thread may delete this object at once. On success only
  // the local s is used from then on.
  m_pStart = nullptr;
  try {
    std::thread(ThreadMain, this, s->queue).detach();
  } catch (...) {
    // The object is suspended again: ResumeThread may be retried, or the destructor retires the
    // queue.
    m_pStart = s;
    return static_cast<DWORD>(-1);
  }
  delete s;
  return 1;
}

// By default the thread goes straight to ExitInstance; a class that wants the message loop must
// return TRUE.
BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::Run() {
  while (PumpMessage()) {
  }
  return ExitInstance();
}

int CWinThread::ExitInstance() { return m_nExitCode; }

BOOL CWinThread::PreTranslateMessage(MSG* msg) {
  if (msg->hwnd == nullptr) {
    // The result is ignored: a thread message without a map entry also counts as handled, as it
    // has no window to be dispatched to.
    DispatchToMessageMap(msg->message, msg->wParam, msg->lParam, nullptr);
    return TRUE;
  }
  return AfxPreTranslateMessage(msg);
}

BOOL CWinThread::PumpMessage() {
  MSG msg;
  BOOL r = GetMessage(&msg, nullptr, 0, 0);
  if (r <= 0) {
    // When GetMessage returns -1 it leaves msg untouched, so the exit code is then 0.
    m_nExitCode = static_cast<int>(msg.wParam);
    return FALSE;
  }
  if (!PreTranslateMessage(&msg)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  return TRUE;
}

CWinThread* AfxBeginThread(const CRuntimeClass* runtimeClass, int /*priority*/, UINT stackSize, DWORD createFlags,
                           void* /*securityAttrs*/) {
  if (!runtimeClass) return nullptr;
  CObject* obj = runtimeClass->CreateObject();
  // Gives null both for a failed creation and for a class not derived from CWinThread; the delete
  // below copes with either.
  auto* t = dynamic_cast<CWinThread*>(obj);
  if (!t) {
    delete obj;
    return nullptr;
  }
  if (!t->CreateThread(createFlags, stackSize)) {
    delete t;
    return nullptr;
  }
  return t;
}
