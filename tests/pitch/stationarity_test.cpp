#include "pitch/stationarity.h"
#include "pitch/pitch_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "pitch/kernels.h"
#include "pitch/kernels_testing.h"
#include "pitch/sigproc.h"
#include "tests/pitch/signals.h"

namespace {

constexpr double kRate = 16000.0;

class Stationarity : public ::testing::Test {
 protected:
  pitch_state ps;
  void SetUp() override { alloc_window_stats(&ps, 2); }
  void TearDown() override {
    release_stationarity_state(&ps);
    free_window_stats(&ps);
    release_frame_scratch(&ps);
  }
  // Measures of one buffer, copied out.
  struct measures {
    std::vector<float> stat, rms, ratio;
  };
  measures run(const std::vector<float>& x, int offset, int valid, int first) {
    int frames = (valid - 481) / 160;
    stationarity_set* s = get_stationarity(&ps, x.data() + offset, kRate, valid, frames, 160, first);
    return {{s->stat, s->stat + frames}, {s->rms, s->rms + frames}, {s->ratio, s->ratio + frames}};
  }
};

std::vector<float> noisy_tone(int n, double f) {
  std::vector<float> x(n);
  pitch_test::lcg noise(3);
  for (int i = 0; i < n; i++)
    x[i] = static_cast<float>(std::lrint(6000.0 * std::sin(2.0 * M_PI * f * i / kRate) + 300.0 * noise.next()));
  return x;
}

TEST_F(Stationarity, FirstBufferAndSteadySignal) {
  std::vector<float> x = noisy_tone(3361, 180.0);
  measures m = run(x, 0, 3361, 1);
  ASSERT_EQ(m.stat.size(), 18u);
  EXPECT_EQ(m.stat[0], 0.002f);
  EXPECT_EQ(m.rms[0], 0.0f);
  EXPECT_EQ(m.ratio[0], 1.0f);
  for (int j : {1, 2}) {
    EXPECT_EQ(m.stat[j], 0.02f);
    EXPECT_EQ(m.ratio[j], 1.0f);
    EXPECT_GT(m.rms[j], 1000.0f);
  }
  for (int j = 3; j < 18; j++) {
    EXPECT_NEAR(m.stat[j], 1.0, 0.1) << j;
    EXPECT_NEAR(m.ratio[j], 1.0, 0.05) << j;
  }
}

// Two consecutive buffers give exactly the measures of one long buffer.
TEST_F(Stationarity, HistoryHidesTheBufferBoundary) {
  std::vector<float> x = noisy_tone(2880 + 3361, 230.0);
  for (int i = 2600; i < 3300; i++)  // a change of spectrum around the boundary
    x[i] = static_cast<float>(std::lrint(4000.0 * std::sin(2.0 * M_PI * 1300.0 * i / kRate)));
  measures whole = run(x, 0, 2880 + 3361, 1);
  ASSERT_EQ(whole.stat.size(), 36u);

  measures first = run(x, 0, 3361, 1);
  measures second = run(x, 2880, 3361, 0);
  for (int j = 0; j < 18; j++) {
    EXPECT_EQ(first.stat[j], whole.stat[j]) << j;
    EXPECT_EQ(second.stat[j], whole.stat[18 + j]) << j;
    EXPECT_EQ(second.rms[j], whole.rms[18 + j]) << j;
    EXPECT_EQ(second.ratio[j], whole.ratio[18 + j]) << j;
  }
  // The spectral change shows as low stationarity.
  float lowest = 1.0f;
  for (float s : second.stat) lowest = std::min(lowest, s);
  EXPECT_LT(lowest, 0.3f);
}

// The buffer's windows are analysed together; each measure must equal what
// frame_similarity gives the same window in frame order, on both kernel sets.
TEST_F(Stationarity, BatchMatchesFrameByFrame) {
  std::vector<float> x = noisy_tone(2 * 2880 + 3361, 210.0);
  for (int i = 1200; i < 2100; i++)  // silence: windows without energy
    x[i] = 0.0f;
  for (int i = 4000; i < 4600; i++)
    x[i] = static_cast<float>(std::lrint(3000.0 * std::sin(2.0 * M_PI * 2100.0 * i / kRate)));
  for (bool wide : {false, true}) {
    pitch_kernels::select_kernels(wide);
    release_stationarity_state(&ps);
    alloc_window_stats(&ps, 2);
    std::vector<measures> got;
    got.push_back(run(x, 0, 3361, 1));
    got.push_back(run(x, 2880, 3361, 0));
    got.push_back(run(x, 5760, 2000, 0));  // a short last buffer

    alloc_window_stats(&ps, 2);
    for (int b = 0; b < 3; b++) {
      const measures& m = got[b];
      for (size_t j = 0; j < m.stat.size(); j++) {
        if (b == 0 && j == 0) continue;  // fixed values
        float rms, ratio;
        float st = frame_similarity(&ps, 18, 480, x.data() + 2880 * b + 160 * j - 80, &rms, &ratio, b == 0 && j < 3);
        EXPECT_EQ(m.stat[j], st) << wide << " buffer " << b << " frame " << j;
        EXPECT_EQ(m.rms[j], rms) << wide << " buffer " << b << " frame " << j;
        EXPECT_EQ(m.ratio[j], ratio) << wide << " buffer " << b << " frame " << j;
      }
    }
  }
  pitch_kernels::select_kernels(true);
}

// A state that analysed longer windows (another rate) before gives the
// measures of a fresh one: the widened weights it keeps follow the lengths.
TEST_F(Stationarity, StateReusedAfterAnotherRate) {
  std::vector<float> x = noisy_tone(6000, 190.0);
  measures fresh = run(x, 0, 3361, 1);
  get_stationarity(&ps, x.data(), 22050.0, 6000, 20, 160, 1);
  measures again = run(x, 0, 3361, 1);
  for (size_t j = 0; j < fresh.stat.size(); j++) {
    EXPECT_EQ(again.stat[j], fresh.stat[j]) << j;
    EXPECT_EQ(again.rms[j], fresh.rms[j]) << j;
    EXPECT_EQ(again.ratio[j], fresh.ratio[j]) << j;
  }
}

TEST_F(Stationarity, EnergyRatioAtSilenceBoundaries) {
  // Sound, then silence from sample 1500.
  std::vector<float> x = noisy_tone(3361, 200.0);
  for (int i = 1500; i < 3361; i++) x[i] = 0.0f;
  measures m = run(x, 0, 3361, 1);
  ASSERT_GT(m.rms[8], 0.0f);
  EXPECT_EQ(m.rms[10], 0.0f);
  EXPECT_EQ(m.ratio[10], static_cast<float>((0.0f + 0.001) / m.rms[8]));
  EXPECT_EQ(m.ratio[12], 1.0f);  // silence after silence

  // Silence, then sound from sample 2000.
  release_stationarity_state(&ps);
  alloc_window_stats(&ps, 2);
  std::vector<float> y = noisy_tone(3361, 200.0);
  for (int i = 0; i < 2000; i++) y[i] = 0.0f;
  m = run(y, 0, 3361, 1);
  EXPECT_EQ(m.ratio[10], 1.0f);
  EXPECT_GT(m.rms[11], 0.0f);
  EXPECT_EQ(m.ratio[11], 2.0f);
}

TEST_F(Stationarity, WindowStatsHistoryIsOldestFirst) {
  float r1[19] = {1.0f, 0.5f}, r2[19] = {1.0f, 0.25f}, r3[19] = {1.0f, 0.125f};
  push_window_stats(&ps, r1, 18, 0.1, 10.0);
  push_window_stats(&ps, r2, 18, 0.2, 20.0);
  push_window_stats(&ps, r3, 18, 0.3, 30.0);
  float r[19], residual, rms;
  oldest_window_stats(&ps, r, 18, &residual, &rms);
  EXPECT_EQ(r[1], 0.25f);
  EXPECT_EQ(residual, 0.2f);
  EXPECT_EQ(rms, 20.0f);
}

}  // namespace

// The stationarity's four-window kernels against the one-window routines
// they stand for, bit for bit, on both kernel sets.
class StationarityKernels : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!pitch_kernels::select_kernels(GetParam()) && GetParam()) GTEST_SKIP() << "no wider instruction set";
  }
  void TearDown() override { pitch_kernels::select_kernels(true); }
};

// Normalised autocorrelations of order p of four frames a group: decaying
// resonances of varied strength, and among them white frames and frames
// without energy (whose recursion divides by zero).
std::vector<float> lpc_rows(int groups, int p) {
  std::vector<float> r(static_cast<size_t>(groups) * 4 * (p + 1));
  pitch_test::lcg noise(7);
  for (int g = 0; g < groups; g++)
    for (int f = 0; f < 4; f++) {
      const int kind = (4 * g + f) % 9;
      const double rho = 0.5 + 0.49 * noise.next(), w = 0.3 + 0.2 * noise.next();
      for (int l = 0; l <= p; l++) {
        float v = l ? static_cast<float>(std::pow(rho, l) * std::cos(w * l) * 0.999 + 0.01 * noise.next()) : 1.0f;
        if (kind == 7) v = l ? 0.0f : 1.0f;
        if (kind == 8) v = 0.0f;
        r[(static_cast<size_t>(g) * (p + 1) + l) * 4 + f] = v;
      }
    }
  return r;
}

TEST_P(StationarityKernels, DurbinMatchesTheRecursionOfEachFrame) {
  const struct {
    int p, groups;
  } cases[] = {{1, 1}, {2, 3}, {3, 2}, {18, 5}, {18, 7}, {19, 6}, {18, 11}, {100, 2}};
  for (const auto& c : cases) {
    const int p = c.p, n = 4 * (p + 1);
    std::vector<float> r = lpc_rows(c.groups, p), a(static_cast<size_t>(c.groups) * n), e(4 * c.groups);
    std::vector<const float*> rp;
    std::vector<float*> ap, ep;
    for (int g = 0; g < c.groups; g++) {
      rp.push_back(r.data() + g * n);
      ap.push_back(a.data() + g * n);
      ep.push_back(e.data() + 4 * g);
    }
    pitch_kernels::durbin4n(rp.data(), c.groups, p, ap.data(), ep.data());
    for (int g = 0; g < c.groups; g++)
      for (int f = 0; f < 4; f++) {
        float rf[101], k[100], af[100], ef;
        for (int l = 0; l <= p; l++) rf[l] = r[g * n + 4 * l + f];
        durbin_recursion(rf, k, af, p, &ef);
        for (int j = 0; j < p; j++)
          EXPECT_EQ(std::memcmp(&af[j], &a[g * n + 4 * j + f], sizeof(float)), 0)
              << "p " << p << " group " << g << " frame " << f << " a[" << j << "]";
        EXPECT_EQ(std::memcmp(&ef, &e[4 * g + f], sizeof(float)), 0) << "p " << p << " group " << g << " frame " << f;
      }
  }
}

TEST_P(StationarityKernels, CoefAutocorrelationMatchesEachFrame) {
  pitch_test::lcg noise(11);
  for (int p : {1, 2, 3, 18, 100}) {
    // Predictors of ordinary size, a zero one, one mixing large and small
    // coefficients, and one whose first lag sums to 1 in order but to 0
    // from the last term back (2^-10 + 2^60 - 2^60 + 1).
    std::vector<float> a(4 * p), b(4 * p), c(4);
    for (int i = 0; i < p; i++) {
      a[4 * i] = static_cast<float>(2.0 * noise.next());
      a[4 * i + 1] = 0.0f;
      a[4 * i + 2] = static_cast<float>((i % 2 ? 3e-3 : 3e15) * noise.next());
      a[4 * i + 3] = p >= 4 ? 0.0f : a[4 * i];
    }
    if (p >= 4) {
      const float order_test[4] = {0x1p-10f, 0x1p70f, -0x1p-10f, -0x1p10f};
      for (int i = 0; i < 4; i++) a[4 * i + 3] = order_test[i];
    }
    pitch_kernels::coef_autocorrelation4(a.data(), p, b.data(), c.data());
    for (int f = 0; f < 4; f++) {
      float af[100], bf[100], cf;
      for (int i = 0; i < p; i++) af[i] = a[4 * i + f];
      coef_autocorrelation(af, bf, &cf, p);
      for (int i = 0; i < p; i++)
        EXPECT_EQ(std::memcmp(&bf[i], &b[4 * i + f], sizeof(float)), 0) << "p " << p << " frame " << f << " b[" << i << "]";
      EXPECT_EQ(std::memcmp(&cf, &c[f], sizeof(float)), 0) << "p " << p << " frame " << f;
    }
  }
}

// Four frames, and two frames two lags to a vector, against the plain
// sums, for window lengths below, at and above the lags, bit for bit (the
// sums are doubles, so another order shows).
TEST_P(StationarityKernels, AutocorrelationsMatchThePlainSums) {
  const struct {
    int n, p;
  } cases[] = {{479, 18}, {1, 0}, {2, 1}, {5, 18}, {30, 19}, {31, 20}, {600, 41}, {200, 100}};
  pitch_test::lcg noise(13);
  for (const auto& c : cases)
    for (int frames : {4, 2}) {
      // Floats widened, of mixed sizes, and the zero rows the four-frame
      // kernel may read past the window.
      std::vector<double> x(frames * (c.n + pitch_kernels::kQuadPad)), s(4 * (c.p + 1), -1.0);
      for (int i = 0; i < frames * c.n; i++) x[i] = static_cast<float>(noise.next() * (i % 7 == 3 ? 3e4 : 1.0));
      if (frames == 4)
        pitch_kernels::autocorrelation4(x.data(), c.n, c.p, s.data());
      else
        pitch_kernels::autocorrelation2(x.data(), c.n, c.p, s.data());
      for (int l = 0; l <= c.p; l++)
        for (int f = 0; f < 4; f++) {
          const int g = f < frames ? f : frames - 1;  // a two-frame result repeats its second frame
          double want = 0.0;
          for (int j = 0; j < c.n - l; j++) want += x[frames * j + g] * x[frames * (j + l) + g];
          EXPECT_EQ(std::memcmp(&want, &s[4 * l + f], sizeof want), 0)
              << frames << " frames, n " << c.n << " p " << c.p << " lag " << l << " lane " << f;
        }
    }
}

// The two-frame preemphasis against the plain expressions: the windowed
// preemphasised samples rounded to float, and the weighted energy in order.
TEST_P(StationarityKernels, TwoFramePreemphasisMatchesThePlainLoop) {
  pitch_test::lcg noise(17);
  for (int n : {1, 2, 479}) {
    std::vector<float> raw(4 * (n + 1));
    std::vector<double> w(n), we(n + 1), x(2 * n), e(4);
    for (float& v : raw) v = static_cast<float>(std::lrint(20000.0 * noise.next()));
    raw[4] = -0.0f;
    for (int i = 0; i < n; i++) w[i] = static_cast<float>(0.5 + 0.5 * noise.next());
    for (int i = 0; i <= n; i++) we[i] = static_cast<float>(0.5 + 0.5 * noise.next());
    pitch_kernels::preemphasis_energy2(raw.data(), w.data(), n, 0.4, x.data(), we.data(), e.data());
    for (int f = 0; f < 4; f++) {
      double energy = 0.0;
      for (int i = 0; i <= n; i++) {
        const double v = we[i] * raw[4 * i + f];
        energy += v * v;
        if (f < 2 && i < n) {
          const double want = static_cast<float>((raw[4 * (i + 1) + f] - 0.4 * raw[4 * i + f]) * w[i]);
          EXPECT_EQ(std::memcmp(&want, &x[2 * i + f], sizeof want), 0) << "n " << n << " frame " << f << " row " << i;
        }
      }
      EXPECT_EQ(std::memcmp(&energy, &e[f], sizeof energy), 0) << "n " << n << " frame " << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, StationarityKernels, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Wide" : "Baseline"; });
