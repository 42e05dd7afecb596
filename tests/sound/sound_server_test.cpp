// The engine on ALSA's "default" PCM routed to a real sound server: a
// PulseAudio with a null sink, started by the test fixture
// (scripts/sound-server.sh). What is played into the sink is heard on its
// monitor, which is the default source.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <thread>

#include "audio/sound_engine.h"
#include "platform/wave/alsa/alsa_driver.h"
#include "tests/sound/sound_test_util.h"

extern char** environ;

namespace soundtest {
namespace {

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Takes the server's address and the ALSA setup from the file the fixture
// wrote (scripts/sound-server.sh), before anything opens a device.
void UseServerEnvironment() {
  static const bool once = [] {
    const char* dir = std::getenv("KELPIX_SOUND_SERVER_DIR");
    return dir != nullptr && kelpixtest::LoadEnvFile(std::string(dir) + "/env");
  }();
  (void)once;
}

bool ServerUp() {
  UseServerEnvironment();
  pid_t pid = Spawn({"pactl", "info"});
  return pid > 0 && Wait(pid) == 0;
}

std::vector<float> ToFloat(const std::vector<BYTE>& pcm16) {
  std::vector<float> out(pcm16.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(static_cast<std::int16_t>(pcm16[2 * i] | (pcm16[2 * i + 1] << 8)));
  return out;
}

// Averages groups of `factor` samples.
std::vector<double> Decimate(const std::vector<float>& x, std::size_t factor) {
  std::vector<double> out(x.size() / factor);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double s = 0;
    for (std::size_t k = 0; k < factor; ++k) s += x[i * factor + k];
    out[i] = s / static_cast<double>(factor);
  }
  return out;
}

// Highest normalised correlation of `ref` with a stretch of `sig`, over all lags.
double BestCorrelation(const std::vector<double>& ref, const std::vector<double>& sig) {
  if (sig.size() < ref.size() || ref.empty()) return 0;
  double rr = 0;
  for (double v : ref) rr += v * v;
  double best = 0;
  double ss = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) ss += sig[i] * sig[i];
  for (std::size_t lag = 0; lag + ref.size() <= sig.size(); ++lag) {
    if (lag > 0) ss += sig[lag + ref.size() - 1] * sig[lag + ref.size() - 1] - sig[lag - 1] * sig[lag - 1];
    double rs = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) rs += ref[i] * sig[lag + i];
    if (ss > 0 && rr > 0) best = std::max(best, rs / std::sqrt(rr * ss));
  }
  return best;
}

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServerUp()) GTEST_SKIP() << "no sound server (run through ctest with the sound_server fixture)";
    kelpix::wave::SetWaveDriver(std::make_shared<kelpix::wave::AlsaWaveDriver>("default"));
    // A rising tone, 0.2 s of silence on each side: easy to find at any lag.
    tone = dir.File("tone.wav");
    std::string cmd =
        "sox -n -r 44000 -b 16 -c 1 '" + tone + "' synth 1.2 sine 200-800 vol 0.5 pad 0.2 0.2 2>/dev/null";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    CWavFile f(tone.c_str());
    ASSERT_TRUE(f.IsOpen());
    std::vector<BYTE> buf(200000);
    CSoundBuffer b(buf.data(), static_cast<std::int32_t>(buf.size()));
    ASSERT_TRUE(f.Read(&b));
    buf.resize(static_cast<std::size_t>(b.m_nLength));
    samples = ToFloat(buf);
  }
  void TearDown() override { kelpix::wave::SetWaveDriver(nullptr); }

  // The middle second of the tone, decimated.
  std::vector<double> Reference() const {
    std::vector<float> mid(samples.begin() + 8800 + 4400, samples.begin() + 8800 + 4400 + 33000);
    return Decimate(mid, 8);
  }

  TempDir dir;
  std::string tone;
  std::vector<float> samples;
};

TEST_F(SoundServerTest, RecordsWhatIsPlayedIntoTheSink) {
  const std::string rec = dir.File("recout.wav");
  {
    CSoundEngine engine;
    engine.StartRecording(rec.c_str());
    std::this_thread::sleep_for(200ms);  // capture runs before the sound starts
    pid_t play = Spawn({"paplay", tone});
    ASSERT_GT(play, 0);
    EXPECT_EQ(0, Wait(play));
    std::this_thread::sleep_for(300ms);
    engine.StopRecording();
  }
  std::vector<BYTE> bytes = RecordingSamples(rec);  // also checks 44000 Hz and the sizes
  // 1.6 s of sound and more; real time, so only a generous lower bound.
  ASSERT_GT(bytes.size(), 88000u * 3 / 2);
  EXPECT_GT(BestCorrelation(Reference(), Decimate(ToFloat(bytes), 8)), 0.8);
}

TEST_F(SoundServerTest, PlaybackReachesTheSinkMonitor) {
  const std::string raw = dir.File("monitor.raw");
  pid_t rec = Spawn(
      {"parecord", "--raw", "--device=kelpix_null.monitor", "--rate=44000", "--channels=1", "--format=s16le", raw});
  ASSERT_GT(rec, 0);
  std::this_thread::sleep_for(300ms);
  struct Ended : CSoundEngine {
    ~Ended() override { StopPlayback(); }
    void OnPlaybackEnd() override { ended = true; }
    std::atomic<bool> ended{false};
  };
  {
    Ended engine;
    ASSERT_EQ(1, engine.StartPlayback(tone.c_str()));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!engine.ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(engine.ended);
  }
  std::this_thread::sleep_for(300ms);
  kill(rec, SIGTERM);
  Wait(rec);
  std::vector<BYTE> heard = ReadBytes(raw);
  ASSERT_GT(heard.size(), 88000u);
  EXPECT_GT(BestCorrelation(Reference(), Decimate(ToFloat(heard), 8)), 0.8);
}

}  // namespace
}  // namespace soundtest
