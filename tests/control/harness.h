// What the control tests play: a container with a window, a client site and
// an event sink; a private temporary directory; a file server on 127.0.0.1;
// WAV files made by sox; the simulated sound device.
#pragma once
#include "tests/common/child_server.h"
#include "tests/common/env.h"
#include "tests/common/file.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/kelpix_ctrl.h"
#include "platform/wave/sim/sim_driver.h"

namespace ctltest {

// A fresh directory that is also $TMPDIR while it lives; removed afterwards.
// $TMPDIR for the test: the control puts its temporary files there.
struct TempDir : kelpixtest::TempDir {
  TempDir() : kelpixtest::TempDir("kelpix-control", true) {}
};

// file_server.py serving `dir`, plain or (with cert and key) over TLS.
class FileServer {
 public:
  FileServer(const std::string& dir, const std::string& log, const std::string& cert = {}, const std::string& key = {});
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  int port() const { return child_.port(); }
  // Request targets received so far, in order.
  std::vector<std::string> Requests() const;

 private:
  std::string log_;
  kelpixtest::ChildServer child_;
};

// Runs a shell command; true when it exits with status 0.
bool Shell(const std::string& command);
// A 16-bit mono 44,000 Hz WAV file of a voiced tone (sox).
void MakeToneWav(const std::string& path, double seconds, int hz);
using kelpixtest::ReadBytes;
void WriteText(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
using kelpixtest::ClearProxyEnvironment;
// Handles this thread's messages until pred holds (bounded); returns pred().
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 20000);
void PumpPending();

// One event as the sink received it.
struct Event {
  std::string name;         // "EndPlay", "EndRec", "ResultPitch"
  float result = 0;         // ResultPitch's argument
  bool duringCall = false;  // fired inside a container call
  bool operator==(const Event&) const = default;
};

// A container page holding one control: its own top-level window, a client
// site for a document URL (or none), an advised event sink. Every call goes
// through GetIDsOfNames and Invoke.
class Container {
 public:
  enum class Site { kNone, kNoMoniker, kUrl };
  // `url`: the document's URL (Site::kUrl).
  explicit Container(Site site = Site::kUrl, const std::string& url = "http://127.0.0.1/page.html",
                     bool activate = true, RECT rect = RECT{0, 0, 400, 200});
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // DoVerb(INPLACEACTIVATE) into the container's window at `rect`.
  HRESULT Activate(RECT rect = RECT{0, 0, 400, 200});
  // InPlaceDeactivate: the control's window goes.
  HRESULT Deactivate();

  // `description`: the automation exception's text when the call raised one.
  HRESULT Call(const std::string& method, std::vector<CVariant> args = {}, CVariant* result = nullptr,
               std::string* description = nullptr);
  CVariant CallForValue(const std::string& method, std::vector<CVariant> args = {});
  CVariant Get(const std::string& property);
  HRESULT Put(const std::string& property, const CVariant& value);
  DISPID IdOf(const std::string& name);

  template <class I>
  ComPtr<I> Query(REFIID iid) {
    ComPtr<I> p;
    unknown_->QueryInterface(iid, p.ReceiveVoid());
    return p;
  }

  CKelpixCtrl& ctrl() { return *ctrl_; }
  CVoiceView& view() { return ctrl_->m_wndView; }
  CWnd& window() { return window_; }
  HWND controlHwnd() const { return ctrl_->GetSafeHwnd(); }
  std::vector<Event>& events() { return *events_; }
  // Releases the container's reference (after deactivating and unadvising).
  void Release();

 private:
  CWnd window_;
  CKelpixCtrl* ctrl_ = nullptr;
  ComPtr<IUnknown> unknown_;
  ComPtr<IDispatch> dispatch_;
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
  std::shared_ptr<std::vector<Event>> events_;
  std::shared_ptr<bool> inCall_;
};

// Per-test setting: private TMPDIR, simulated sound device (manual pace,
// a voiced capture source), message boxes and dialogs recorded.
class ControlTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Moves the capture device on by `seconds` of sound and waits until the
  // engine has written it.
  void Capture(double seconds);

  std::unique_ptr<TempDir> tmp_;
  std::shared_ptr<kelpix::wave::SimWaveDriver> sim_;
  std::vector<MessageBoxRequest> boxes_;
  std::vector<DialogRequest> dialogs_;
};

}  // namespace ctltest
