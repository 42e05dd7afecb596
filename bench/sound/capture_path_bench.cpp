// The capture callback path, which must finish well within the 45 ms that
// the device's other two blocks last: one 2000-byte block to the file, and a
// block's whole round trip device -> capture thread -> file -> device.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/sound_engine.h"
#include "platform/wave/sim/sim_driver.h"

namespace {

using kelpix::wave::Direction;
using kelpix::wave::SimWaveDriver;

std::string TempFile() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/kelpix-bench-recout.wav";
}

void BM_WriteCapturedBlock(benchmark::State& state) {
  auto sim = std::make_shared<SimWaveDriver>();
  kelpix::wave::SetWaveDriver(sim);
  const std::string path = TempFile();
  {
    CSoundEngine engine;
    engine.StartRecording(path.c_str());
    std::vector<BYTE> data(2000, 0x11);
    CSoundBuffer block(data.data(), 2000);
    for (auto _ : state) engine.WriteCaptured(&block);
    engine.StopRecording();
  }
  std::filesystem::remove(path);
  kelpix::wave::SetWaveDriver(nullptr);
  state.SetBytesProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_WriteCapturedBlock)->Unit(benchmark::kMicrosecond);

void BM_CaptureBlockRoundTrip(benchmark::State& state) {
  auto sim = std::make_shared<SimWaveDriver>();
  kelpix::wave::SetWaveDriver(sim);
  const std::string path = TempFile();
  {
    CSoundEngine engine;
    engine.StartRecording(path.c_str());
    sim->WaitFor([&] { return sim->Queued(Direction::kCapture) == 3; }, std::chrono::seconds(5));
    for (auto _ : state) {
      sim->Advance(Direction::kCapture, 2000);
      // Back at the device once the capture thread has written it.
      while (sim->Queued(Direction::kCapture) != 3) {
      }
    }
    engine.StopRecording();
  }
  std::filesystem::remove(path);
  kelpix::wave::SetWaveDriver(nullptr);
}
BENCHMARK(BM_CaptureBlockRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
