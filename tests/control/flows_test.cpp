// The command flows as a page drives them: names resolved against the base
// URL and fetched from a real server on 127.0.0.1, recordings on the
// simulated sound device, events through the advised sink.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "control/kelpix_ids.h"
#include "control/kelpix_interface.h"
#include "tests/common/certificates.h"
#include "tests/common/env.h"
#include "tests/common/file_limit.h"
#include "tests/control/harness.h"
#include "view/voice_view.h"

namespace ctltest {
namespace {

using kelpix::wave::Direction;

const Event kNoFile{"ResultPitch", -1.0f, true};

// A served directory with two recordings, a plain server and a TLS server
// whose certificate a test authority signed.
class Flows : public ControlTest {
 protected:
  static void SetUpTestSuite() {
    ClearProxyEnvironment();
    served_ = new kelpixtest::TempDir("kelpix-control-served");
    MakeToneWav(Served("ref.wav"), 0.8, 160);
    MakeToneWav(Served("other.wav"), 0.6, 220);
    const std::string d = served_->path();
    ASSERT_TRUE(kelpixtest::MakeTestCertificates(d));
    http_ = new FileServer(d, d + "/http.log");
    https_ = new FileServer(d, d + "/https.log", d + "/server.pem", d + "/server.key");
  }
  static void TearDownTestSuite() {
    delete https_;
    delete http_;
    delete served_;
  }
  static std::string Served(const std::string& name) { return served_->File(name); }
  static std::string Url(const std::string& name, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(http_->port()) + "/" + name;
  }
  static size_t Requests() { return http_->Requests().size(); }

  static kelpixtest::TempDir* served_;
  static FileServer* http_;
  static FileServer* https_;
};
kelpixtest::TempDir* Flows::served_ = nullptr;
FileServer* Flows::http_ = nullptr;
FileServer* Flows::https_ = nullptr;

// ---- Name resolution --------------------------------------------------------------

TEST_F(Flows, LoadWavFileResolvesNamesWithAnEmptyBase) {
  struct Case {
    std::string name;
    bool fetched;      // a request reached the server
    std::string file;  // m_strCurFile afterwards
    bool loaded;
    HRESULT hr;  // a failed download is an automation error
  };
  const std::string web = tmp_->TempFile("webout.wav");
  const Case cases[] = {
      {Url("ref.wav"), true, web, true, S_OK},
      {"HtTp://127.0.0.1:" + std::to_string(http_->port()) + "/ref.wav", true, web, true, S_OK},
      {Served("ref.wav"), false, Served("ref.wav"), true, S_OK},
      {Url("missing.wav"), true, Url("missing.wav"), false, DISP_E_EXCEPTION},  // 404: the URL stays
      {"HTTP", false, "HTTP", false, DISP_E_EXCEPTION},                         // remote, but no URL
      {"http://", false, "http://", false, DISP_E_EXCEPTION},
      {"ftp://127.0.0.1/ref.wav", false, "ftp://127.0.0.1/ref.wav", false, S_OK},  // local path
  };
  for (const Case& k : cases) {
    Container c;
    std::filesystem::remove(web);
    size_t before = Requests();
    EXPECT_EQ(k.hr, c.Call("LoadWavFile", {CVariant::String(k.name)})) << k.name;
    EXPECT_EQ(Requests() > before, k.fetched) << k.name;
    EXPECT_EQ(c.view().m_strCurFile, k.file) << k.name;
    EXPECT_EQ(c.view().m_nSamples > 0, k.loaded) << k.name;
    if (k.file == web) {
      EXPECT_EQ(ReadBytes(web), ReadBytes(Served("ref.wav")));
    } else {
      EXPECT_FALSE(Exists(web));
    }
    EXPECT_TRUE(c.events().empty()) << k.name;
  }
}

// The test on "HTTP" looks at the concatenation: under a local base every
// name is a local path.
TEST_F(Flows, FilePageBaseMakesEveryNameLocal) {
  Container c(Container::Site::kUrl, "file:///var/www/page.html");
  const std::string base = CKelpixCtrl::GetModuleDirectory(TRUE) + "/";
  size_t before = Requests();
  c.Call("LoadWavFile", {CVariant::String(Url("ref.wav"))});
  EXPECT_EQ(c.view().m_strCurFile, base + Url("ref.wav"));
  EXPECT_EQ(Requests(), before);
  EXPECT_EQ(c.view().m_nSamples, 0);

  c.Call("DoRecWavWithComp", {CVariant::String("ref.wav")});
  EXPECT_EQ(c.view().m_strCompFile, base + "ref.wav");
  EXPECT_EQ(c.events(), std::vector<Event>{kNoFile});
}

// An HTTPS name goes over TLS to the URL's port (a plain request to the TLS
// server fails).
TEST_F(Flows, HttpsNamesAreFetchedOverTls) {
  const std::string port = std::to_string(https_->port());
  kelpixtest::ScopedEnv authority("CURL_CA_BUNDLE", Served("ca.pem"));
  Container c;
  c.Call("LoadWavFile", {CVariant::String("HTTPS://127.0.0.1:" + port + "/other.wav")});
  EXPECT_EQ(c.view().m_strCurFile, tmp_->TempFile("webout.wav"));
  EXPECT_EQ(ReadBytes(tmp_->TempFile("webout.wav")), ReadBytes(Served("other.wav")));

  c.Call("DoCompareWave", {CVariant::String("http://127.0.0.1:" + port + "/ref.wav")});
  EXPECT_EQ(c.view().m_strCompFile, "");
  EXPECT_EQ(c.events(), std::vector<Event>{kNoFile});
  EXPECT_EQ(https_->Requests(), std::vector<std::string>{"/other.wav"});
}

// Without a comparison file ResultPitch(-1) fires inside the call and
// nothing starts.
TEST_F(Flows, MissingComparisonFileAnswersMinusOne) {
  struct Case {
    const char* method;
    std::string name;
    std::string compFile;  // what m_strCompFile keeps
  };
  const Case cases[] = {
      {"DoRecWavWithComp", Url("missing.wav"), ""},
      {"DoRecWavWithComp", Served("missing.wav"), Served("missing.wav")},
      {"DoRecWavWithComp", "HTTP", ""},
      {"DoCompareWave", Url("missing.wav"), ""},
      {"DoCompareWave", Served("missing.wav"), Served("missing.wav")},
  };
  for (const Case& k : cases) {
    Container c;
    c.Call("LoadWavFile", {CVariant::String(Served("other.wav"))});
    const int shown = c.view().m_nSamples;
    EXPECT_EQ(S_OK, c.Call(k.method, {CVariant::String(k.name)}));
    EXPECT_EQ(c.events(), std::vector<Event>{kNoFile}) << k.method << " " << k.name;
    EXPECT_EQ(c.view().m_strCompFile, k.compFile);
    EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_IDLE);
    EXPECT_EQ(c.view().m_nSamples, shown);  // the display is left alone
    EXPECT_EQ(c.view().m_strCurFile, Served("other.wav"));
  }
  EXPECT_EQ(sim_->Opens(Direction::kCapture), 0);
}

// A download whose file cannot be written (here: past the file size limit)
// ends the call with an automation error; the comparison file is then none.
TEST_F(Flows, UnwritableDownloadIsAnAutomationError) {
  Container c;
  c.Call("DoRecWavWithComp", {CVariant::String(Served("ref.wav"))});
  ASSERT_EQ(c.view().m_strCompFile, Served("ref.wav"));
  c.events().clear();
  HRESULT hr;
  {
    kelpixtest::ScopedFileSizeLimit small(1000);
    hr = c.Call("DoCompareWave", {CVariant::String(Url("ref.wav"))});
  }
  EXPECT_EQ(DISP_E_EXCEPTION, hr);
  EXPECT_EQ(c.view().m_strCompFile, "");
  EXPECT_FALSE(Exists(tmp_->TempFile("webout2.wav")));
  EXPECT_TRUE(c.events().empty());
  EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_RECORDING);  // the recording goes on
  c.Call("DoStopRec");
  EXPECT_EQ(c.events(), std::vector<Event>{(Event{"EndRec", 0, true})});
}

// ---- Recording and comparison -----------------------------------------------------

TEST_F(Flows, RecordingAgainstADownloadedFile) {
  Container c;
  c.Call("DoRecWavWithComp", {CVariant::String(Url("ref.wav"))});
  EXPECT_EQ(c.view().m_strCompFile, tmp_->TempFile("webout2.wav"));
  EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_RECORDING);
  EXPECT_TRUE(c.events().empty());
  Capture(1.0);
  c.Call("DoStopRec");
  ASSERT_EQ(c.events().size(), 2u);
  EXPECT_EQ(c.events()[0], (Event{"EndRec", 0, true}));
  EXPECT_EQ(c.events()[1].name, "ResultPitch");
  EXPECT_GT(c.events()[1].result, 0.0f);
  EXPECT_EQ(c.view().m_strCurFile, tmp_->TempFile("recout.wav"));
  EXPECT_EQ(ReadBytes(tmp_->TempFile("recout.wav")).size(), 46u + 88000u);

  // Comparing again scores the same recording against the same file.
  c.events().clear();
  c.Call("DoCompareWave", {CVariant::String(Url("ref.wav"))});
  ASSERT_EQ(c.events().size(), 1u);
  EXPECT_EQ(c.events()[0].name, "ResultPitch");
  EXPECT_TRUE(c.events()[0].duringCall);
  EXPECT_EQ(c.view().m_strCurFile, tmp_->TempFile("recout.wav"));
}

TEST_F(Flows, StopWavAndStopRecAreOneOperation) {
  for (const char* stop : {"DoStopWav", "DoStopRec"}) {
    Container c;
    c.Call("DoRecWav");
    Capture(0.3);
    c.Call(stop);
    EXPECT_EQ(c.events(), std::vector<Event>{(Event{"EndRec", 0, true})}) << stop;
    EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_IDLE);
    EXPECT_GT(c.view().m_nSamples, 0);
    c.Call(stop);  // idle: nothing
    EXPECT_EQ(c.events().size(), 1u);
  }
}

// Naming another comparison file during a recording replaces it; the
// recording is scored against whatever the name holds when it ends, and a
// file gone by then scores 0 without harming the recording.
TEST_F(Flows, ComparisonFileReplacedDuringARecording) {
  for (bool vanish : {false, true}) {
    Container c;
    const std::string second = tmp_->File("second.wav");
    std::filesystem::copy_file(Served("other.wav"), second, std::filesystem::copy_options::overwrite_existing);
    c.Call("DoRecWavWithComp", {CVariant::String(Served("ref.wav"))});
    Capture(0.5);
    c.Call("DoRecWavWithComp", {CVariant::String(second)});
    EXPECT_EQ(c.view().m_strCompFile, second);
    EXPECT_EQ(sim_->Opens(Direction::kCapture), vanish ? 2 : 1);  // no second recording
    EXPECT_TRUE(c.events().empty());
    Capture(0.5);
    if (vanish) std::filesystem::remove(second);
    c.Call("DoStopRec");
    ASSERT_EQ(c.events().size(), 2u);
    EXPECT_EQ(c.events()[0].name, "EndRec");
    EXPECT_EQ(c.events()[1].name, "ResultPitch");
    EXPECT_EQ(c.events()[1].result == 0.0f, vanish) << c.events()[1].result;
    EXPECT_EQ(ReadBytes(tmp_->TempFile("recout.wav")).size(), 46u + 88000u);
  }
}

TEST_F(Flows, RecordingEndsAfterRecTime) {
  Container c;
  EXPECT_EQ(S_OK, c.Put("recTime", CVariant::Long(0)));
  c.Call("DoRecWavWithComp", {CVariant::String(Served("ref.wav"))});
  ASSERT_TRUE(PumpUntil([&] { return c.events().size() >= 2; }));
  EXPECT_EQ(c.events()[0], (Event{"EndRec", 0, false}));
  EXPECT_EQ(c.events()[1].name, "ResultPitch");
  EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_IDLE);
}

TEST_F(Flows, LoadedDownloadPlaysToTheEnd) {
  Container c;
  c.Call("LoadWavFile", {CVariant::String(Url("other.wav"))});
  c.Call("DoPlayWav");
  EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_PLAYING);

  // Busy: a recording is refused, DoRecWav still empties the comparison file.
  c.Call("DoRecWavWithComp", {CVariant::String(Served("ref.wav"))});
  EXPECT_EQ(c.view().m_strCompFile, Served("ref.wav"));
  c.Call("DoRecWav");
  EXPECT_EQ(c.view().m_strCompFile, "");
  EXPECT_EQ(sim_->Opens(Direction::kCapture), 0);
  EXPECT_TRUE(c.events().empty());

  const std::vector<unsigned char> file = ReadBytes(Served("other.wav"));
  // Playback moves on only as the simulated device plays.
  for (int i = 0; i < 4000 && c.events().empty(); ++i) {
    sim_->Advance(Direction::kPlayback, 4000);
    PumpUntil([&] { return !c.events().empty(); }, 5);
  }
  EXPECT_EQ(c.events(), std::vector<Event>{(Event{"EndPlay", 0, false})});
  std::vector<BYTE> played = sim_->Written();  // queued on the device by the end
  ASSERT_GE(played.size(), file.size() - 44);
  EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), played.begin()));
}

// Destroying the control during a recording finishes it (EndRec, then
// ResultPitch) while the sink is still connected; the recording is kept.
TEST_F(Flows, DestroyedWhileRecording) {
  Container c;
  c.Call("DoRecWavWithComp", {CVariant::String(Served("ref.wav"))});
  Capture(0.5);
  std::vector<Event>* log = &c.events();
  c.Release();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0], (Event{"EndRec", 0, false}));
  EXPECT_EQ((*log)[1].name, "ResultPitch");
  EXPECT_EQ(ReadBytes(tmp_->TempFile("recout.wav")).size(), 46u + 44000u);
}

// The last reference goes while a recording runs: the window goes first, so
// the sink still hears the end, and a sink that takes and drops references
// of the control meanwhile does not end it twice.
TEST_F(Flows, FinalReleaseWhileRecording) {
  CWnd page;
  ASSERT_TRUE(page.Create(nullptr, "page", WS_VISIBLE, RECT{0, 0, 400, 300}, nullptr));
  auto* ctrl = new CKelpixCtrl;
  IUnknown* unknown = ctrl->GetControllingUnknown();
  ComPtr<IOleObject> ole;
  unknown->QueryInterface(IID_IOleObject, ole.ReceiveVoid());
  RECT rect{0, 0, 300, 100};
  ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, page.GetSafeHwnd(), &rect));
  ole.Reset();

  ComPtr<IConnectionPointContainer> cpc;
  unknown->QueryInterface(IID_IConnectionPointContainer, cpc.ReceiveVoid());
  ComPtr<IConnectionPoint> point;
  cpc->FindConnectionPoint(IID__DKelpixEvents, point.Receive());
  IConnectionPoint* rawPoint = point.Get();  // lives as long as the control
  std::vector<std::string> heard;
  DispatchTable table;
  auto touch = [&](const char* name) {
    heard.push_back(name);
    ComPtr<IConnectionPointContainer> back;
    rawPoint->GetConnectionPointContainer(back.Receive());
  };
  table.Method("EndRec", 2, VT_EMPTY, {}, [&](const DispArgs&, CVariant&) { touch("EndRec"); });
  table.Method("ResultPitch", 3, VT_EMPTY, {VT_R4}, [&](const DispArgs&, CVariant&) { touch("ResultPitch"); });
  auto* sink = new CDispatchObject(std::move(table));
  DWORD cookie = 0;
  point->Advise(static_cast<IDispatch*>(sink), &cookie);
  sink->Release();
  point.Reset();
  cpc.Reset();

  ComPtr<IDispatch> disp;
  unknown->QueryInterface(IID_IDispatch, disp.ReceiveVoid());
  DispatchCall(disp.Get(), dispidDoRecWavWithComp, DISPATCH_METHOD, {CVariant::String(Served("ref.wav"))});
  disp.Reset();
  Capture(0.2);
  unknown->Release();  // the last reference
  EXPECT_EQ(heard, (std::vector<std::string>{"EndRec", "ResultPitch"}));
  EXPECT_EQ(ReadBytes(tmp_->TempFile("recout.wav")).size(), 46u + 16000u);
}

// ---- Other methods -----------------------------------------------------------------

TEST_F(Flows, GuardedMethodsDoNothingWithoutAWindow) {
  Container c(Container::Site::kUrl, "http://127.0.0.1/", false);
  size_t before = Requests();
  for (const char* m : {"LoadWavFile", "DoRecWavWithComp", "DoCompareWave"})
    EXPECT_EQ(S_OK, c.Call(m, {CVariant::String(Url("ref.wav"))}));
  for (const char* m : {"DoPlayWav", "DoStopWav", "DoRecWav", "DoStopRec"}) EXPECT_EQ(S_OK, c.Call(m));
  EXPECT_TRUE(c.events().empty());
  EXPECT_EQ(Requests(), before);
  EXPECT_EQ(c.view().m_strCurFile, "");
  EXPECT_EQ(c.view().m_strCompFile, "");
  EXPECT_EQ(sim_->Opens(Direction::kCapture), 0);
  EXPECT_EQ(BstrToUtf8(c.CallForValue("GetVersion").bstrVal), "Kelpix Ver 1.0");
}

TEST_F(Flows, DoExitAppClosesTheTitledWindow) {
  struct Case {
    std::string title;  // of the other application's window
    std::string asked;
    bool found;
  };
  const Case cases[] = {
      {"Other Application", "other APPLICATION", true},
      {"", "", true},
      {"Other Application", "Other", false},
      {"Other Application", std::string("Other Application\0x", 19), true},  // a C string ends at NUL
  };
  for (const Case& k : cases) {
    Container c;
    boxes_.clear();
    std::atomic<HWND> other{nullptr};
    std::atomic<bool> quit{false};
    std::thread app([&] {
      CWnd w;
      w.Create(nullptr, k.title.c_str(), WS_VISIBLE, RECT{0, 0, 10, 10}, nullptr);
      other = w.GetSafeHwnd();
      RunMessageLoop();
      quit = true;
    });
    while (!other) std::this_thread::yield();
    c.Call("DoExitApp", {CVariant::String(k.asked)});
    if (k.found) {
      app.join();
      EXPECT_TRUE(quit);
      EXPECT_FALSE(IsWindow(other)) << k.asked;
      EXPECT_TRUE(boxes_.empty());
    } else {
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0].text, "Not found window");
      EXPECT_EQ(boxes_[0].caption, c.ctrl().GetModuleState()->AppName());
      EXPECT_EQ(boxes_[0].owner, c.controlHwnd());
      EXPECT_EQ(boxes_[0].type, MB_OK);
      EXPECT_TRUE(IsWindow(other));
      const DWORD thread = GetWindowThreadId(other);
      PostMessage(other, WM_CLOSE, 0, 0);
      PostThreadMessage(thread, WM_QUIT, 0, 0);
      app.join();
    }
  }
}

TEST_F(Flows, AboutBoxIsModalWithoutOwner) {
  Container c;
  EXPECT_EQ(S_OK, c.Call("AboutBox"));
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].templateId, 1u);
  EXPECT_EQ(dialogs_[0].owner, nullptr);
  EXPECT_EQ(dialogs_[0].tmpl.caption, "About Kelpix Control");
}

TEST(FileExists, FollowsSearchPatternRules) {
  TempDir dir;
  WriteText(dir.File("ref.wav"), "x");
  WriteText(dir.File("a[1].wav"), "x");
  WriteText(dir.File(".hidden"), "x");
  std::filesystem::create_directory(dir.File("sub"));
  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {
      {"", false},
      {dir.File("ref.wav"), true},
      {dir.path() + "//ref.wav", true},
      {dir.File("missing.wav"), false},
      {dir.File("sub"), true},
      {dir.File("*.wav"), true},
      {dir.File("?ef.wav"), true},
      {dir.File("*.mp3"), false},
      {dir.File("*hidden"), true},
      {dir.File("a[1].wav"), true},
      {dir.File("a1.wav"), false},
      {dir.File("[r]ef.wav"), false},       // brackets are no pattern
      {dir.File("su*/../ref.wav"), false},  // wildcards only in the last name
      {dir.File("ref.wav\\"), false},
      {std::string(5000, 'a'), false},
  };
  for (const Case& k : cases) EXPECT_EQ(CKelpixCtrl::FileExists(k.path), k.exists) << k.path;
}

// Names a page may pass that name nothing usable: none disturbs the
// control, and the last recording stays as it was.
TEST_F(Flows, BadNamesFromAPage) {
  Container c;
  c.Call("DoRecWav");
  Capture(0.5);
  c.Call("DoStopRec");
  const std::vector<unsigned char> recording = ReadBytes(tmp_->TempFile("recout.wav"));
  ASSERT_EQ(recording.size(), 46u + 44000u);
  WriteText(tmp_->File("notes.txt"), "not a wave file");
  OLECHAR lone[] = {u'a', 0xD800, u'.', u'w', 0};
  CVariant surrogate;
  surrogate.vt = VT_BSTR;
  surrogate.bstrVal = SysAllocString(lone);

  struct Case {
    CVariant name;
    bool remote;  // LoadWavFile fails as a download
  };
  const Case cases[] = {
      {CVariant::String(std::string(100000, 'x')), false},
      {CVariant::String("http://127.0.0.1:" + std::to_string(http_->port()) + "/" + std::string(20000, 'y')), true},
      {CVariant::String(std::string("/no/such\0/etc/passwd", 20)), false},
      {CVariant::String("\xff\xfe\xc3(.wav"), false},
      {surrogate, false},
      {CVariant::String("http://[::1/x"), true},
      {CVariant::String("http://127.0.0.1:99999/x"), true},
      {CVariant::String(tmp_->File("*.wav")), false},
      {CVariant::String(tmp_->path()), false},
      {CVariant::String(tmp_->File("notes.txt")), false},
  };
  for (const Case& k : cases) {
    c.events().clear();
    const int shown = c.view().m_nSamples;
    EXPECT_EQ(k.remote ? DISP_E_EXCEPTION : S_OK, c.Call("LoadWavFile", {k.name}));
    EXPECT_EQ(c.view().m_nSamples, shown);
    EXPECT_EQ(S_OK, c.Call("DoCompareWave", {k.name}));
    // None names a wave file: none is compared, not even an existing
    // directory, text file or pattern.
    EXPECT_EQ(c.events(), std::vector<Event>{kNoFile});
    EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_IDLE);
    EXPECT_EQ(ReadBytes(tmp_->TempFile("recout.wav")), recording);
  }
  // The control still works.
  c.events().clear();
  c.Call("DoCompareWave", {CVariant::String(Served("ref.wav"))});
  ASSERT_EQ(c.events().size(), 1u);
  EXPECT_GE(c.events()[0].result, 0.0f);
}

}  // namespace
}  // namespace ctltest
