#include "host/container/container.h"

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

namespace fs = std::filesystem;

namespace {

std::string HresultHex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Why `dir` (which may not exist yet) cannot hold a new file: empty when it can.
std::string DirectoryProblem(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return dir + ": " + std::strerror(errno);
    const fs::path parent = fs::path(dir).parent_path();
    if (parent.empty() || parent == fs::path(dir)) return dir + ": " + std::strerror(ENOENT);
    return DirectoryProblem(parent.string());
  }
  if (!S_ISDIR(st.st_mode)) return dir + ": " + std::strerror(ENOTDIR);
  if (access(dir.c_str(), W_OK | X_OK) != 0) return dir + ": " + std::strerror(errno);
  return {};
}

}  // namespace

std::string RegistryWriteProblem() {
  const std::string file = kelpix::reg::RegistryFile();
  const std::string prefix = "cannot write the registry file " + file + ": ";
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return prefix + "it is a directory";
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot read the registry file " + file + ": " + std::strerror(errno);
    close(fd);
  }
  const fs::path dir = fs::path(file).parent_path();
  std::string why = DirectoryProblem(dir.empty() ? "." : dir.string());
  if (!why.empty()) {
    // Name the directory only when it is not the file's own.
    const std::string own = (dir.empty() ? std::string(".") : dir.string()) + ": ";
    return prefix + (why.compare(0, own.size(), own) == 0 ? why.substr(own.size()) : why);
  }
  // The directory takes new files; the file is replaced through one beside it.
  std::string probe = file + ".tmp.XXXXXX";
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return prefix + std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return {};
}

namespace {

// Calls one registration export of a module.
HRESULT CallRegistrationExport(const std::string& modulePath, const char* exportName, std::string& error) {
  if (!FileExists(modulePath)) {
    error = "module " + modulePath + " not found";
    return CO_E_DLLNOTFOUND;
  }
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = "cannot load " + modulePath + ": " + (why ? why : "unknown error");
    return CO_E_DLLNOTFOUND;
  }
  auto fn = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle, exportName));
  HRESULT hr = CO_E_ERRORINDLL;
  if (!fn) {
    error = modulePath + " has no " + exportName;
  } else {
    hr = fn();
    // The usual cause of a failure is a registry file that cannot be written.
    if (FAILED(hr)) error = RegistryWriteProblem();
    if (FAILED(hr) && error.empty()) {
      const char* what = hr == SELFREG_E_TYPELIB ? " (type library)" : hr == SELFREG_E_CLASS ? " (classes)" : "";
      error = std::string(exportName) + " of " + modulePath + " failed with " + HresultHex(hr) + what +
              "; registry file " + kelpix::reg::RegistryFile();
    }
  }
  dlclose(handle);
  return hr;
}

// The key CLSID\{clsid} of a registered ProgID.
std::optional<std::string> ClassKey(const char* progId, CLSID* clsidOut = nullptr) {
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(progId, &clsid))) return std::nullopt;
  if (clsidOut) *clsidOut = clsid;
  return "CLSID\\" + GuidToString(clsid);
}

std::optional<std::string> ReadDefault(const std::string& relative) {
  kelpix::reg::Tree tree;
  if (kelpix::reg::Read(&tree) != ERROR_SUCCESS) return std::nullopt;
  return tree.GetValue(kelpix::reg::ClassesRoot(relative));
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// The event interface of a control class and its members' names, from the
// registered type library: the coclass's default source.
struct EventInterface {
  IID iid = IID_NULL;
  TypeInfoDesc desc;
};

bool FindEventInterface(const CLSID& clsid, EventInterface& out, std::string& error) {
  const std::string key = "CLSID\\" + GuidToString(clsid);
  auto lib = ReadDefault(key + "\\TypeLib");
  std::optional<GUID> libid = lib ? GuidFromString(*lib) : std::nullopt;
  if (!libid) {
    error = "the control's class names no type library";
    return false;
  }
  WORD major = 1, minor = 0;
  if (auto version = ReadDefault(key + "\\Version")) {
    unsigned ma = 0, mi = 0;
    if (std::sscanf(version->c_str(), "%u.%u", &ma, &mi) == 2) {
      major = static_cast<WORD>(ma);
      minor = static_cast<WORD>(mi);
    }
  }
  ComPtr<ITypeLib> tl;
  HRESULT hr = LoadRegTypeLib(*libid, major, minor, 0, tl.Receive());
  if (FAILED(hr)) {
    error = "the control's type library is not registered (" + HresultHex(hr) + ")";
    return false;
  }
  for (const TypeInfoDesc& t : tl->Describe().types) {
    if (t.kind != TKIND_COCLASS || !IsEqualGUID(t.guid, clsid)) continue;
    for (const TypeInfoDesc& e : tl->Describe().types) {
      if (e.kind == TKIND_DISPATCH && IsEqualGUID(e.guid, t.defaultSource)) {
        out.iid = e.guid;
        out.desc = e;
        return true;
      }
    }
  }
  error = "the control's type library describes no event interface for its class";
  return false;
}

}  // namespace

// ---- Module and registration ----------------------------------------------

std::vector<std::string> ModuleCandidates() {
  std::vector<std::string> out;
  const std::string exe = GetExecutablePath();
  if (!exe.empty()) out.push_back((fs::path(exe).parent_path() / "kelpix.so").string());
#ifdef KELPIX_RELATIVE_MODULE
  // An installed program: its module in <prefix>/lib/kelpix.
  if (!exe.empty()) out.push_back((fs::path(exe).parent_path() / KELPIX_RELATIVE_MODULE).lexically_normal().string());
#endif
#ifdef KELPIX_BUILD_MODULE
  out.push_back(KELPIX_BUILD_MODULE);
#endif
#ifdef KELPIX_INSTALLED_MODULE
  out.push_back(KELPIX_INSTALLED_MODULE);
#endif
  return out;
}

std::string FindModule() {
  for (const std::string& c : ModuleCandidates())
    if (FileExists(c)) return c;
  return {};
}

HRESULT RegisterModule(const std::string& modulePath, std::string& error) {
  return CallRegistrationExport(modulePath, "DllRegisterServer", error);
}

HRESULT UnregisterModule(const std::string& modulePath, std::string& error) {
  return CallRegistrationExport(modulePath, "DllUnregisterServer", error);
}

std::optional<std::string> RegisteredModule(const char* progId) {
  auto key = ClassKey(progId);
  if (!key) return std::nullopt;
  return ReadDefault(*key + "\\InprocServer32");
}

bool EnsureRegistered(const std::string& modulePath, std::string& error, bool* registered) {
  if (registered) *registered = false;
  const std::optional<std::string> current = RegisteredModule();
  std::string wanted = modulePath;
  if (wanted.empty()) {
    if (current && FileExists(*current)) return true;
    wanted = FindModule();
    if (wanted.empty()) {
      error = "the control module kelpix.so was not found (looked in:";
      for (const std::string& c : ModuleCandidates()) error += " " + c;
      error += "); name it with --module FILE";
      return false;
    }
  } else if (current && SameFile(*current, wanted)) {
    return true;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(wanted, ec);
  if (!ec) wanted = absolute.lexically_normal().string();
  if (FAILED(RegisterModule(wanted, error))) return false;
  if (!RegisteredModule()) {
    error = wanted + " registered, but " + KELPIX_PROGID + " still does not resolve";
    return false;
  }
  if (registered) *registered = true;
  return true;
}

// ---- Page URLs and file names ----------------------------------------------

std::string FileUrlOfDirectory(const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  std::string url = "file://";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

std::string DefaultPageUrl() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return FileUrlOfDirectory(ec ? "/" : cwd.string());
}

bool IsWebUrl(const std::string& name) {
  auto starts = [&](const char* scheme) {
    const size_t n = std::strlen(scheme);
    return name.size() >= n && strncasecmp(name.c_str(), scheme, n) == 0;
  };
  return starts("http://") || starts("https://");
}

// ---- Message boxes and dialogs ------------------------------------------------

namespace {

// A sound thread may show one too.
std::atomic<int> g_messageBoxes{0};

// What the control's WAV reader says of a file it cannot take, in a user's words.
std::string PlainMessage(const std::string& text) {
  static const char* const readerTexts[] = {"Error descending into file", "Error descending in wave file",
                                            "Error ascending in File", "error reading data chunk"};
  for (const char* t : readerTexts)
    if (text == t) return "the control cannot play the file: not a WAV file";
  return text;
}

}  // namespace

int MessageBoxesShown() { return g_messageBoxes; }

void InstallConsoleHandlers() {
  SetMessageBoxHandler([](const MessageBoxRequest& r) {
    ++g_messageBoxes;
    std::fflush(stdout);
    const std::string text = PlainMessage(r.text);
    // The default caption is the module's name, which would say "kelpix" twice.
    if (r.caption.empty() || strcasecmp(r.caption.c_str(), "kelpix") == 0)
      std::fprintf(stderr, "kelpix: %s\n", text.c_str());
    else
      std::fprintf(stderr, "kelpix: %s: %s\n", r.caption.c_str(), text.c_str());
    switch (r.type & 0xF) {
      case MB_YESNO:
        return IDYES;
      default:
        return IDOK;
    }
  });
  SetDialogHandler([](const DialogRequest& r) -> INT_PTR {
    std::fflush(stdout);
    std::fprintf(stderr, "kelpix: dialog \"%s\"\n", r.tmpl.caption.c_str());
    for (const DialogControl& c : r.tmpl.controls)
      if (!c.text.empty() && c.className != "ICON") std::fprintf(stderr, "kelpix:   %s\n", c.text.c_str());
    return IDOK;
  });
}

// ---- The container -------------------------------------------------------------

// The top-level window: it keeps the control's window the size of its
// client area.
class ControlContainer::Frame final : public CWnd {
 public:
  explicit Frame(ControlContainer* owner) : owner_(owner) {}
  void OnSize(UINT type, int cx, int cy) override {
    CWnd::OnSize(type, cx, cy);
    if (owner_->inplace_) {
      RECT r{0, 0, cx, cy};
      owner_->inplace_->SetObjectRects(&r, &r);
    }
  }
  // DoExitApp may ask this window to close: the window stays until the
  // container goes; the WM_QUIT that follows ends Wait.
  void OnClose() override {}

 private:
  ControlContainer* owner_;
};

// The event sink: a dispatch object answering the event interface, one
// method per event of the type library.
class ControlContainer::Sink {
 public:
  static IDispatch* Make(const EventInterface& events,
                         std::function<void(const std::string&, const std::vector<CVariant>&)> onEvent) {
    DispatchTable table;
    auto shared = std::make_shared<std::function<void(const std::string&, const std::vector<CVariant>&)>>(
        std::move(onEvent));
    for (const TypeMemberDesc& m : events.desc.members) {
      std::vector<VARTYPE> params;
      for (const TypeParamDesc& p : m.params) params.push_back(p.type);
      const std::string name = m.name;
      table.Method(name, m.memid, VT_EMPTY, params, [shared, name](const DispArgs& args, CVariant&) {
        if (!*shared) return;
        std::vector<CVariant> values;
        for (size_t i = 0; i < args.size(); ++i) values.emplace_back(args[i]);
        (*shared)(name, values);
      });
    }
    return new CDispatchObject(std::move(table), events.iid);
  }
};

std::unique_ptr<ControlContainer> ControlContainer::Create(const ContainerOptions& options, std::string& error) {
  std::unique_ptr<ControlContainer> c(new ControlContainer());
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(options.progId, &clsid);
  if (FAILED(hr)) {
    error = std::string(options.progId) + " is not registered (registry file " + kelpix::reg::RegistryFile() + ")";
    return nullptr;
  }
  EventInterface events;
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
    ComPtr<IDispatch> sink = ComPtr<IDispatch>::Attach(Sink::Make(events, options.onEvent));
    if (SUCCEEDED(hr)) hr = c->connPt_->Advise(sink.Get(), &c->cookie_);
    if (FAILED(hr)) {
      error = "cannot connect to the control's events (" + HresultHex(hr) + ")";
      return nullptr;
    }
  }

  c->window_ = std::make_unique<ControlContainer::Frame>(c.get());
  const RECT rect{0, 0, options.width, options.height};
  if (!c->window_->Create("KelpixContainer", options.windowTitle.c_str(), WS_OVERLAPPED, rect, nullptr)) {
    error = "cannot create the container's window";
    return nullptr;
  }
  hr = c->ole_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, c->site_, 0, c->window_->GetSafeHwnd(), &rect);
  if (SUCCEEDED(hr)) hr = c->inplace_->GetWindow(&c->controlWnd_);
  if (FAILED(hr) || !IsWindow(c->controlWnd_)) {
    error = "the control cannot make its window in the container (" + HresultHex(hr) + ")";
    return nullptr;
  }
  c->window_->ShowWindow(SW_SHOW);
  c->Drain();
  return c;
}

ControlContainer::~ControlContainer() {
  Close();
  if (window_) window_->DestroyWindow();
  window_.reset();
}

void ControlContainer::Close() {
  if (ole_) ole_->Close(OLECLOSE_NOSAVE);
  controlWnd_ = nullptr;
  if (connPt_) {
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
  if (window_) window_->MoveWindow(0, 0, width, height, TRUE);
}

namespace {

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
  hr = DispatchCall(disp, id, flags, args, result ? result : &tmp, &excep);
  VariantClear(&tmp);
  if (FAILED(hr) && error) {
    *error = name + " failed (" + HresultHex(hr) + ")";
    if (excep.bstrDescription) *error += ": " + BstrToUtf8(excep.bstrDescription);
  }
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

void ControlContainer::Drain() { DispatchWaiting([] { return false; }); }

void ControlContainer::DispatchWaiting(const std::function<bool()>& stop) {
  MSG msg;
  while (!quit_ && !stop() && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit_ = true;
      break;
    }
    if (!AfxPreTranslateMessage(&msg)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
}

void ControlContainer::WatchInput(std::function<void()> onLine, std::function<void()> onEnd) {
  onLine_ = std::move(onLine);
  onEnd_ = std::move(onEnd);
  inputEnded_ = false;
  inputBuffer_.clear();
}

void ControlContainer::StopWatchingInput() {
  onLine_ = nullptr;
  onEnd_ = nullptr;
}

namespace {
// Interrupts (Ctrl+C, SIGTERM) reach the waiting loop through a pipe.
int g_interruptPipe[2] = {-1, -1};
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int sig) {
  g_interrupted = sig;
  // A second interrupt ends the process at once.
  signal(sig, SIG_DFL);
  const char c = 1;
  if (g_interruptPipe[1] >= 0) (void)!write(g_interruptPipe[1], &c, 1);
}
}  // namespace

void InstallInterruptHandler() {
  if (g_interruptPipe[0] >= 0 || pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

int InterruptSignal() { return g_interrupted; }

bool ControlContainer::Wait(const std::function<bool()>& done, unsigned timeoutMs, const std::function<void()>& tick,
                            unsigned tickMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto nextTick = Clock::now() + std::chrono::milliseconds(tickMs);
  for (;;) {
    DispatchWaiting(done);
    if (done()) return true;
    if (quit_) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (tick && now >= nextTick) {
      tick();
      nextTick = now + std::chrono::milliseconds(tickMs);
      continue;
    }
    auto until = deadline;
    if (tick && nextTick < until) until = nextTick;
    long waitMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    const int timerMs = GetQueueTimeout();
    if (timerMs >= 0 && timerMs < waitMs) waitMs = timerMs;
    pollfd fds[3] = {{GetQueueWakeDescriptor(), POLLIN, 0}, {g_interruptPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t n = onLine_ && !inputEnded_ ? 3 : 2;
    const int ready = poll(fds, n, static_cast<int>(waitMs));
    if (ready > 0 && fds[1].revents) {
      // An interrupt stops what runs as Enter does, so that the control
      // still finishes its recording.
      char drain[16];
      while (read(g_interruptPipe[0], drain, sizeof drain) > 0) {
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
        inputEnded_ = true;
        if (onEnd) onEnd();
        continue;
      }
      inputBuffer_.append(buf, static_cast<size_t>(got));
      size_t nl;
      while (onLine_ && (nl = inputBuffer_.find('\n')) != std::string::npos) {
        inputBuffer_.erase(0, nl + 1);
        auto onLine = onLine_;
        onLine();
      }
    }
  }
}

bool ControlContainer::Capture(Surface& out) {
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
