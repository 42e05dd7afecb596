/*
 * Tests windows by what their handlers see: messages sent and posted across threads, retrieval
 * order, painting, timers, creation and destruction, lookup by title and the composed pixels.
 * CLogWnd turns messages into log entries and counters, so a test can compare a whole sequence at
 * once. CWindowThread puts such a window on a worker thread. Handlers run on the thread that
 * created the window, so a test has to pump its own queue before it checks posted messages, paints
 * or timers of its windows. Values that another thread reads are atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/window.h"

namespace {

constexpr UINT WM_ASK = WM_USER + 10;
constexpr UINT WM_MARK = WM_USER + 11;
constexpr UINT WM_RELAY = WM_USER + 12;  // asks the window lParam, adds 1
// Gives the 40x30 found in the expected size entry and in the pixel test.
const RECT kRect{0, 0, 40, 30};

// The condition is never true and the time limit is 0, so this handles what is ready and returns
// without waiting for more.
void Drain() {
  PumpMessagesUntil([] { return false; }, 0);
}

// Logs what it receives as text; fills its client area with m_color when painted.
class CLogWnd : public CWnd {
 public:
  // The log is borrowed and may be null. If given, it must live as long as the window can still
  // receive messages, and several windows may share it.
  explicit CLogWnd(std::vector<std::string>* log = nullptr, std::string name = "w")
      : m_log(log), m_name(std::move(name)) {}
  std::vector<std::string>* m_log;
  std::string m_name;
  COLORREF m_color = RGB(255, 0, 0);
  // What OnCreate returns; -1 makes the creation fail.
  int m_createResult = 0;
  // The thread that ran OnAsk last, or 0 before the first WM_ASK. One test waits on it to learn
  // that a send has arrived.
  std::atomic<DWORD> m_askThread{0};
  // Plain ints: the tests read them for windows of their own thread, where the handlers run too.
  int m_paints = 0, m_erases = 0, m_timers = 0, m_sizes = 0;
  bool m_sawWindowInDestroy = false;

 protected:
  void Log(const std::string& what) {
    if (m_log) m_log->push_back(m_name + ":" + what);
  }
  int OnCreate(CREATESTRUCT*) override {
    Log("create");
    return m_createResult;
  }
  void OnSize(UINT, int cx, int cy) override {
    ++m_sizes;
    Log("size " + std::to_string(cx) + "x" + std::to_string(cy));
  }
  void OnDestroy() override {
    // Stored here because the handle must still be valid during OnDestroy, though m_hWnd is null
    // once destruction is over.
    m_sawWindowInDestroy = IsWindow(m_hWnd);
    Log("destroy");
  }
  void PostNcDestroy() override { Log("gone"); }
  void OnPaint() override {
    ++m_paints;
    PAINTSTRUCT ps;
    // Marks the window as painted, without which WM_PAINT would keep coming back. A pending erase
    // is sent from here, which puts "erase" before "paint" in the log.
    HDC dc = BeginPaint(&ps);
    RECT r;
    GetClientRect(&r);
    HBRUSH b = CreateSolidBrush(m_color);
    FillRect(dc, &r, b);
    // A new brush is made for each paint, so it has to be freed here or they would pile up.
    DeleteObject(b);
    EndPaint(&ps);
    Log("paint");
  }
  BOOL OnEraseBkgnd(HDC) override {
    ++m_erases;
    Log("erase");
    return TRUE;
  }
  void OnTimer(UINT_PTR id) override {
    ++m_timers;
    Log("timer " + std::to_string(id));
  }
  LRESULT OnAsk(WPARAM w, LPARAM) {
    m_askThread = GetCurrentThreadId();
    return static_cast<LRESULT>(w) * 2;
  }
  void OnMark(WPARAM w, LPARAM) { Log("mark " + std::to_string(w)); }
  // Waits inside a handler for another window's answer, so the thread that owns the target has to
  // be serving sends, or this one stays held.
  LRESULT OnRelay(WPARAM w, LPARAM target) { return ::SendMessage(reinterpret_cast<HWND>(target), WM_ASK, w, 0) + 1; }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CLogWnd, CWnd)
  ON_MESSAGE(WM_ASK, OnAsk)
  ON_THREAD_MESSAGE(WM_MARK, OnMark)
  ON_MESSAGE(WM_RELAY, OnRelay)
END_MESSAGE_MAP()

// A worker thread owning one top-level window, titled "Worker Window".
class CWindowThread : public CWinThread {
  DECLARE_DYNCREATE(CWindowThread)
 public:
  CLogWnd m_wnd;
  // Set once the window exists, which tells the waiting StartWindowThread that it may go on.
  std::atomic<HWND> m_hwnd{nullptr};
  BOOL InitInstance() override {
    // Created here rather than in a constructor because InitInstance runs on the worker, which
    // makes the worker the owner of the window.
    if (!m_wnd.Create(nullptr, "Worker Window", WS_VISIBLE, kRect, nullptr)) return FALSE;
    m_hwnd = m_wnd.GetSafeHwnd();
    return TRUE;
  }
};
IMPLEMENT_DYNCREATE(CWindowThread, CWinThread)

CWindowThread* StartWindowThread() {
  auto* t = static_cast<CWindowThread*>(AfxBeginThread(RUNTIME_CLASS(CWindowThread)));
  while (t && !t->m_hwnd.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

}  // namespace

TEST(Window, SendMessageAcrossThreadsRunsOnOwnerAndCloseThenQuitEndsIt) {
  CWindowThread* t = StartWindowThread();
  ASSERT_NE(t, nullptr);
  HWND h = t->m_hwnd;
  DWORD owner = t->m_nThreadID;
  EXPECT_EQ(GetWindowThreadId(h), owner);
  // Returns after the handler has run on the worker, so m_askThread is already set for the check
  // below.
  EXPECT_EQ(SendMessage(h, WM_ASK, 21, 0), 42);
  EXPECT_EQ(t->m_wnd.m_askThread.load(), owner);

  // Two threads sending to the worker's window at once.
  std::thread other([h] { EXPECT_EQ(SendMessage(h, WM_ASK, 5, 0), 10); });
  EXPECT_EQ(SendMessage(h, WM_ASK, 6, 0), 12);
  other.join();

  // The way another application is told to exit: close, then quit, no
  // waiting. The worker is held in a send to this thread's window while both
  // are posted, so that its window still exists for the second post.
  EXPECT_EQ(FindWindowA(nullptr, "WORKER window"), h);
  // Belongs to this thread, which does not pump before the two posts are made, so the worker stays
  // inside OnRelay until then.
  CLogWnd gate;
  ASSERT_TRUE(gate.Create(nullptr, "gate", 0, kRect, nullptr));
  ASSERT_TRUE(PostMessage(h, WM_RELAY, 1, reinterpret_cast<LPARAM>(gate.GetSafeHwnd())));
  ASSERT_TRUE(PostMessage(h, WM_CLOSE, 0, 0));
  ASSERT_TRUE(PostMessage(h, WM_QUIT, 0, 0));
  // Pumping answers the worker's send and so lets it go on to the WM_CLOSE and WM_QUIT behind it.
  ASSERT_TRUE(PumpMessagesUntil([&] { return gate.m_askThread.load() != 0; }, 10000));
  ASSERT_TRUE(WaitForThreadExit(owner, 10000));  // the WM_QUIT survives the window
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessage(h, WM_MARK, 0, 0));
  // A live window would answer 2, so 0 shows that no handler ran.
  EXPECT_EQ(SendMessage(h, WM_ASK, 1, 0), 0);
}

TEST(Window, SendMessageToAThreadThatSendsBack) {
  CLogWnd local;
  ASSERT_TRUE(local.Create(nullptr, "local", 0, kRect, nullptr));
  CWindowThread* t = StartWindowThread();
  ASSERT_NE(t, nullptr);
  HWND remote = t->m_hwnd, mine = local.m_hWnd;
  // The worker's handler sends to this thread's window while this thread
  // waits for the worker: served during the wait, no lock-up.
  EXPECT_EQ(SendMessage(remote, WM_RELAY, 4, reinterpret_cast<LPARAM>(mine)), 9);
  EXPECT_EQ(local.m_askThread.load(), GetCurrentThreadId());
  DWORD owner = t->m_nThreadID;
  PostThreadMessage(owner, WM_QUIT, 0, 0);
  ASSERT_TRUE(WaitForThreadExit(owner, 10000));
}

TEST(Window, RetrievalOrderPostedThenPaintThenTimer) {
  std::vector<std::string> log;
  CLogWnd w(&log);
  // Created hidden, so no paint is due before ShowWindow.
  ASSERT_TRUE(w.Create(nullptr, "order", 0, kRect, nullptr));
  ASSERT_TRUE(w.SetTimer(5, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the timer is due
  w.ShowWindow(SW_SHOW);                                       // invalidates
  w.PostMessage(WM_MARK, 1);
  w.PostMessage(WM_MARK, 2);
  // Drops what the set-up logged, such as the creation and size entries.
  log.clear();
  MSG m;
  std::vector<UINT> ids;
  // The limit of 4 is needed because the timer keeps coming due and could feed the loop without
  // end.
  for (int i = 0; i < 4 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
    ids.push_back(m.message);
    DispatchMessage(&m);
  }
  EXPECT_EQ(ids, (std::vector<UINT>{WM_MARK, WM_MARK, WM_PAINT, WM_TIMER}));
  // Five entries from four messages: the erase is sent while WM_PAINT is handled and does not pass
  // through the queue.
  EXPECT_EQ(log, (std::vector<std::string>{"w:mark 1", "w:mark 2", "w:erase", "w:paint", "w:timer 5"}));
  w.KillTimer(5);
}

TEST(Window, InvalidationsCoalesceIntoOnePaint) {
  struct Case {
    std::vector<BOOL> erase;  // one InvalidateRect per entry
    int erases;
  };
  for (const Case& c : {Case{{FALSE}, 0}, Case{{TRUE, TRUE, TRUE}, 1}, Case{{FALSE, TRUE, FALSE, FALSE}, 1},
                        Case{{FALSE, FALSE, FALSE}, 0}}) {
    CLogWnd w;
    ASSERT_TRUE(w.Create(nullptr, "paint", 0, kRect, nullptr));
    w.ShowWindow(SW_SHOW);
    Drain();
    // Showing the window caused a paint of its own, already handled by the Drain above, so
    // counting starts afresh here.
    w.m_paints = w.m_erases = 0;
    for (BOOL e : c.erase) w.Invalidate(e);
    Drain();
    EXPECT_EQ(w.m_paints, 1);
    // One TRUE among the requests is enough and is not undone by a later FALSE: FALSE, TRUE,
    // FALSE, FALSE gives one paint with one erase.
    EXPECT_EQ(w.m_erases, c.erases);
  }
  // Hidden windows wait until shown; UpdateWindow paints at once.
  CLogWnd w;
  ASSERT_TRUE(w.Create(nullptr, "paint", 0, kRect, nullptr));
  w.Invalidate(FALSE);
  Drain();
  EXPECT_EQ(w.m_paints, 0);
  w.ShowWindow(SW_SHOW);
  w.UpdateWindow();
  EXPECT_EQ(w.m_paints, 1);
  Drain();
  // UpdateWindow left nothing to paint, so the Drain adds no second paint.
  EXPECT_EQ(w.m_paints, 1);
}

TEST(Window, TimersFireThroughTheQueueAndStopAtKillTimer) {
  CLogWnd w;
  ASSERT_TRUE(w.Create(nullptr, "timer", 0, kRect, nullptr));
  EXPECT_EQ(w.SetTimer(1, 0), 1u);  // 0 ms: the shortest period
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpMessagesUntil([&] { return w.m_timers >= 3; }, 10000));
  // Three of the shortest periods with 2 ms of slack: at 10 ms each, at least 28 ms must have
  // passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * USER_TIMER_MINIMUM - 2));
  EXPECT_TRUE(w.KillTimer(1));
  EXPECT_FALSE(w.KillTimer(1));
  int fired = w.m_timers;
  // Pumps for 60 ms, several periods of this timer, so one that was still running would show up in
  // the count.
  PumpMessagesUntil([] { return false; }, 60);
  EXPECT_EQ(w.m_timers, fired);

  // A timer set from another thread still fires on the window's thread; a
  // destroyed window's timer goes with it.
  std::thread([h = w.GetSafeHwnd()] { EXPECT_EQ(SetTimer(h, 2, 10, nullptr), 2u); }).join();
  ASSERT_TRUE(PumpMessagesUntil([&] { return w.m_timers > fired; }, 10000));
  // Copied first because DestroyWindow sets m_hWnd to null.
  HWND h = w.m_hWnd;
  w.DestroyWindow();
  EXPECT_FALSE(KillTimer(h, 2));
  EXPECT_EQ(SetTimer(h, 3, 10, nullptr), 0u);
}

TEST(Window, DestroyOrderParentBeforeChildren) {
  std::vector<std::string> log;
  CLogWnd parent(&log, "p"), a(&log, "a"), b(&log, "b"), a1(&log, "a1");
  ASSERT_TRUE(parent.Create(nullptr, "p", WS_VISIBLE, kRect, nullptr));
  ASSERT_TRUE(a.Create(nullptr, "a", WS_CHILD, kRect, &parent));
  ASSERT_TRUE(b.Create(nullptr, "b", WS_CHILD, kRect, &parent));
  ASSERT_TRUE(a1.Create(nullptr, "a1", WS_CHILD, kRect, &a));
  EXPECT_EQ(GetParent(a1.m_hWnd), a.m_hWnd);
  EXPECT_EQ(a.GetParent(), &parent);
  HWND ha1 = a1.m_hWnd;
  log.clear();
  EXPECT_TRUE(parent.DestroyWindow());
  // "destroy" travels down and "gone" comes back up: a window hears of its destruction before its
  // children do, but is finished after them. Child a is done with its whole branch, a1 included,
  // before b starts.
  EXPECT_EQ(log, (std::vector<std::string>{"p:destroy", "a:destroy", "a1:destroy", "a1:gone", "a:gone", "b:destroy",
                                           "b:gone", "p:gone"}));
  for (CLogWnd* w : {&parent, &a, &b, &a1}) {
    EXPECT_TRUE(w->m_sawWindowInDestroy);
    EXPECT_EQ(w->m_hWnd, nullptr);
  }
  EXPECT_FALSE(IsWindow(ha1));
  EXPECT_FALSE(DestroyWindow(ha1));

  // Creation: WM_CREATE then WM_SIZE; -1 from OnCreate fails the creation.
  log.clear();
  CLogWnd ok(&log), refused(&log, "r");
  refused.m_createResult = -1;
  EXPECT_TRUE(ok.Create(nullptr, "ok", 0, kRect, nullptr));
  EXPECT_FALSE(refused.Create(nullptr, "refused", 0, kRect, nullptr));
  EXPECT_EQ(refused.m_hWnd, nullptr);
  // The refused window gets no size entry, yet still goes through "destroy" and "gone", so
  // clean-up in those handlers must cope with a creation that failed.
  EXPECT_EQ(log, (std::vector<std::string>{"w:create", "w:size 40x30", "r:create", "r:destroy", "r:gone"}));
}

TEST(Window, FindWindowByTitleIgnoringCase) {
  CLogWnd first, second, child, untitled;
  ASSERT_TRUE(first.Create(nullptr, "Kelpix Host", 0, kRect, nullptr));
  ASSERT_TRUE(second.Create(nullptr, "KELPIX HOST", 0, kRect, nullptr));
  ASSERT_TRUE(child.Create(nullptr, "Only A Child", WS_CHILD, kRect, &first));
  ASSERT_TRUE(untitled.Create("Frame", "", 0, kRect, nullptr));
  struct Case {
    const char* cls;
    const char* title;
    HWND expected;
  };
  // Null matches anything, while an empty title matches just an untitled window. Titles must agree
  // in full, so "Kelpix" and a trailing space both fail, and child windows are passed over. Of two
  // equal titles the window created first is found.
  for (const Case& c : {Case{nullptr, "kelpix host", first.m_hWnd}, Case{nullptr, "KeLpIx HoSt", first.m_hWnd},
                        Case{nullptr, "Kelpix", nullptr}, Case{nullptr, "Kelpix Host ", nullptr},
                        Case{nullptr, "only a child", nullptr}, Case{nullptr, "", untitled.m_hWnd},
                        Case{"frame", nullptr, untitled.m_hWnd}, Case{"Other", "", nullptr}})
    EXPECT_EQ(FindWindowA(c.cls, c.title), c.expected) << (c.title ? c.title : "(null)");
  first.DestroyWindow();
  EXPECT_EQ(FindWindowA(nullptr, "kelpix host"), second.m_hWnd);
}

TEST(Window, PixelsComposeVisibleChildrenAtTheirPositions) {
  CLogWnd parent, child, hidden;
  parent.m_color = RGB(255, 0, 0);
  child.m_color = RGB(0, 0, 255);
  hidden.m_color = RGB(0, 255, 0);
  ASSERT_TRUE(parent.Create(nullptr, "top", WS_VISIBLE, kRect, nullptr));
  // Starts at another place and size than the one tested, so that MoveWindow really has to resize
  // it.
  ASSERT_TRUE(child.Create(nullptr, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 5, 5}, &parent));
  ASSERT_TRUE(hidden.Create(nullptr, "", WS_CHILD, RECT{0, 0, 40, 30}, &parent));
  child.MoveWindow(10, 20, 8, 6);
  EXPECT_EQ(child.m_sizes, 2);  // at creation and on the resize
  RECT r;
  child.GetClientRect(&r);
  EXPECT_EQ(r.right, 8);
  EXPECT_EQ(r.bottom, 6);
  Drain();
  // From another thread: runs on the window's thread, which pumps meanwhile.
  Surface s;
  std::atomic<bool> done{false};
  // self is evaluated here, on the test's thread, so the reader knows which queue to wake.
  std::thread reader([&, self = GetCurrentThreadId()] {
    EXPECT_TRUE(GetWindowPixels(parent.m_hWnd, s));
    done = true;
    // Wakes the pump so that it tests done again; done must be set before this post.
    PostThreadMessage(self, WM_NULL, 0, 0);
  });
  ASSERT_TRUE(PumpMessagesUntil([&] { return done.load(); }, 10000));
  // The join comes before s is read, so the two threads do not use the surface at the same time.
  reader.join();
  ASSERT_EQ(s.Width(), 40);
  ASSERT_EQ(s.Height(), 30);
  EXPECT_EQ(s.Pixel(0, 0), RGB(255, 0, 0));
  EXPECT_EQ(s.Pixel(10, 20), RGB(0, 0, 255));
  // The child covers x from 10 to 17 and y from 20 to 25, as 10 + 8 and 20 + 6 are already
  // outside; x 18 and y 26 show the parent again. The hidden child would cover everything in green
  // if it were drawn.
  EXPECT_EQ(s.Pixel(17, 25), RGB(0, 0, 255));
  EXPECT_EQ(s.Pixel(18, 25), RGB(255, 0, 0));
  EXPECT_EQ(s.Pixel(17, 26), RGB(255, 0, 0));
  EXPECT_FALSE(GetWindowPixels(nullptr, s));
}
