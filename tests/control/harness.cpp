/*
 * Gives the control tests their surroundings: a file server process, generated sound files, a
 * container that hosts the control, and a fixture that replaces the sound device and dialogs.
 * Container reaches the control's methods and properties through IDispatch, and the events coming
 * back land in a shared list, marked by a shared flag that tells whether a call was in progress.
 * The fixture's simulated device moves only when a test advances it, so recording runs in step
 * with the test. What is set up in order is undone in order, both in Container and in the fixture.
 */
#include "tests/control/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "control/kelpix_ids.h"
#include "platform/win/dialog.h"

extern char** environ;

namespace ctltest {

using kelpix::wave::Direction;
using kelpix::wave::SimWaveDriver;

// ---- Files and processes ------------------------------------------------------

namespace {
// `path`, emptied first: the request log exists before the first request.
const std::string& Emptied(const std::string& path) {
  WriteText(path, "");
  return path;
}
}  // namespace

// log_ is declared before child_, so the log is emptied before the server process starts and no
// request line can be lost to the truncation.
FileServer::FileServer(const std::string& dir, const std::string& log, const std::string& cert, const std::string& key)
    : log_(Emptied(log)),
      child_(
          [&] {
            std::string script = std::string(std::getenv("KELPIX_SOURCE_DIR")) + "/tests/control/file_server.py";
            std::vector<std::string> argv = {"python3", script, dir, log};
            // Only cert decides between plain and TLS; a key without a cert is ignored.
            if (!cert.empty()) argv.insert(argv.end(), {cert, key});
            return argv;
          }(),
          /*quiet: aborted transfers*/ true, SIGTERM) {}

// Reads the log afresh on each call, so a later call also sees requests logged since. A log that
// can't be opened gives an empty list.
std::vector<std::string> FileServer::Requests() const {
  std::ifstream in(log_);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

void MakeToneWav(const std::string& path, double seconds, int hz) {
  std::ostringstream cmd;
  // The pad adds 0.3 s of silence at each end: seconds = 1 gives a 1.6 s file, 70,400 samples. The
  // path stands in single quotes and so must not contain one.
  cmd << "sox -n -r 44000 -b 16 -c 1 -e signed-integer '" << path << "' synth " << seconds << " sine " << hz
      << " tremolo 4 40 pad 0.3 0.3";
  ASSERT_TRUE(Shell(cmd.str())) << cmd.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  return PumpMessagesUntil(pred, static_cast<DWORD>(timeoutMs));
}

void PumpPending() {
  PumpMessagesUntil([] { return false; }, 0);
}

// ---- Container ------------------------------------------------------------------

namespace {

// The handlers hold the list and the flag by shared pointer, so they stay valid for as long as the
// sink lives. The flag is read when an event arrives, not when the table is built.
DispatchTable SinkTable(std::shared_ptr<std::vector<Event>> events, std::shared_ptr<bool> inCall) {
  DispatchTable t;
  t.Method("EndPlay", 1, VT_EMPTY, {}, [=](const DispArgs&, CVariant&) { events->push_back({"EndPlay", 0, *inCall}); });
  t.Method("EndRec", 2, VT_EMPTY, {}, [=](const DispArgs&, CVariant&) { events->push_back({"EndRec", 0, *inCall}); });
  t.Method("ResultPitch", 3, VT_EMPTY, {VT_R4}, [=](const DispArgs& a, CVariant&) {
    events->push_back({"ResultPitch", a.Float(0), *inCall});
  });
  return t;
}

}  // namespace

Container::Container(Site site, const std::string& url, bool activate, RECT rect)
    : events_(std::make_shared<std::vector<Event>>()), inCall_(std::make_shared<bool>(false)) {
  if (!window_.Create(nullptr, "container", WS_VISIBLE, RECT{0, 0, 800, 600}, nullptr))
    throw std::runtime_error("no container window");
  ctrl_ = new CKelpixCtrl;  // the container's reference
  // Attach takes over the reference from new without adding one; ctrl_ is a plain pointer, good
  // only while unknown_ holds the object.
  unknown_ = ComPtr<IUnknown>::Attach(ctrl_->GetControllingUnknown());
  unknown_->QueryInterface(IID_IDispatch, dispatch_.ReceiveVoid());

  ComPtr<IOleObject> ole = Query<IOleObject>(IID_IOleObject);
  if (site != Site::kNone) {
    ComPtr<IOleClientSite> clientSite;
    CreateClientSite(site == Site::kUrl ? url.c_str() : nullptr, clientSite.Receive());
    ole->SetClientSite(clientSite.Get());
  }
  ComPtr<IPersistPropertyBag> persist = Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
  persist->InitNew();

  ComPtr<IConnectionPointContainer> cpc = Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
  cpc->FindConnectionPoint(IID__DKelpixEvents, point_.Receive());
  auto* sink = new CDispatchObject(SinkTable(events_, inCall_), IID__DKelpixEvents);
  point_->Advise(static_cast<IDispatch*>(sink), &cookie_);
  // The connection point took its own reference in Advise; giving up this one leaves the sink's
  // life to the connection.
  sink->Release();
  if (activate && FAILED(Activate(rect))) throw std::runtime_error("activation failed");
}

Container::~Container() { Release(); }

HRESULT Container::Activate(RECT rect) {
  ComPtr<IOleObject> ole = Query<IOleObject>(IID_IOleObject);
  return ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, window_.GetSafeHwnd(), &rect);
}

HRESULT Container::Deactivate() {
  ComPtr<IOleInPlaceObject> ip = Query<IOleInPlaceObject>(IID_IOleInPlaceObject);
  return ip->InPlaceDeactivate();
}

// A second call returns at once, so a test may release early and the destructor still runs.
// Deactivation comes while the parent window exists, and clearing the site drops the control's
// hold on it. events_ stays readable afterwards.
void Container::Release() {
  if (!unknown_) return;
  Deactivate();
  if (point_) point_->Unadvise(cookie_);
  point_.Reset();
  ComPtr<IOleObject> ole = Query<IOleObject>(IID_IOleObject);
  ole->SetClientSite(nullptr);
  // This local reference would otherwise outlast unknown_ and keep the control alive past
  // DestroyWindow.
  ole.Reset();
  dispatch_.Reset();
  unknown_.Reset();
  ctrl_ = nullptr;
  window_.DestroyWindow();
}

DISPID Container::IdOf(const std::string& name) {
  std::u16string wide = Utf8ToUtf16(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = DISPID_UNKNOWN;
  dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  return id;
}

// Events fired before the dispatch returns are marked duringCall; those delivered later by pumping
// messages are not. An unknown name returns early and leaves `description` untouched.
HRESULT Container::Call(const std::string& method, std::vector<CVariant> args, CVariant* result,
                        std::string* description) {
  DISPID id = IdOf(method);
  if (id == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
  CVariant ignored;
  EXCEPINFO excep{};
  *inCall_ = true;
  HRESULT hr = DispatchCall(dispatch_.Get(), id, DISPATCH_METHOD, args, result ? result : &ignored, &excep);
  *inCall_ = false;
  if (description) *description = excep.bstrDescription ? BstrToUtf8(excep.bstrDescription) : std::string();
  // The caller owns the exception's strings. The structure starts zeroed and SysFreeString accepts
  // null, so this also holds when nothing was raised.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  return hr;
}

CVariant Container::CallForValue(const std::string& method, std::vector<CVariant> args) {
  CVariant r;
  EXPECT_EQ(S_OK, Call(method, std::move(args), &r)) << method;
  return r;
}

CVariant Container::Get(const std::string& property) {
  CVariant r;
  EXPECT_EQ(S_OK, DispatchGet(dispatch_.Get(), IdOf(property), &r)) << property;
  return r;
}

HRESULT Container::Put(const std::string& property, const CVariant& value) {
  *inCall_ = true;
  HRESULT hr = DispatchPut(dispatch_.Get(), IdOf(property), value);
  *inCall_ = false;
  return hr;
}

// ---- Fixture ----------------------------------------------------------------------

void ControlTest::SetUp() {
  ClearProxyEnvironment();
  tmp_ = std::make_unique<TempDir>();
  sim_ = std::make_shared<SimWaveDriver>();
  // A voiced capture: 180 Hz with a slow swell, so recordings have pitch.
  sim_->SetCaptureSource([](std::uint64_t offset, BYTE* out, std::size_t n) {
    // Each byte is computed from its absolute offset, so the sound is the same however the reads
    // are split, even in mid-sample. The swell runs from 0.2 to 1.0, keeping peaks between 1800
    // and 9000, within 16 bits. Low byte first: 1000 (0x03E8) gives E8, then 03.
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t byte = offset + i;
      double t = static_cast<double>(byte / 2) / 44000.0;
      double v = 9000.0 * std::sin(2 * M_PI * 180.0 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t));
      auto s = static_cast<std::int16_t>(v);
      out[i] = static_cast<BYTE>(byte % 2 == 0 ? (s & 0xFF) : ((s >> 8) & 0xFF));
    }
  });
  kelpix::wave::SetWaveDriver(sim_);
  SetMessageBoxHandler([this](const MessageBoxRequest& r) {
    boxes_.push_back(r);
    return IDOK;
  });
  SetDialogHandler([this](const DialogRequest& r) -> INT_PTR {
    dialogs_.push_back(r);
    return IDOK;
  });
}

void ControlTest::TearDown() {
  // The handlers capture this fixture and must go before it does.
  SetDialogHandler({});
  SetMessageBoxHandler({});
  kelpix::wave::SetWaveDriver(nullptr);
  sim_.reset();
  tmp_.reset();
}

void ControlTest::Capture(double seconds) {
  const std::size_t blockBytes = 2000;
  // One second is 88,000 bytes, or 44 blocks; a partial block is dropped, so 0.03 s (1.32 blocks)
  // moves one.
  auto blocks = static_cast<std::size_t>(seconds * 44000 * 2 / blockBytes);
  for (std::size_t i = 0; i < blocks; ++i) {
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Queued(Direction::kCapture) == 3; }, std::chrono::seconds(20)));
    ASSERT_TRUE(sim_->Advance(Direction::kCapture, blockBytes));
  }
  // The loop waits only before each advance, so the last block needs its own wait.
  ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Queued(Direction::kCapture) == 3; }, std::chrono::seconds(20)));
}

}  // namespace ctltest
