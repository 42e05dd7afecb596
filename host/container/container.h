// A container for the control: registration of its module, creation from
// its ProgID through the registry (never by linking its code), a client
// site whose document moniker is a page URL, a top-level window holding the
// control's window, an event sink, and handlers that show message boxes and
// dialogs on standard error.
//
// Everything here belongs to the thread that creates the container: the
// control is apartment-threaded, so that thread makes every call to it and
// pumps its messages (Wait).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/gdi/gdi.h"

struct IOleObject;
struct IOleInPlaceObject;
struct IOleClientSite;
struct IConnectionPoint;

inline constexpr const char* KELPIX_PROGID = "KELPIX.KelpixCtrl.1";

// ---- The module and its registration ------------------------------------

// Where the module is looked for when no path is given, in order: next to
// the executable, the build tree's module (when this program was built with
// one), the installed path.
std::vector<std::string> ModuleCandidates();
// The first candidate that exists, or empty.
std::string FindModule();

// Loads the module and calls its DllRegisterServer / DllUnregisterServer.
// On failure `error` says why (the module does not load, lacks the export,
// or the export failed with its code).
HRESULT RegisterModule(const std::string& modulePath, std::string& error);
HRESULT UnregisterModule(const std::string& modulePath, std::string& error);

// Why the registry file cannot be written, as "cannot write the registry
// file PATH: reason" (or read, for one that exists unreadable); empty when
// nothing stands in the way.
std::string RegistryWriteProblem();

// The module file registered for the ProgID, if it is registered.
std::optional<std::string> RegisteredModule(const char* progId = KELPIX_PROGID);

// Makes sure the ProgID names a module file that exists. `modulePath`
// empty: keeps a working registration, or registers FindModule(). Given:
// registers that module unless the registry already names it. `registered`
// tells whether this call registered. False with `error` set on failure.
bool EnsureRegistered(const std::string& modulePath, std::string& error, bool* registered = nullptr);

// ---- Page URLs and file names --------------------------------------------

// "file:///some/dir/" for a directory (percent-encoding what a URL must).
std::string FileUrlOfDirectory(const std::string& dir);
// The file:// URL of the working directory.
std::string DefaultPageUrl();
// Whether a name is an HTTP or HTTPS URL (the scheme in any case).
bool IsWebUrl(const std::string& name);

// ---- Message boxes and dialogs --------------------------------------------

// Message boxes go to standard error as "kelpix: CAPTION: TEXT" and are
// answered with their first button; a modal dialog is listed with its
// caption and texts and answered with OK.
void InstallConsoleHandlers();
// How many message boxes the control has shown.
int MessageBoxesShown();

// ---- The container -------------------------------------------------------

struct ContainerOptions {
  const char* progId = KELPIX_PROGID;
  // The document moniker's display name; empty: no moniker at all.
  std::string pageUrl;
  // Properties loaded through a property bag (as a page declares its
  // parameters); none: the control starts from its defaults (InitNew).
  std::vector<std::pair<std::string, std::string>> properties;
  int width = 330;
  int height = 109;
  std::string windowTitle = "Kelpix";
  // Every event the control fires, on the container's thread, by name
  // (from the control's type library), with its arguments in order.
  std::function<void(const std::string& name, const std::vector<CVariant>& args)> onEvent;
};

// Ctrl+C and SIGTERM: the first stops a running playback or recording as
// Enter does (see ControlContainer::WatchInput) and is remembered; a second
// ends the process.
void InstallInterruptHandler();
bool Interrupted();
// The signal that interrupted (SIGINT or SIGTERM), or 0.
int InterruptSignal();

class ControlContainer {
 public:
  // Creates the window and the control in it on the calling thread. Null,
  // with `error` set, when the control cannot be created.
  static std::unique_ptr<ControlContainer> Create(const ContainerOptions& options, std::string& error);
  // Closes the control (see Close) and destroys the window.
  ~ControlContainer();
  ControlContainer(const ControlContainer&) = delete;
  ControlContainer& operator=(const ControlContainer&) = delete;

  IDispatch* Dispatch() const { return dispatch_; }
  // The top-level window and the control's window inside it.
  HWND Window() const;
  HWND ControlWindow() const { return controlWnd_; }
  // Makes the window and the control width x height.
  void Resize(int width, int height);

  // Automation by name (GetIDsOfNames, then Invoke). A failure's text,
  // with the member's name, goes to `error` when given.
  HRESULT Call(const std::string& name, const std::vector<CVariant>& args = {}, CVariant* result = nullptr,
               std::string* error = nullptr);
  HRESULT Get(const std::string& name, CVariant* value, std::string* error = nullptr);
  HRESULT Put(const std::string& name, const CVariant& value, std::string* error = nullptr);

  // Handles this thread's messages until `done` holds (true), `timeoutMs`
  // passes or a WM_QUIT arrives (false; see QuitRequested). `tick` runs
  // every `tickMs` meanwhile; lines typed on standard input go to the
  // WatchInput callback.
  bool Wait(const std::function<bool()>& done, unsigned timeoutMs, const std::function<void()>& tick = {},
            unsigned tickMs = 200);
  // Handles every message that is waiting, paints included.
  void Drain();
  bool QuitRequested() const { return quit_; }

  // While set, each line read from standard input (during Wait) calls
  // `onLine`; at its end `onEnd` runs, if given, and watching stops.
  void WatchInput(std::function<void()> onLine, std::function<void()> onEnd = {});
  void StopWatchingInput();

  // What the window shows, after the pending paints.
  bool Capture(Surface& out);
  bool WritePng(const std::string& path, std::string& error);

  // Closes the control: its window goes (which may still fire events),
  // then the sink, the site and the control are released. Idempotent.
  void Close();

 private:
  // Dispatches the waiting messages until `stop` holds or a WM_QUIT comes.
  void DispatchWaiting(const std::function<bool()>& stop);
  ControlContainer() = default;
  class Frame;
  class Sink;

  std::unique_ptr<Frame> window_;
  IOleObject* ole_ = nullptr;
  IOleInPlaceObject* inplace_ = nullptr;
  IDispatch* dispatch_ = nullptr;
  IConnectionPoint* connPt_ = nullptr;
  DWORD cookie_ = 0;
  IOleClientSite* site_ = nullptr;
  HWND controlWnd_ = nullptr;
  bool quit_ = false;
  std::function<void()> onLine_, onEnd_;
  bool inputEnded_ = false;  // standard input reached its end while watched
  std::string inputBuffer_;
};
