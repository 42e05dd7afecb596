#include "pitch/decimate.h"
#include "pitch/kernels.h"
#include "pitch/kernels_testing.h"
#include "pitch/pitch_state.h"
#include "tests/pitch/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Decimator : public ::testing::Test {
 protected:
  pitch_state ps;
  void TearDown() override {
    release_decimator_scratch(&ps);
    pitch_kernels::select_kernels(true);
  }
};

std::vector<float> test_signal(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; i++)
    x[i] = static_cast<float>(std::lrint(6000.0 * std::sin(0.031 * i) + 2000.0 * std::sin(0.9 * i)));
  return x;
}

TEST_F(Decimator, DesignIsAHannTaperedSinc) {
  float h[2048];
  int len = 80;  // made odd
  ASSERT_EQ(design_lowpass_fir(0.0625, &len, h), 1);
  EXPECT_EQ(len, 81);
  EXPECT_EQ(h[0], 0.125f);  // 2 x cutoff, taper 1 at the centre
  double dc = h[0];
  for (int i = 1; i < 41; i++) dc += 2.0 * h[i];
  EXPECT_NEAR(dc, 1.0, 1e-3);
  const double taper = 0.5 - 0.5 * std::cos(6.283185307179586 * 0.5 / 81);
  EXPECT_FLOAT_EQ(
      h[40], static_cast<float>(
                 static_cast<float>(std::sin(6.283185307179586 * 0.0625 * 40) / (3.141592653589793 * 40)) * taper));
}

TEST_F(Decimator, FactorOneReturnsTheInput) {
  std::vector<float> x(100, 3.0f);
  int n_out = 17;
  EXPECT_EQ(downsample(&ps, x.data(), 100, 50, 16000.0, &n_out, 1, 1, 0), x.data());
  EXPECT_EQ(n_out, 17);
}

TEST_F(Decimator, OutputsAreBiasedByHalfAwayFromZero) {
  std::vector<float> zeros(1000, 0.0f), negative(1000, -1000.0f);
  int n_out = 100;
  const float* y = downsample(&ps, zeros.data(), 1000, 800, 16000.0, &n_out, 8, 1, 0);
  ASSERT_NE(y, nullptr);
  for (int j = 0; j < 100; j++) ASSERT_EQ(y[j], 0.5f);
  release_decimator_scratch(&ps);
  n_out = 100;
  y = downsample(&ps, negative.data(), 1000, 800, 16000.0, &n_out, 8, 1, 0);
  ASSERT_NE(y, nullptr);
  float h[2048];
  int len = 81;
  design_lowpass_fir(0.0625, &len, h);
  double dc = h[0];
  for (int i = 1; i < 41; i++) dc += 2.0 * h[i];
  EXPECT_NEAR(y[50], -1000.0 * dc - 0.5, 1e-3);
}

// A signal decimated in two overlapping buffers equals the same signal
// decimated in one: the carried history hides the seam.
TEST_F(Decimator, CarryJoinsBuffersWithoutASeam) {
  const int carry = 2880, len = 3361, total = carry + len;
  std::vector<float> x = test_signal(total + 200);

  int whole_out = (total - 60) / 8;
  const float* y = downsample(&ps, x.data(), total + 200, total, 16000.0, &whole_out, 8, 1, 0);
  ASSERT_NE(y, nullptr);
  std::vector<float> whole(y, y + whole_out);
  release_decimator_scratch(&ps);

  int first_out = 395;
  y = downsample(&ps, x.data(), len, carry, 16000.0, &first_out, 8, 1, 0);
  ASSERT_NE(y, nullptr);
  ASSERT_EQ(first_out, 395);
  for (int j = 0; j < first_out; j++) ASSERT_EQ(y[j], whole[j]) << j;
  int second_out = 395;
  y = downsample(&ps, x.data() + carry, len, carry, 16000.0, &second_out, 8, 0, 0);
  ASSERT_NE(y, nullptr);
  for (int j = 0; j < second_out && carry / 8 + j < whole_out; j++) ASSERT_EQ(y[j], whole[carry / 8 + j]) << j;
}

// Direct convolution: output j is the full filter over history, then the
// inputs that enter the delay line (the first `entered`), then zeros.
std::vector<float> reference_outputs(const std::vector<float>& history, const float* in, int entered, int count) {
  float h[2048];
  int len = 81;
  design_lowpass_fir(static_cast<float>(0.5 / 8), &len, h);
  const int half = 41, taps = 81;
  std::vector<float> full(taps);
  for (int d = 0; d < half; d++) full[half - 1 - d] = full[half - 1 + d] = h[d];
  std::vector<float> ext(history);
  for (int i = 0; i < entered; i++) ext.push_back(in[i]);
  ext.resize(8 * count + taps, 0.0f);
  std::vector<float> out(count);
  for (int j = 0; j < count; j++) {
    double y = 0.0;
    for (int k = 0; k < taps; k++) y += static_cast<double>(full[k]) * ext[8 * j + k];
    out[j] = static_cast<float>(y >= 0.0 ? y + 0.5 : y - 0.5);
  }
  return out;
}

// On both kernel sets: their output blocks and remainders cover other outputs.
TEST_F(Decimator, FirstMiddleAndLastModes) {
  for (bool wide : {false, true}) {
    pitch_kernels::select_kernels(wide);
    release_decimator_scratch(&ps);
    std::vector<float> x = test_signal(2 * 2880 + 482);
    // First call: zero history.
    int n_out = 395;
    const float* y = downsample(&ps, x.data(), 3361, 2880, 16000.0, &n_out, 8, 1, 0);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(n_out, 395);
    std::vector<float> expect = reference_outputs(std::vector<float>(40, 0.0f), x.data(), 41 + 395 * 8, 395);
    for (int j = 0; j < 395; j++) ASSERT_EQ(y[j], expect[j]) << (wide ? "wide, " : "baseline, ") << j;

    // Middle call: the 40 samples before the carry index are the history.
    std::vector<float> hist(x.begin() + 2880 - 40, x.begin() + 2880);
    n_out = 395;
    y = downsample(&ps, x.data() + 2880, 3361, 2880, 16000.0, &n_out, 8, 0, 0);
    ASSERT_NE(y, nullptr);
    expect = reference_outputs(hist, x.data() + 2880, 41 + 395 * 8, 395);
    for (int j = 0; j < 395; j++) ASSERT_EQ(y[j], expect[j]) << (wide ? "wide, " : "baseline, ") << j;

    // Last call: (n_in - n_out x 8) / 8 more outputs with zeros shifted in.
    hist.assign(x.begin() + 2 * 2880 - 40, x.begin() + 2 * 2880);
    n_out = 35;
    y = downsample(&ps, x.data() + 2 * 2880, 482, 2880, 16000.0, &n_out, 8, 0, 1);
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(n_out, 35 + (482 - 35 * 8) / 8);
    expect = reference_outputs(hist, x.data() + 2 * 2880, 41 + 35 * 8, n_out);
    for (int j = 0; j < n_out; j++) ASSERT_EQ(y[j], expect[j]) << (wide ? "wide, " : "baseline, ") << j;
  }
}

// A call's outputs from the carry on are the next call's first ones only
// where all their taps lay in its input: an input that ends early keeps
// fewer, and a first call keeps none from before.
TEST_F(Decimator, OutputsPastTheCarryKeptOnlyWhereTheInputHadThem) {
  for (bool wide : {false, true}) {
    pitch_kernels::select_kernels(wide);
    release_decimator_scratch(&ps);
    std::vector<float> x = test_signal(2880 + 3361);
    for (int n_in : {3361, 3000, 2921, 2900}) {  // 35, 10, 0 and 0 outputs past the carry complete
      int n_out = 395;
      ASSERT_NE(downsample(&ps, x.data(), n_in, 2880, 16000.0, &n_out, 8, 1, 0), nullptr);
      std::vector<float> hist(x.begin() + 2880 - 40, x.begin() + 2880);
      n_out = 395;
      const float* y = downsample(&ps, x.data() + 2880, 3361, 2880, 16000.0, &n_out, 8, 0, 0);
      ASSERT_NE(y, nullptr);
      std::vector<float> expect = reference_outputs(hist, x.data() + 2880, 41 + 395 * 8, 395);
      for (int j = 0; j < 395; j++) ASSERT_EQ(y[j], expect[j]) << wide << " " << n_in << " " << j;
    }
    // A first call after a middle one starts from zeros.
    std::vector<float> other = test_signal(3361 + 100);
    int n_out = 395;
    const float* y = downsample(&ps, other.data() + 100, 3361, 2880, 16000.0, &n_out, 8, 1, 0);
    ASSERT_NE(y, nullptr);
    std::vector<float> expect = reference_outputs(std::vector<float>(40, 0.0f), other.data() + 100, 41 + 395 * 8, 395);
    for (int j = 0; j < 395; j++) ASSERT_EQ(y[j], expect[j]) << wide << " first " << j;
  }
}

// The filter's kernels on both sets against the plain loops, bit for bit:
// filter lengths, steps, whole blocks of rows, lines aligned and not, and
// transposes of a few rows and of rows beyond whole vectors.
TEST_F(Decimator, KernelsMatchThePlainLoops) {
  pitch_test::lcg rng(3);
  auto sample = [&] { return static_cast<float>(std::lrint(20000.0 * rng.next())); };
  for (bool wide : {false, true}) {
    pitch_kernels::select_kernels(wide);
    for (int taps : {1, 2, 81})
      for (int step : {1, 3, 8})
        for (int count : {10, 20, 50})
          for (int offset : {0, 1}) {
            std::vector<double> f(taps);
            for (double& v : f) v = static_cast<float>(rng.next() / 4.0);
            const int rows = (count - 1) * step + taps;
            std::vector<double> store(4 * rows + 8);
            double* lines = store.data() + offset;
            for (int i = 0; i < 4 * rows; i++) lines[i] = sample();
            if (offset) std::fill(lines, lines + 4 * rows / 3, 0.0);  // sums of zero among them
            std::vector<float> got(4 * count);
            pitch_kernels::fir_lanes(f.data(), taps, lines, step, count, got.data());
            for (int j = 0; j < count; j++)
              for (int l = 0; l < 4; l++) {
                double y = 0.0;
                for (int k = 0; k < taps; k++) y += f[k] * lines[4 * (j * step + k) + l];
                const float want = static_cast<float>(y >= 0.0 ? y + 0.5 : y - 0.5);
                ASSERT_EQ(0, std::memcmp(&want, &got[4 * j + l], sizeof want))
                    << wide << " taps " << taps << " step " << step << " count " << count << " j " << j;
              }
          }
    for (int rows : {0, 1, 3, 4, 5, 17}) {
      std::vector<float> x(4 * rows + 3);
      for (float& v : x) v = sample();
      const float* in[4] = {x.data() + 3, x.data() + 1, x.data() + 2 * rows + 2, x.data() + rows};
      std::vector<double> got(4 * rows + 1, -1.0);
      pitch_kernels::interleave_lines(in, rows, got.data());
      for (int i = 0; i < rows; i++)
        for (int l = 0; l < 4; l++) ASSERT_EQ(got[4 * i + l], in[l][i]) << wide << " rows " << rows;
      EXPECT_EQ(got[4 * rows], -1.0);
    }
  }
}

TEST_F(Decimator, FirstCallThatIsAlsoLastGetsNoFlush) {
  std::vector<float> x = test_signal(641);
  int n_out = 55;
  ASSERT_NE(downsample(&ps, x.data(), 641, 2880, 16000.0, &n_out, 8, 1, 1), nullptr);
  EXPECT_EQ(n_out, 55);
}

TEST_F(Decimator, RefusesBadCalls) {
  std::vector<float> x(1000, 1.0f);
  struct Case {
    const float* in;
    int n_in, factor, n_out;
  } cases[] = {{nullptr, 1000, 8, 10}, {x.data(), 0, 8, 10}, {x.data(), 1000, 0, 10}, {x.data(), 1000, 8, 0}};
  for (const Case& c : cases) {
    int n_out = c.n_out;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(downsample(&ps, c.in, c.n_in, 500, 16000.0, &n_out, c.factor, 1, 0), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Bad parameters passed to downsample()\n");
  }
  // A middle call with no first call since the release.
  int n_out = 10;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(downsample(&ps, x.data(), 1000, 500, 16000.0, &n_out, 8, 0, 0), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Problems in downsamp() in downsample()\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bad signal(s) passed to downsamp()\n");
}

}  // namespace
