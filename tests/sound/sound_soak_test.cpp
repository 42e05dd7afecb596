// Start/stop cycles of recording and playback on the simulated device
// running on its own clock: every take valid, resident memory flat.
// KELPIX_SOUND_SOAK_CYCLES sets the number of cycles (default 10,000).
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "audio/sound_engine.h"
#include "tests/sound/sound_test_util.h"

namespace soundtest {
namespace {

int Cycles() {
  const char* v = std::getenv("KELPIX_SOUND_SOAK_CYCLES");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 10000;
}

long ResidentKb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class SoundSoakTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim->SetPace(SimWaveDriver::Pace::kRealTime, 40.0);
  }
  TempDir dir;
};

TEST_F(SoundSoakTest, RecordAndPlayCycles) {
  const int cycles = Cycles();
  const std::string take = dir.File("take.wav"), played = dir.File("played.wav");
  WriteWav(played, PatternBytes(8 * 2000));
  auto engine = std::make_unique<CountingEngine>();
  long warm = 0;
  int withSound = 0;
  for (int i = 0; i < cycles; ++i) {
    // Record: now and then long enough for blocks to arrive.
    ASSERT_TRUE(Eventually([&] { return sim->OpenDevices(Direction::kCapture) == 0; })) << "cycle " << i;
    engine->StartRecording(take.c_str());
    if (i % 10 == 0) Eventually([&] { return std::filesystem::file_size(take) > 46 + 4000; }, 2s);
    engine->StopRecording();
    std::vector<BYTE> samples = RecordingSamples(take);
    ASSERT_TRUE(CapturedInOrder(samples)) << "cycle " << i;
    withSound += !samples.empty();

    // Play: stopped early, or run to its end (the next take needs the engine idle).
    const std::size_t before = sim->PlayedBytes();
    const int endsBefore = engine->ends;
    const int ok = engine->StartPlayback(played.c_str());
    ASSERT_EQ(1, ok) << "cycle " << i;
    if (i % 10 == 0) Eventually([&] { return sim->PlayedBytes() > before; }, 2s);
    if (i % 3 != 0)
      engine->StopPlayback();
    else
      ASSERT_TRUE(Eventually([&] { return engine->ends > endsBefore; })) << "cycle " << i;

    if (i % 100 == 99) sim->ClearLogs();
    if (i == cycles / 4) warm = ResidentKb();
  }
  engine->StopPlayback();
  DestroyEngine(engine);
  EXPECT_GT(withSound, 0);
  // Flat: what the last three quarters of the cycles added stays small.
  const long grown = ResidentKb() - warm;
  RecordProperty("resident_growth_kb", static_cast<int>(grown));
  EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " kB over " << cycles - cycles / 4 << " cycles";
}

}  // namespace
}  // namespace soundtest
