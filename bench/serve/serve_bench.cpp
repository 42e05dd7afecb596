// One live pass of kelpix serve over a take being recorded: the new 150 ms
// and the second of context before them, read, resampled and tracked.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/serve/serve_live.h"

namespace {

// A 44 kHz 16-bit mono take of `seconds` of a voice-like tone, sizes 0 as
// while it is recorded.
std::string WriteTake(double seconds) {
  char name[] = "/tmp/kelpix-serve-bench-XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  std::ofstream out(name, std::ios::binary);
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                    ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0xe0, 0xab, 0,   0,   0xc0, 0x57,
                                    1,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  for (long t = 0; t < static_cast<long>(seconds * 44000); ++t) {
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * (150 + 30 * std::sin(t / 20000.0)) * h * t / 44000.0) / h;
    const auto s = static_cast<std::int16_t>(std::lround(v * 6000));
    out.put(static_cast<char>(s & 0xff));
    out.put(static_cast<char>(s >> 8 & 0xff));
  }
  return name;
}

// A pass as it runs while recording: the context and the new samples,
// from a take that has them all (a fresh LiveTake tracks from the start).
void BM_LivePass(benchmark::State& state) {
  const std::string path = WriteTake(LiveTake::kContextSeconds + 0.15);
  for (auto _ : state) {
    LiveTake take(path);
    LiveTake::Update u;
    benchmark::DoNotOptimize(take.Pass(u));
    benchmark::DoNotOptimize(u.pitch.data());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_LivePass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
