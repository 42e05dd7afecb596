// track_f0 over 10 s and 43.6 s of a speech-like signal recorded at 44,000
// samples per second. Reports time per call and per frame, and the peak
// resident size after the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <vector>

#include "pitch/track_f0.h"
#include "tests/pitch/signals.h"

namespace {

void BM_TrackF0(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<short> samples = pitch_test::speechlike(n, 44000.0, 11);
  std::vector<float> contour(19200);
  // track_f0 prints "done" for every signal; keep it out of the report.
  std::FILE* saved = stdout;
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink) stdout = sink;
  int frames = 0;
  for (auto _ : state) {
    frames = track_f0(samples.data(), n, contour.data());
    benchmark::DoNotOptimize(contour.data());
    benchmark::ClobberMemory();
  }
  stdout = saved;
  if (sink) std::fclose(sink);
  state.counters["frames"] = frames;
  state.counters["per_frame"] = benchmark::Counter(static_cast<double>(frames) * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_kB"] = static_cast<double>(ru.ru_maxrss);
}

BENCHMARK(BM_TrackF0)->Arg(440000)->Arg(1920000)->Unit(benchmark::kMillisecond);

// The same on a tracker that splits a track over two threads (run it on two
// cores: taskset -c A,B); real time, as the helper's work is on its thread.
void BM_TrackF0TwoThreads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<short> samples = pitch_test::speechlike(n, 44000.0, 11);
  std::vector<float> contour(19200);
  f0_tracker tracker;
  tracker.set_done_stream(nullptr);
  tracker.set_threads(2);
  int frames = 0;
  for (auto _ : state) {
    frames = tracker.track(samples.data(), n, contour.data());
    benchmark::DoNotOptimize(contour.data());
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = frames;
}

BENCHMARK(BM_TrackF0TwoThreads)->Arg(440000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
