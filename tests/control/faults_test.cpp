// Downloads that go wrong, through the control as a page drives it: every
// fault of a server on 127.0.0.1 (fault_server.py) reaches the page as an
// error within a bounded time, and leaves the earlier good download intact.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/inet/inet.h"
#include "tests/common/certificates.h"
#include "tests/common/env.h"
#include "tests/control/harness.h"
#include "view/voice_view.h"

namespace ctltest {
namespace {

// A plain and a TLS fault server over a directory holding good.wav.
class Faults : public ControlTest {
 protected:
  static void SetUpTestSuite() {
    ClearProxyEnvironment();
    dir_ = new kelpixtest::TempDir("kelpix-faults");
    const std::string d = dir_->path();
    MakeToneWav(dir_->File("good.wav"), 0.5, 180);
    MakeToneWav(dir_->File("other.wav"), 0.4, 230);
    ASSERT_TRUE(kelpixtest::MakeTestCertificates(d));
    const std::string script = std::string(std::getenv("KELPIX_SOURCE_DIR")) + "/tests/control/fault_server.py";
    plain_ = new kelpixtest::ChildServer({"python3", script, d}, true);
    tls_ = new kelpixtest::ChildServer({"python3", script, d, d + "/server.pem", d + "/server.key"}, true);
    // Short bounds, so that stalls and trickles end quickly.
    InternetSetTimeouts(5000, 400, 1500);
  }
  static void TearDownTestSuite() {
    InternetSetTimeouts(30000, 20000, 300000);
    delete tls_;
    delete plain_;
    delete dir_;
  }
  void SetUp() override {
    ControlTest::SetUp();
    authority_.emplace("CURL_CA_BUNDLE", dir_->File("ca.pem"));
  }
  void TearDown() override {
    authority_.reset();
    ControlTest::TearDown();
  }
  static std::string Url(const std::string& path, bool secure = false) {
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string((secure ? tls_ : plain_)->port()) +
           path;
  }
  // Names in the temporary directory beside the control's own files.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_->path())) {
      const std::string name = e.path().filename().string();
      if (name != "webout.wav" && name != "webout2.wav") out.push_back(name);
    }
    return out;
  }

  static kelpixtest::TempDir* dir_;
  static kelpixtest::ChildServer* plain_;
  static kelpixtest::ChildServer* tls_;
  std::optional<kelpixtest::ScopedEnv> authority_;
};
kelpixtest::TempDir* Faults::dir_ = nullptr;
kelpixtest::ChildServer* Faults::plain_ = nullptr;
kelpixtest::ChildServer* Faults::tls_ = nullptr;

struct Fault {
  const char* name;
  std::string url;
  const char* says;  // part of the error the page gets
  // Idle and overall bounds of its downloads: short, so that stalls and
  // trickles end quickly; a large body gets room to arrive on a slow machine.
  DWORD idleMs = 400, totalMs = 1500;
};

TEST_F(Faults, EveryFaultIsAnErrorAndKeepsTheEarlierFile) {
  const std::string plainPort = std::to_string(plain_->port());
  const Fault faults[] = {
      {"404", Url("/404"), "status 404"},
      {"401", Url("/401"), "status 401 (it asks for a login)"},
      {"407", Url("/407"), "status 407 (it asks for a login)"},
      {"500", Url("/500"), "status 500"},
      {"redirect loop", Url("/loop"), "a redirect cannot be followed"},
      {"redirect to file://", Url("/tofile"), "a redirect cannot be followed"},
      {"https to http", Url("/tohttp?" + plainPort, true), "a redirect cannot be followed"},
      {"cut body", Url("/cut"), "the connection broke before the whole file arrived"},
      {"chunked cut", Url("/chunkedcut"), "the connection broke before the whole file arrived"},
      {"stall", Url("/stall"), "timed out"},
      {"trickle", Url("/trickle"), "timed out"},
      {"oversized body", Url("/huge"), "too large", 3000, 9000},
      {"HTML body", Url("/html"), "the server sent a file that is not a WAV file"},
      {"empty body", Url("/empty"), "the server sent an empty answer, not a WAV file"},
  };
  const std::string web = tmp_->TempFile("webout.wav");
  const std::string web2 = tmp_->TempFile("webout2.wav");
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    InternetSetTimeouts(5000, f.idleMs, f.totalMs);
    Container c;
    // The earlier good downloads, one of each file.
    ASSERT_EQ(S_OK, c.Call("LoadWavFile", {CVariant::String(Url("/files/good.wav"))}));
    ASSERT_EQ(S_OK, c.Call("DoCompareWave", {CVariant::String(Url("/files/other.wav"))}));
    const std::vector<unsigned char> good = ReadBytes(web), other = ReadBytes(web2);
    ASSERT_EQ(good, ReadBytes(dir_->File("good.wav")));
    const int shown = c.view().m_nSamples;
    c.events().clear();

    // LoadWavFile: an automation error that says what went wrong; nothing
    // is loaded, and a following DoPlayWav is an error too (no EndPlay
    // would ever come).
    const auto start = std::chrono::steady_clock::now();
    std::string description;
    EXPECT_EQ(DISP_E_EXCEPTION, c.Call("LoadWavFile", {CVariant::String(f.url)}, nullptr, &description));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(description.rfind(f.url + " could not be downloaded: ", 0), 0u) << description;
    EXPECT_NE(description.find(f.says), std::string::npos) << description;
    EXPECT_EQ(c.view().m_strCurFile, f.url);
    EXPECT_EQ(c.view().m_nSamples, shown);
    EXPECT_EQ(ReadBytes(web), good);
    EXPECT_EQ(DISP_E_EXCEPTION, c.Call("DoPlayWav", {}, nullptr, &description));
    EXPECT_EQ(description, f.url + " was not downloaded: there is nothing to play");
    EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_IDLE);

    // DoRecWavWithComp: ResultPitch(-1) inside the call, no take.
    EXPECT_EQ(S_OK, c.Call("DoRecWavWithComp", {CVariant::String(f.url)}));
    EXPECT_EQ(c.events(), std::vector<Event>{(Event{"ResultPitch", -1.0f, true})});
    EXPECT_EQ(c.view().m_nState, CVoiceView::STATE_IDLE);
    EXPECT_EQ(c.view().m_strCompFile, "");
    EXPECT_EQ(ReadBytes(web2), other);
    EXPECT_EQ(Strays(), std::vector<std::string>{});
  }
  EXPECT_EQ(sim_->Opens(kelpix::wave::Direction::kCapture), 0);
  EXPECT_EQ(sim_->Opens(kelpix::wave::Direction::kPlayback), 0);
}

}  // namespace
}  // namespace ctltest
