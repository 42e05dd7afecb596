// The fine search's sums alone: dot8_energy over a 120-sample window at
// 1 ... 8 neighbourhoods (the lags the tracker's frames have), in the
// passes the kernel splits them into. Reports time per call and per
// neighbourhood.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "pitch/kernels.h"

namespace {

void BM_FineSums(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  std::vector<double> x(449);  // a frame's span: floats widened, as the search has them
  for (size_t i = 0; i < x.size(); i++)
    x[i] = static_cast<float>(std::lrint(4000.0 * std::sin(0.21 * i) + 1500.0 * std::sin(1.3 * i)));
  const int offs[8] = {31, 97, 150, 201, 250, 290, 66, 180};
  double out[64], energy[8], ref;
  for (auto _ : state) {
    pitch_kernels::dot8_energy(x.data(), 120, offs, m, out, energy, &ref);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(energy);
    benchmark::DoNotOptimize(ref);
    benchmark::ClobberMemory();
  }
  state.counters["per_neighbourhood"] = benchmark::Counter(static_cast<double>(m) * state.iterations(),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FineSums)->DenseRange(1, 8);
