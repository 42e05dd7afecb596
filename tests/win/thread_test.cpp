/*
 * Tests worker threads created from their runtime class, and the message queue that each thread
 * reads. CRecorderThread stores the messages it gets and CRefusingThread ends during its own
 * start; both count deletions in statics, which can still be read once the object is gone. The
 * worker tests start a thread, post to it, wait for its exit and then check the results. The last
 * test works on the queue of the test's own thread, including file descriptors served while it
 * waits.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/win/thread.h"

namespace {

constexpr UINT WM_RECORD = WM_USER + 1;

// Records (sender, sequence) pairs of WM_RECORD; reports its own deletion.
class CRecorderThread : public CWinThread {
  DECLARE_DYNCREATE(CRecorderThread)
 public:
  // Atomic because the destructor can run on the worker while the test reads the count elsewhere.
  // It is shared by the tests, so each one that checks it sets it to 0 first.
  static std::atomic<int> s_deleted;
  static std::atomic<DWORD> s_initThreadId;
  ~CRecorderThread() override { ++s_deleted; }
  // Runs on the new thread, so the stored id can be compared with the m_nThreadID the creator saw.
  // TRUE lets the thread go on to its message loop.
  BOOL InitInstance() override {
    s_initThreadId = GetCurrentThreadId();
    return TRUE;
  }
  // Guards m_seen while the worker appends. The test reads m_seen without it, which is sound
  // because it first waits for the thread to end.
  std::mutex m_mutex;
  std::vector<std::pair<WPARAM, LPARAM>> m_seen;

 private:
  void OnRecord(WPARAM sender, LPARAM seq) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back({sender, seq});
  }
  DECLARE_MESSAGE_MAP()
};
std::atomic<int> CRecorderThread::s_deleted{0};
std::atomic<DWORD> CRecorderThread::s_initThreadId{0};

IMPLEMENT_DYNCREATE(CRecorderThread, CWinThread)
BEGIN_MESSAGE_MAP(CRecorderThread, CWinThread)
  ON_THREAD_MESSAGE(WM_RECORD, OnRecord)
END_MESSAGE_MAP()

class CRefusingThread : public CWinThread {
  DECLARE_DYNCREATE(CRefusingThread)
 public:
  static std::atomic<int> s_deleted;
  ~CRefusingThread() override { ++s_deleted; }
  // FALSE ends the thread before it handles any message; the object must still be deleted.
  BOOL InitInstance() override { return FALSE; }
};
std::atomic<int> CRefusingThread::s_deleted{0};
IMPLEMENT_DYNCREATE(CRefusingThread, CWinThread)

}  // namespace

TEST(RuntimeClass, CreatableByNameAndDerivation) {
  const CRuntimeClass* cls = CRuntimeClass::FromName("CRecorderThread");
  // Compares addresses: the lookup by name has to give the very record that RUNTIME_CLASS names,
  // not an equal copy.
  ASSERT_EQ(cls, RUNTIME_CLASS(CRecorderThread));
  EXPECT_TRUE(cls->IsDerivedFrom(RUNTIME_CLASS(CWinThread)));
  EXPECT_FALSE(RUNTIME_CLASS(CWinThread)->IsDerivedFrom(cls));
  EXPECT_EQ(CRuntimeClass::FromName("CNoSuchClass"), nullptr);
  EXPECT_EQ(CRuntimeClass::FromName("CCmdTarget"), nullptr);  // not creatable
}

TEST(WorkerThread, PostsFromSeveralThreadsArriveInOrderPerSenderThenQuitDeletes) {
  // Starting suspended leaves time to switch off m_bAutoDelete and to queue a first message before
  // the thread runs.
  CRecorderThread::s_deleted = 0;
  auto* t = static_cast<CRecorderThread*>(
      AfxBeginThread(RUNTIME_CLASS(CRecorderThread), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED));
  ASSERT_NE(t, nullptr);
  t->m_bAutoDelete = FALSE;  // read the record after the thread has ended
  DWORD id = t->m_nThreadID;
  ASSERT_NE(id, 0u);
  // Posts made before the thread runs are kept.
  ASSERT_TRUE(PostThreadMessage(id, WM_RECORD, 99, 0));
  t->ResumeThread();

  constexpr int kSenders = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([=] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostThreadMessage(id, WM_RECORD, s, i));
    });
  for (auto& s : senders) s.join();
  // Posted after all senders have been joined, so it stands behind their messages. Posted earlier,
  // it could end the thread while posts were still being made, and those would fail.
  ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  ASSERT_TRUE(WaitForThreadExit(id, 10000));

  EXPECT_EQ(CRecorderThread::s_initThreadId.load(), id);
  EXPECT_EQ(CRecorderThread::s_deleted.load(), 0);
  // One early message plus 4 * 300 makes 1,201.
  ASSERT_EQ(t->m_seen.size(), 1u + kSenders * kEach);
  EXPECT_EQ(t->m_seen[0], (std::pair<WPARAM, LPARAM>{99, 0}));
  // Senders may interleave freely, but each one's own numbers must count up from 0. For (0,0),
  // (2,0), (0,1) the entry for sender 0 goes to 2 and that for sender 2 to 1.
  std::vector<LPARAM> next(kSenders, 0);
  for (std::size_t k = 1; k < t->m_seen.size(); ++k) {
    auto [s, seq] = t->m_seen[k];
    // Must stop the test on a bad sender, since s indexes next on the following line.
    ASSERT_LT(s, static_cast<WPARAM>(kSenders));
    EXPECT_EQ(seq, next[s]++) << "sender " << s;
  }
  EXPECT_FALSE(PostThreadMessage(id, WM_RECORD, 0, 0));  // ended
  // With m_bAutoDelete off the test owns the object.
  delete t;
}

TEST(WorkerThread, AutoDeleteAfterQuitOrRefusedInit) {
  CRecorderThread::s_deleted = 0;
  CRefusingThread::s_deleted = 0;
  std::set<DWORD> ids;
  for (int i = 0; i < 3; ++i) {
    // No suspension is needed here: the thread stays in its message loop until the WM_QUIT below,
    // so t can still be read for its id.
    CWinThread* t = AfxBeginThread(RUNTIME_CLASS(CRecorderThread));
    ASSERT_NE(t, nullptr);
    DWORD id = t->m_nThreadID;
    EXPECT_TRUE(ids.insert(id).second) << "thread id reused";
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    ASSERT_TRUE(WaitForThreadExit(id, 10000));
  }
  // Read straight after the last wait, so deletion must be finished by the time WaitForThreadExit
  // returns.
  EXPECT_EQ(CRecorderThread::s_deleted.load(), 3);

  // Suspended, since the object may be gone as soon as the thread runs.
  CWinThread* r = AfxBeginThread(RUNTIME_CLASS(CRefusingThread), THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
  ASSERT_NE(r, nullptr);
  DWORD rid = r->m_nThreadID;
  r->ResumeThread();
  EXPECT_TRUE(ids.insert(rid).second);
  ASSERT_TRUE(WaitForThreadExit(rid, 10000));
  EXPECT_EQ(CRefusingThread::s_deleted.load(), 1);
  EXPECT_FALSE(PostThreadMessage(rid, WM_RECORD, 0, 0));
  EXPECT_FALSE(PostThreadMessage(0xFFFFFF, WM_RECORD, 0, 0));  // never existed
  EXPECT_EQ(AfxBeginThread(nullptr), nullptr);
  EXPECT_EQ(AfxBeginThread(&CObject::classCObject), nullptr);  // not a thread class
}

TEST(Queue, WakeDescriptorAndExtraDescriptors) {
  MSG m;
  // Empties the queue of anything left from earlier, or the descriptor could be readable before
  // the first post.
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  int wake = GetQueueWakeDescriptor();
  auto readable = [](int fd) {
    // A timeout of 0 makes poll report the present state without waiting.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable(wake));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_RECORD, 1, 0));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_RECORD, 2, 0));
  EXPECT_TRUE(readable(wake));
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 1u);
  EXPECT_TRUE(readable(wake)) << "cleared while a message is still queued";
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(readable(wake));

  // A pipe served while the thread waits in GetMessage; its callback posts.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The byte read becomes wParam, so the 'x' written below can be recognised in the message that
  // ends the GetMessage wait.
  ASSERT_TRUE(AddQueueDescriptor(fds[0], POLLIN, [&](short revents) {
    char c;
    if ((revents & POLLIN) && read(fds[0], &c, 1) == 1) PostThreadMessage(GetCurrentThreadId(), WM_RECORD, c, 0);
  }));
  std::thread writer([&] { ASSERT_EQ(write(fds[1], "x", 1), 1); });
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  writer.join();
  EXPECT_EQ(m.message, WM_RECORD);
  EXPECT_EQ(m.wParam, static_cast<WPARAM>('x'));
  // Taken off the queue before the descriptor is closed, so the queue does not poll a closed or
  // reused number. The second call finds nothing to remove.
  EXPECT_TRUE(RemoveQueueDescriptor(fds[0]));
  EXPECT_FALSE(RemoveQueueDescriptor(fds[0]));
  close(fds[0]);
  close(fds[1]);

  // PostQuitMessage: after the posted messages, GetMessage returns 0.
  PostThreadMessage(GetCurrentThreadId(), WM_RECORD, 3, 0);
  PostQuitMessage(7);
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(GetMessage(&m, nullptr, 0, 0));
  // The message is filled in even though GetMessage returns 0, and its wParam carries the exit
  // code given to PostQuitMessage.
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
}
