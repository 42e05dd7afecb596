// Rapid start/stop cycles with the simulated device running on its own clock
// (fast), so blocks come back while the engine starts and stops.
#include <atomic>

#include "audio/sound_engine.h"
#include "tests/sound/sound_test_util.h"

namespace soundtest {
namespace {

class SoundStressTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim->SetPace(SimWaveDriver::Pace::kRealTime, 40.0);  // a block every ~0.6 ms
  }
  TempDir dir;
};

TEST_F(SoundStressTest, ThousandRecordings) {
  auto engine = std::make_unique<CountingEngine>();
  int withSound = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string path = dir.File("rec" + std::to_string(i) + ".wav");
    if (i % 2 == 0) {
      // Let the previous capture drain so this one starts, and let blocks flow.
      ASSERT_TRUE(Eventually([&] { return sim->OpenDevices(Direction::kCapture) == 0; }));
      engine->StartRecording(path.c_str());
      if (i % 10 == 0) Eventually([&] { return std::filesystem::file_size(path) > 46 + 4000; }, 2s);
    } else {
      engine->StartRecording(path.c_str());
    }
    engine->StopRecording();
    // Every recording is a valid file holding the first blocks its own capture recorded.
    std::vector<BYTE> samples = RecordingSamples(path);
    ASSERT_TRUE(CapturedInOrder(samples)) << path;
    if (!samples.empty()) ++withSound;
    std::filesystem::remove(path);
  }
  EXPECT_GT(withSound, 0);
  DestroyEngine(engine);
}

TEST_F(SoundStressTest, ThousandPlaybacks) {
  const std::string path = dir.File("play.wav");
  WriteWav(path, PatternBytes(8 * 2000));
  auto engine = std::make_unique<CountingEngine>();
  int started = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::size_t before = sim->PlayedBytes();
    const int ok = engine->StartPlayback(path.c_str());
    started += ok;
    if (ok && i % 10 == 0) Eventually([&] { return sim->PlayedBytes() > before; }, 2s);
    if (i % 3 != 0) engine->StopPlayback();  // else it may run to its end by itself
    if (i % 100 == 0) sim->ClearLogs();
  }
  engine->StopPlayback();
  EXPECT_GT(started, 0);
  EXPECT_LE(engine->ends, started);
  DestroyEngine(engine);
}

}  // namespace
}  // namespace soundtest
