// The container: it creates the control in its window, calls it, and runs
// the message loop while it waits.

#include "host/container/container.h"
#include "host/container/container_internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/base/appname.h"
#include "platform/com/activation.h"
#include "platform/com/connpt.h"
#include "platform/com/propbag.h"
#include "platform/com/registry.h"
#include "platform/com/site.h"
#include "platform/com/typelib.h"
#include "platform/ctl/olecontrol.h"
#include "platform/win/dialog.h"
#include "platform/win/msgbox.h"
#include "platform/win/window.h"

// ---- The container -------------------------------------------------------------

// The top-level window: it keeps the control's window the size of its
// client area.
class ControlContainer::Frame final : public CWnd {
 public:
  explicit Frame(ControlContainer* owner) : owner_(owner) {}
  void OnSize(UINT type, int cx, int cy) override {
    CWnd::OnSize(type, cx, cy);
    // The pointer is null once Close has run, while this window lives on until the container's
    // destructor.
    if (owner_->inplace_) {
      RECT r{0, 0, cx, cy};
      owner_->inplace_->SetObjectRects(&r, &r);
    }
  }
  // DoExitApp may ask this window to close: the window stays until the
  // container goes; the WM_QUIT that follows ends Wait.
  void OnClose() override {}

 private:
  // Not owned: the container owns this window and destroys it first.
  ControlContainer* owner_;
};

// Builds the container in stages. Each failure returns null and destroys `c`, whose destructor
// runs Close; that releases just the pointers already set, so no stage needs its own cleanup.
std::unique_ptr<ControlContainer> ControlContainer::Create(const ContainerOptions& options, std::string& error) {
  std::unique_ptr<ControlContainer> c(new ControlContainer());
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(options.progId, &clsid);
  if (FAILED(hr)) {
    error = std::string(options.progId) + " is not registered (registry file " + kelpix::reg::RegistryFile() + ")";
    return nullptr;
  }
  EventInterface events;
  // Looked up before the control is created, because the sink needs the event interface's id and
  // description.
  if (!FindEventInterface(clsid, events, error)) return nullptr;

  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject, reinterpret_cast<void**>(&c->ole_));
  if (FAILED(hr)) {
    std::string module = RegisteredModule(options.progId).value_or("?");
    error = "cannot create " + std::string(options.progId) + " from " + module + " (" + HresultHex(hr) + ")";
    return nullptr;
  }
  // The site comes first: the control reads its moniker when its window is made.
  hr = CreateClientSite(options.pageUrl.empty() ? nullptr : options.pageUrl.c_str(), &c->site_);
  if (SUCCEEDED(hr)) hr = c->ole_->SetClientSite(c->site_);
  if (FAILED(hr)) {
    error = "the control refused its client site (" + HresultHex(hr) + ")";
    return nullptr;
  }
  {
    ComPtr<IPersistPropertyBag> persist;
    hr = c->ole_->QueryInterface(IID_IPersistPropertyBag, persist.ReceiveVoid());
    if (SUCCEEDED(hr)) {
      // InitNew and Load are alternatives: a control is initialised by one of them, not both.
      if (options.properties.empty()) {
        hr = persist->InitNew();
      } else {
        ComPtr<CMemoryPropertyBag> bag = ComPtr<CMemoryPropertyBag>::Attach(new CMemoryPropertyBag(options.properties));
        hr = persist->Load(bag.Get(), nullptr);
      }
    }
    if (FAILED(hr)) {
      error = "the control cannot load its properties (" + HresultHex(hr) + ")";
      return nullptr;
    }
  }
  // Both calls add a reference that Close gives back.
  hr = c->ole_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&c->dispatch_));
  if (SUCCEEDED(hr)) hr = c->ole_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&c->inplace_));
  if (FAILED(hr)) {
    error = "the control lacks an interface a container needs (" + HresultHex(hr) + ")";
    return nullptr;
  }

  // Events are connected before the window exists, so none is missed.
  {
    ComPtr<IConnectionPointContainer> cpc;
    hr = c->ole_->QueryInterface(IID_IConnectionPointContainer, cpc.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = cpc->FindConnectionPoint(events.iid, &c->connPt_);
    // The local reference ends with this block; the one taken by Advise keeps the sink alive until
    // Unadvise.
    ComPtr<IDispatch> sink = ComPtr<IDispatch>::Attach(Sink::Make(events, options.onEvent));
    if (SUCCEEDED(hr)) hr = c->connPt_->Advise(sink.Get(), &c->cookie_);
    if (FAILED(hr)) {
      error = "cannot connect to the control's events (" + HresultHex(hr) + ")";
      return nullptr;
    }
  }

  // The frame keeps this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // since the container itself does not move.
  c->window_ = std::make_unique<ControlContainer::Frame>(c.get());
  const RECT rect{0, 0, options.width, options.height};
  if (!c->window_->Create("KelpixContainer", options.windowTitle.c_str(), WS_OVERLAPPED, rect, nullptr)) {
    error = "cannot create the container's window";
    return nullptr;
  }
  // In-place activation makes the control's window inside the frame, so the frame must exist by
  // now.
  hr = c->ole_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, c->site_, 0, c->window_->GetSafeHwnd(), &rect);
  if (SUCCEEDED(hr)) hr = c->inplace_->GetWindow(&c->controlWnd_);
  if (FAILED(hr) || !IsWindow(c->controlWnd_)) {
    error = "the control cannot make its window in the container (" + HresultHex(hr) + ")";
    return nullptr;
  }
  c->window_->ShowWindow(SW_SHOW);
  // Handles the messages that creation and showing have queued, so the caller gets a window that
  // has had its first paints.
  c->Drain();
  return c;
}

ControlContainer::~ControlContainer() {
  // The control closes while its parent window still exists.
  Close();
  if (window_) window_->DestroyWindow();
  window_.reset();
}

// The order matters. The control closes first, with its sink still connected, so events fired on
// the way out arrive. The connection is then cut, the control lets go of its site, and the
// references are released. Each pointer becomes null, which makes a second call harmless and lets
// Invoke report a closed control.
void ControlContainer::Close() {
  if (ole_) ole_->Close(OLECLOSE_NOSAVE);
  controlWnd_ = nullptr;
  if (connPt_) {
    // The cookie is 0 when Advise did not succeed; there is then a connection point to release but
    // no connection to cut.
    if (cookie_) connPt_->Unadvise(cookie_);
    connPt_->Release();
    connPt_ = nullptr;
    cookie_ = 0;
  }
  if (ole_) ole_->SetClientSite(nullptr);
  if (inplace_) inplace_->Release();
  inplace_ = nullptr;
  if (dispatch_) dispatch_->Release();
  dispatch_ = nullptr;
  if (ole_) ole_->Release();
  ole_ = nullptr;
  if (site_) site_->Release();
  site_ = nullptr;
  StopWatchingInput();
}

HWND ControlContainer::Window() const { return window_ ? window_->GetSafeHwnd() : nullptr; }

void ControlContainer::Resize(int width, int height) {
  // The control follows through Frame::OnSize.
  if (window_) window_->MoveWindow(0, 0, width, height, TRUE);
}

namespace {

// Shared by Call, Get and Put, which differ in `flags`. The name is looked up on each call, and
// `error` and `result` may be null.
HRESULT Invoke(IDispatch* disp, const std::string& name, WORD flags, const std::vector<CVariant>& args,
               CVariant* result, std::string* error) {
  if (!disp) {
    if (error) *error = name + ": the control is closed";
    return E_UNEXPECTED;
  }
  std::u16string wide = Utf8ToUtf16(name);
  LPOLESTR names[1] = {wide.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) {
    if (error) *error = name + ": no such member of the control";
    return hr;
  }
  EXCEPINFO excep{};
  VARIANT tmp;
  VariantInit(&tmp);
  // A result the caller does not want goes to `tmp` and is freed there. Otherwise `tmp` stays
  // empty and clearing it does nothing.
  hr = DispatchCall(disp, id, flags, args, result ? result : &tmp, &excep);
  VariantClear(&tmp);
  if (FAILED(hr) && error) {
    *error = name + " failed (" + HresultHex(hr) + ")";
    if (excep.bstrDescription) *error += ": " + BstrToUtf8(excep.bstrDescription);
  }
  // The caller of Invoke owns these strings. They start as null, which SysFreeString accepts, so
  // no test is needed.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  return hr;
}

}  // namespace

HRESULT ControlContainer::Call(const std::string& name, const std::vector<CVariant>& args, CVariant* result,
                               std::string* error) {
  return Invoke(dispatch_, name, DISPATCH_METHOD, args, result, error);
}

HRESULT ControlContainer::Get(const std::string& name, CVariant* value, std::string* error) {
  return Invoke(dispatch_, name, DISPATCH_PROPERTYGET, {}, value, error);
}

HRESULT ControlContainer::Put(const std::string& name, const CVariant& value, std::string* error) {
  return Invoke(dispatch_, name, DISPATCH_PROPERTYPUT, {value}, nullptr, error);
}

void ControlContainer::Drain() {
  // A stop condition that never holds, so the queue is emptied unless a WM_QUIT comes.
  DispatchWaiting([] { return false; });
}

void ControlContainer::DispatchWaiting(const std::function<bool()>& stop) {
  MSG msg;
  // `stop` is tested before a message is removed, so once it holds the remaining messages stay
  // queued for the next call. After a WM_QUIT `quit_` stays set, and later calls dispatch nothing.
  while (!quit_ && !stop() && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit_ = true;
      break;
    }
    // True means the message has been consumed and must not be dispatched again.
    if (!AfxPreTranslateMessage(&msg)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
}

void ControlContainer::WatchInput(std::function<void()> onLine, std::function<void()> onEnd) {
  onLine_ = std::move(onLine);
  onEnd_ = std::move(onEnd);
  // Each watch starts afresh: standard input is polled again even if it ended before, and an
  // unfinished line from an earlier watch is dropped.
  inputEnded_ = false;
  inputBuffer_.clear();
}

void ControlContainer::StopWatchingInput() {
  onLine_ = nullptr;
  onEnd_ = nullptr;
}

// Each round dispatches messages, tests the ways out, runs a due tick, and then sleeps in poll
// until a message, an interrupt, input or the nearest time limit. All callbacks run on the calling
// thread.
bool ControlContainer::Wait(const std::function<bool()>& done, unsigned timeoutMs, const std::function<void()>& tick,
                            unsigned tickMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto nextTick = Clock::now() + std::chrono::milliseconds(tickMs);
  for (;;) {
    DispatchWaiting(done);
    // Tested before the quit flag and the deadline, so a condition met at the last moment still
    // counts. With a timeout of 0 the waiting messages are still handled once.
    if (done()) return true;
    if (quit_) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (tick && now >= nextTick) {
      tick();
      // Counted from this round, so late ticks are not made up: with 200 ms, a tick due at 200 but
      // run at 350 is followed by one at 550. `tickMs` must be above 0, or the loop would never
      // reach poll.
      nextTick = now + std::chrono::milliseconds(tickMs);
      continue;
    }
    auto until = deadline;
    if (tick && nextTick < until) until = nextTick;
    // Rounded up: with 0.4 ms left, a wait of 0 would make the loop spin until the time came.
    long waitMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    const int timerMs = GetQueueTimeout();
    // A timer of the message queue may fall due before the deadline or the next tick; a negative
    // value sets no limit.
    if (timerMs >= 0 && timerMs < waitMs) waitMs = timerMs;
    pollfd fds[3] = {
        {GetQueueWakeDescriptor(), POLLIN, 0}, {InterruptDescriptor(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Standard input is left out when nobody watches it or it has ended. At its end it stays
    // readable, and poll would return at once every time.
    const nfds_t n = onLine_ && !inputEnded_ ? 3 : 2;
    // A failed poll, such as one broken off by a signal, matches neither case below and simply
    // starts another round.
    const int ready = poll(fds, n, static_cast<int>(waitMs));
    if (ready > 0 && fds[1].revents) {
      // An interrupt stops what runs as Enter does, so that the control
      // still finishes its recording.
      char drain[16];
      // Emptied completely, or poll would report the same interrupt again. This relies on a
      // non-blocking descriptor, since the last read finds nothing.
      while (read(InterruptDescriptor(), drain, sizeof drain) > 0) {
      }
      if (onLine_) onLine_();
      continue;
    }
    if (ready > 0 && n == 3 && fds[2].revents) {
      char buf[256];
      const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Standard input has ended; an interrupt still stops as Enter would.
        auto onEnd = std::move(onEnd_);
        onEnd_ = nullptr;
        // Set before `onEnd` runs, so a WatchInput call made there can reset it. The callback was
        // moved out first and so runs once.
        inputEnded_ = true;
        if (onEnd) onEnd();
        continue;
      }
      inputBuffer_.append(buf, static_cast<size_t>(got));
      size_t nl;
      // One read may hold several lines: "a\nb\nc" calls back twice and keeps "c" until its
      // newline comes. `onLine_` is tested each time because a callback may stop the watch.
      while (onLine_ && (nl = inputBuffer_.find('\n')) != std::string::npos) {
        inputBuffer_.erase(0, nl + 1);
        // Called through a copy, since the callback may replace or clear `onLine_` while it runs.
        auto onLine = onLine_;
        onLine();
      }
    }
  }
}

bool ControlContainer::Capture(Surface& out) {
  // Pending paints come first, or the pixels would show an earlier state of the control.
  Drain();
  HWND w = Window();
  return w && GetWindowPixels(w, out);
}

bool ControlContainer::WritePng(const std::string& path, std::string& error) {
  Surface s;
  if (!Capture(s)) {
    error = "the control's window is gone";
    return false;
  }
  if (!WriteSurfacePng(s, path)) {
    error = path + ": cannot write the picture: " + std::strerror(errno);
    return false;
  }
  return true;
}
