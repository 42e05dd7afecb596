// Threads with message queues.
//
// Every thread that uses this layer has one queue, made on first use (for a
// thread started by AfxBeginThread, before it runs). A thread id
// (GetCurrentThreadId) is never reused while the process lives; a post to a
// thread that has ended, or never existed, returns FALSE.
//
// Retrieval order of GetMessage / PeekMessage:
//   1. messages sent from other threads (SendMessage) are handled inside the
//      call, never returned;
//   2. posted messages, first in first out (so in order per sender);
//   3. WM_PAINT, one per invalid visible window of this thread;
//   4. WM_TIMER, one per expired timer of this thread.
// A WM_QUIT (posted, or from PostQuitMessage once the posted messages are
// gone) makes GetMessage return 0.
//
// Waiting never spins: a thread waits in poll() on its queue's eventfd, on
// the descriptors it has added with AddQueueDescriptor, and until its next
// timer is due. Two ways to combine a queue with other descriptors:
//   - AddQueueDescriptor(fd, POLLIN, cb): while this thread waits for a
//     message, cb(revents) runs on it whenever fd is ready;
//   - a loop of one's own: poll GetQueueWakeDescriptor() for POLLIN with a
//     timeout of GetQueueTimeout(), then PeekMessage(PM_REMOVE) until it
//     returns FALSE. The descriptor stays readable while anything may be
//     waiting; it is only cleared by a PeekMessage/GetMessage that finds
//     nothing.
//
// Worker threads: derive from CWinThread, DECLARE_DYNCREATE/IMPLEMENT_DYNCREATE
// it, map thread messages with ON_THREAD_MESSAGE and start it with
// AfxBeginThread(RUNTIME_CLASS(CMyThread)). InitInstance runs on the new
// thread; TRUE enters Run (the message loop), FALSE ends the thread. Run
// ends at WM_QUIT, then ExitInstance runs, and with m_bAutoDelete (the
// default) the object deletes itself. Post WM_QUIT with PostThreadMessage
// and do not touch the object afterwards.
#pragma once

#include <functional>

#include "platform/base/messages.h"
#include "platform/base/types.h"
#include "platform/win/object.h"

struct MSG {
  HWND hwnd = nullptr;  // null: a thread message
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // GetTickCount when posted or generated
};

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;

constexpr DWORD INFINITE = 0xFFFFFFFF;

// Milliseconds on a monotonic clock.
DWORD GetTickCount();

// This thread's id (gives the thread its queue on first use).
DWORD GetCurrentThreadId();

// Posts to a thread's queue. FALSE for an unknown or ended thread.
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Posts to the queue of the window's thread; a null hwnd posts a thread
// message to the calling thread. FALSE for a window that does not exist.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Delivers to the window procedure and returns its result. On the window's
// own thread the procedure is called directly; from another thread the
// message is handled by the window's thread the next time it looks at its
// queue, and the caller waits (handling messages sent to itself meanwhile).
// 0 for a window that does not exist or whose thread ends first.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Makes this thread's GetMessage return 0 with wParam = exitCode once no
// posted message is left.
void PostQuitMessage(int exitCode);

// Waits for the next message (filter: hwnd null = any, with a window: that
// window and its children; min = max = 0: every id). Returns 0 for WM_QUIT,
// -1 for a filter window that does not exist or a queue that has ended
// (called from a worker's destructor), otherwise nonzero.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
// As GetMessage without waiting; FALSE when nothing is there.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);
// Nothing to translate here (keys arrive as WM_KEYDOWN / WM_KEYUP); FALSE.
BOOL TranslateMessage(const MSG* msg);
// Calls the window procedure of msg->hwnd; thread messages are not
// dispatched here (CWinThread dispatches them through its message map).
LRESULT DispatchMessage(const MSG* msg);
// Waits until this thread's queue may have something new.
BOOL WaitMessage();

// Offers a message to the PreTranslateMessage of its window and of the
// window's parents, innermost first; TRUE when one of them handled it.
BOOL AfxPreTranslateMessage(MSG* msg);

// Host message loop for the calling thread: GetMessage, pre-translation,
// dispatch, until WM_QUIT; returns its wParam.
int RunMessageLoop();
// Handles this thread's messages (pre-translated and dispatched) until
// pred() holds or timeoutMs (INFINITE: no limit) has passed; returns
// pred(). pred is checked before waiting and after each message, sent call
// or descriptor callback: another thread that makes it true should also
// post this thread a message (WM_NULL will do). A WM_QUIT met on the way
// is posted again (PostQuitMessage) and ends the pumping.
bool PumpMessagesUntil(const std::function<bool()>& pred, DWORD timeoutMs);

// Extra descriptors served while this thread waits for messages. events are
// poll() events; the callback runs on this thread. Adding an fd again
// replaces its entry. FALSE for a negative fd.
BOOL AddQueueDescriptor(int fd, short events, std::function<void(short revents)> callback);
BOOL RemoveQueueDescriptor(int fd);
// The eventfd of this thread's queue, readable when a message may be waiting.
int GetQueueWakeDescriptor();
// Milliseconds until this thread's next timer is due (0: due now), -1 when
// it has no timer.
int GetQueueTimeout();

// Waits until the thread with that id has ended (after its object has been
// deleted). TRUE at once for an id that is not running; FALSE on timeout.
BOOL WaitForThreadExit(DWORD threadId, DWORD timeoutMs);

class CWinThread : public CCmdTarget {
  DECLARE_DYNCREATE(CWinThread)
 public:
  CWinThread();
  ~CWinThread() override;

  DWORD m_nThreadID = 0;      // set before the thread runs
  BOOL m_bAutoDelete = TRUE;  // delete the object when the thread ends

  // Starts the thread (AfxBeginThread calls this); FALSE when it is already
  // running or cannot start. With CREATE_SUSPENDED it waits for ResumeThread.
  BOOL CreateThread(DWORD createFlags = 0, UINT stackSize = 0);
  DWORD ResumeThread();

  virtual BOOL InitInstance();
  // The message loop; returns ExitInstance's result.
  virtual int Run();
  virtual int ExitInstance();
  // A thread message is dispatched through the message map (TRUE); a window
  // message goes to AfxPreTranslateMessage.
  virtual BOOL PreTranslateMessage(MSG* msg);
  // Retrieves and handles one message; FALSE at WM_QUIT.
  virtual BOOL PumpMessage();

  BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostThreadMessage(m_nThreadID, message, wParam, lParam);
  }

  int m_nExitCode = 0;  // wParam of the WM_QUIT that ended Run

 private:
  struct StartState;
  StartState* m_pStart = nullptr;
};

// Creates an object of the runtime class (which must derive from CWinThread)
// and starts its thread; null when the class cannot be created or the
// thread cannot start. The object belongs to its thread: one that ends at
// once (InitInstance FALSE) may be deleted before this returns. Start it
// with CREATE_SUSPENDED to set members or read m_nThreadID first, then
// ResumeThread.
CWinThread* AfxBeginThread(const CRuntimeClass* runtimeClass, int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                           DWORD createFlags = 0, void* securityAttrs = nullptr);
