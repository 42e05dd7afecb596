// The stationarity windows alone: get_stationarity over 10 s of the
// speech-like signal, buffer by buffer as the tracker takes it (18 frames of
// 160 samples a buffer at 16 kHz). Reports time per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "pitch/pitch_state.h"
#include "pitch/sigproc.h"
#include "pitch/stationarity.h"
#include "tests/pitch/signals.h"

namespace {

void BM_Stationarity(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<short> samples = pitch_test::speechlike(n, 44000.0, 11);
  const std::vector<float> x(samples.begin(), samples.end());
  constexpr int kHop = 160, kFrames = 18, kValid = kHop * kFrames + 481;
  int frames = 0;
  for (auto _ : state) {
    pitch_state ps;
    alloc_window_stats(&ps, 2);
    frames = 0;
    for (int at = 0; at + kValid <= n; at += kHop * kFrames) {
      const stationarity_set* s = get_stationarity(&ps, x.data() + at, 16000.0, kValid, kFrames, kHop, at == 0);
      benchmark::DoNotOptimize(s->stat[kFrames - 1]);
      frames += kFrames;
    }
    release_stationarity_state(&ps);
    free_window_stats(&ps);
    release_frame_scratch(&ps);
  }
  state.counters["per_frame"] = benchmark::Counter(static_cast<double>(frames) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Stationarity)->Arg(440000)->Unit(benchmark::kMillisecond);

}  // namespace
