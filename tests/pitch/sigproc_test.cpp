/*
 * Checks the frame-level signal routines (windowing, autocorrelation, linear prediction,
 * coefficient autocorrelation, spectral distance) against closed-form values or synthetic signals
 * with known answers. The tests share a fixture holding one pitch_state, which most of the
 * routines take as their first argument and which carries working storage such as a cached window
 * from call to call. Results are chained where the routines are meant to be: lpc supplies
 * predictor, autocorrelation and residual, coef_autocorrelation turns the predictor into b and c,
 * and itakura_distance combines them.
 */
#include "pitch/sigproc.h"
#include "pitch/pitch_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// GoogleTest builds a new fixture for each test, so a window cached in ps by one test cannot leak
// into the next.
class Sigproc : public ::testing::Test {
 protected:
  pitch_state ps;
  void TearDown() override { release_frame_scratch(&ps); }
};

TEST_F(Sigproc, AllZeroFrameGivesTrivialModel) {
  std::vector<float> frame(200, 0.0f);
  float r[11], rms = 0.0f;
  frame_autocorrelation(&ps, 200, frame.data(), 10, r, &rms);
  // Silence is given an rms of 1 and autocorrelation 1, 0, 0, ..., so later divisions by the
  // energy stay defined.
  EXPECT_EQ(rms, 1.0f);
  EXPECT_EQ(r[0], 1.0f);
  for (int i = 1; i <= 10; i++) EXPECT_EQ(r[i], 0.0f);

  float a[11], ar[11], k[10], residual = 0.0f, lpc_rms = 0.0f;
  ASSERT_EQ(lpc(&ps, 10, 30.0, 200, frame.data(), a, ar, k, &residual, &lpc_rms, 0.0, WINDOW_HANNING), 1);
  EXPECT_EQ(a[0], 1.0f);
  for (int i = 1; i <= 10; i++) EXPECT_EQ(a[i], 0.0f);
  EXPECT_EQ(residual, 1.0f);
  // The rms of 1 is divided by the window's own rms, sqrt(3/8) = 0.612372, giving about 1.633.
  EXPECT_NEAR(lpc_rms, 1.0 / 0.612372, 1e-5);  // 1 / W of the Hanning window
}

TEST_F(Sigproc, LpcRecoversAnAutoregressiveProcess) {
  // x[t] = 1.6 x[t-1] - 0.8 x[t-2] + e[t]: predictor 1, -1.6, 0.8.
  std::vector<float> x(4000);
  // The fixed seed and wrapping unsigned arithmetic give the same noise on each run.
  unsigned s = 12345;
  double x1 = 0, x2 = 0;
  for (float& v : x) {
    s = s * 1103515245u + 12345u;
    // Bits 8 to 23 make a value from 0 to 65535, so e lies in [-0.5, 0.5).
    double e = ((s >> 8) & 0xffff) / 65536.0 - 0.5;
    double y = 1.6 * x1 - 0.8 * x2 + 100.0 * e;
    x2 = x1;
    x1 = y;
    v = static_cast<float>(y);
  }
  float a[3], residual;
  ASSERT_EQ(lpc(&ps, 2, 0.0, 4000, x.data(), a, nullptr, nullptr, &residual, nullptr, 0.0, WINDOW_RECTANGULAR), 1);
  EXPECT_NEAR(a[1], -1.6, 0.03);
  EXPECT_NEAR(a[2], 0.8, 0.03);
  EXPECT_GT(residual, 0.0f);
  // The noise 100 e has a variance of about 833, so a bound of 0.2 holds only for a residual
  // relative to the frame's energy. For this process that ratio is about (1 - 0.889^2)(1 - 0.8^2)
  // = 0.076.
  EXPECT_LT(residual, 0.2f);
}

TEST_F(Sigproc, LpcStabilisationScalesOnlyAbove1dB) {
  std::vector<float> x(300);
  for (int i = 0; i < 300; i++) x[i] = static_cast<float>(1000.0 * std::sin(0.3 * i) + 300.0 * std::sin(1.1 * i));
  float plain[5], floor1[5], floor30[5];
  // Outputs that are not wanted are passed as nullptr; here only the autocorrelation is returned.
  ASSERT_EQ(lpc(&ps, 4, 0.0, 300, x.data(), nullptr, plain, nullptr, nullptr, nullptr, 0.0, 0), 1);
  ASSERT_EQ(lpc(&ps, 4, 1.0, 300, x.data(), nullptr, floor1, nullptr, nullptr, nullptr, 0.0, 0), 1);
  ASSERT_EQ(lpc(&ps, 4, 30.0, 300, x.data(), nullptr, floor30, nullptr, nullptr, nullptr, 0.0, 0), 1);
  const double f = 1.0 / (1.0 + std::pow(10.0, -1.5));  // about 0.9693
  EXPECT_EQ(floor30[0], plain[0]);
  // The limit is exclusive: a setting of exactly 1.0 leaves the values bit for bit as with 0.0.
  for (int i = 0; i <= 4; i++) EXPECT_EQ(floor1[i], plain[i]);
  // Lag 0 stays put and the other lags shrink by f, which acts like white noise added 30 dB below
  // the signal.
  for (int i = 1; i <= 4; i++) EXPECT_FLOAT_EQ(floor30[i], static_cast<float>(f * plain[i]));
}

TEST_F(Sigproc, LpcRefusals) {
  std::vector<float> x(64, 1.0f);
  float a[102];
  // A marker that must survive the refused call, showing that order 101 is rejected before the
  // output is written.
  a[0] = -7.0f;
  EXPECT_EQ(lpc(&ps, 101, 0.0, 64, x.data(), a, nullptr, nullptr, nullptr, nullptr, 0.0, 0), 0);
  EXPECT_EQ(a[0], -7.0f);
  EXPECT_EQ(lpc(&ps, 4, 0.0, 0, x.data(), a, nullptr, nullptr, nullptr, nullptr, 0.0, 0), 0);
  EXPECT_EQ(lpc(&ps, 4, 0.0, 64, nullptr, a, nullptr, nullptr, nullptr, nullptr, 0.0, 0), 0);
}

TEST_F(Sigproc, ItakuraDistanceOfAFrameWithItselfIsOne) {
  // One sample more than the 480 of the window, because preemphasis reads one input ahead.
  std::vector<float> x(481);
  for (int i = 0; i < 481; i++)
    x[i] = static_cast<float>(3000.0 * std::sin(0.21 * i) + 800.0 * std::sin(0.9 * i + 1.0) + 50.0 * std::sin(2.7 * i));
  const int p = 18;
  float a[p + 1], r[p + 1], e, b[p], c;
  ASSERT_EQ(lpc(&ps, p, 30.0, 480, x.data(), a, r, nullptr, &e, nullptr, 0.4, WINDOW_HANNING), 1);
  coef_autocorrelation(a + 1, b, &c, p);
  // The leading 1 of a and of r is skipped, as both are implied. c plus the sum of b[i] r[i] is
  // then the prediction error of the frame under its own predictor, which equals e, so the ratio
  // is 1.
  EXPECT_NEAR(itakura_distance(p, b, &c, r + 1, &e), 1.0, 1e-3);

  // Another spectrum is further away.
  std::vector<float> y(481);
  for (int i = 0; i < 481; i++) y[i] = static_cast<float>(3000.0 * std::sin(1.7 * i) + 10.0 * std::sin(0.4 * i));
  float ay[p + 1], ry[p + 1], ey;
  ASSERT_EQ(lpc(&ps, p, 30.0, 480, y.data(), ay, ry, nullptr, &ey, nullptr, 0.4, WINDOW_HANNING), 1);
  EXPECT_GT(itakura_distance(p, b, &c, ry + 1, &ey), 2.0f);
}

TEST_F(Sigproc, CoefAutocorrelationOfAShortSequence) {
  const float a[2] = {0.5f, -0.25f};  // sequence 1, 0.5, -0.25
  float b[2], c;
  coef_autocorrelation(a, b, &c, 2);
  EXPECT_FLOAT_EQ(c, 1.0f + 0.25f + 0.0625f);
  // The lag 1 products are 1 * 0.5 + 0.5 * -0.25 = 0.375, doubled to 0.75; c is the lag 0 sum,
  // 1.3125.
  EXPECT_FLOAT_EQ(b[0], 2.0f * (0.5f + 0.5f * -0.25f));
  EXPECT_FLOAT_EQ(b[1], 2.0f * -0.25f);
}

TEST_F(Sigproc, WindowShapesAndPreemphasis) {
  const int n = 8;
  float ones[n + 1], out[n];
  for (float& v : ones) v = 1.0f;
  ASSERT_EQ(get_window(&ps, out, n, WINDOW_RECTANGULAR), 1);
  for (float v : out) EXPECT_EQ(v, 1.0f);

  ASSERT_EQ(get_window(&ps, out, n, WINDOW_HANNING), 1);
  const double theta = 6.2831854 / n;
  // The half-sample offset centres the window: for n = 8 both end points come to about 0.038.
  // Equality is exact, so theta must keep this rounded constant.
  for (int i = 0; i < n; i++) EXPECT_EQ(out[i], static_cast<float>(0.5 - 0.5 * std::cos(theta * (i + 0.5))));
  EXPECT_NEAR(out[0], out[n - 1], 1e-6);  // symmetric, no zero at the ends
  EXPECT_GT(out[0], 0.0f);

  ASSERT_EQ(get_window(&ps, out, n, WINDOW_HAMMING), 1);
  EXPECT_EQ(out[0], static_cast<float>(0.54 - 0.46 * std::cos(theta * 0.5)));
  ASSERT_EQ(get_window(&ps, out, n, WINDOW_COS4), 1);
  const double h = 0.5 * (1.0 - std::cos(theta * 3.5));
  EXPECT_FLOAT_EQ(out[3], static_cast<float>(h * h * h * h));

  // Preemphasis reads n + 1 inputs: out[i] = in[i + 1] - mu in[i].
  float ramp[n + 1];
  for (int i = 0; i <= n; i++) ramp[i] = static_cast<float>(i);
  ASSERT_EQ(window(&ps, ramp, out, n, 0.5, WINDOW_RECTANGULAR), 1);
  // On the ramp this runs from 1 at i = 0 to 8 - 3.5 = 4.5 at i = 7.
  for (int i = 0; i < n; i++) EXPECT_FLOAT_EQ(out[i], (i + 1) - 0.5f * i);
}

TEST_F(Sigproc, UnknownWindowTypeIsReportedAndWritesNothing) {
  float in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
  // Types 0 and 3 are accepted elsewhere in these tests, so 4 and -1 are the nearest values
  // outside.
  for (int type : {4, -1}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(window(&ps, in, out, 4, 0.0, type), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Unknown window type (" + std::to_string(type) + ") requested in window()\n");
    for (float v : out) EXPECT_EQ(v, 9.0f);
  }
}

TEST_F(Sigproc, WindEnergyKeysItsWindowOnLengthOnly) {
  std::vector<float> frame(100, 2.0f);
  float rect = wind_energy(&ps, frame.data(), 100, WINDOW_RECTANGULAR);
  EXPECT_FLOAT_EQ(rect, 2.0f);
  // Same length, another type: the rectangular window is reused.
  EXPECT_EQ(wind_energy(&ps, frame.data(), 100, WINDOW_HANNING), rect);
  // Another length reshapes it.
  float hann = wind_energy(&ps, frame.data(), 99, WINDOW_HANNING);
  // A constant 2 weighted by a Hanning window has rms 2 * sqrt(3/8), about 1.225; the tolerance
  // covers the finite length.
  EXPECT_NEAR(hann, 2.0 * std::sqrt(0.375), 0.01);
}

TEST_F(Sigproc, RoutinesWorkAgainAfterRelease) {
  std::vector<float> x(481, 0.0f);
  for (int i = 0; i < 481; i++) x[i] = static_cast<float>(1000.0 * std::sin(0.2 * i));
  float r1[5], r2[5];
  ASSERT_EQ(lpc(&ps, 4, 30.0, 480, x.data(), nullptr, r1, nullptr, nullptr, nullptr, 0.4, 3), 1);
  float e1 = wind_energy(&ps, x.data(), 480, 3);
  // Releasing in mid-test forces the next calls to build their storage again, and the results must
  // be identical, not merely close.
  release_frame_scratch(&ps);
  ASSERT_EQ(lpc(&ps, 4, 30.0, 480, x.data(), nullptr, r2, nullptr, nullptr, nullptr, 0.4, 3), 1);
  EXPECT_EQ(wind_energy(&ps, x.data(), 480, 3), e1);
  for (int i = 0; i <= 4; i++) EXPECT_EQ(r1[i], r2[i]);
}

}  // namespace
