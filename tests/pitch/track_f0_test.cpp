/*
 * Exercises the pitch tracker from the whole-signal call down to its sample reader and
 * value-by-value driver. Synthetic signals go through a helper that runs track_f0, captures
 * standard output and returns the trimmed contour, which is then compared with expected
 * frequencies, with other runs, or with stored hashes. The expected number of values follows one
 * rule, (n - 481) / 160 in integer division, or none for short inputs. The kernel choice lives
 * outside the tracker state, so tests that change it set the wide kernels again when they finish.
 */
#include "pitch/track_f0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pitch/kernels.h"
#include "pitch/kernels_testing.h"
#include "pitch/pitch_params.h"
#include "pitch/pitch_state.h"
#include "pitch/track_f0_testing.h"
#include "tests/pitch/signals.h"

namespace {

using pitch_test::contour_hash;
using pitch_test::speechlike;
using pitch_test::tone;

// Runs track_f0 with room to spare and checks nothing is written past the
// returned count; also captures standard output.
struct contour {
  int count;
  std::vector<float> values;
  // What the call printed on standard output: "done\n" if the analysis ran, otherwise empty.
  std::string out;
};

contour track(const std::vector<short>& s) {
  // Contour values are 0 or positive, so a negative guard cannot be mistaken for one.
  const float guard = -123.0f;
  // Larger than the contour by at least 16 values, which leaves guards behind the last one to
  // inspect.
  std::vector<float> out(s.size() / 160 + 16, guard);
  ::testing::internal::CaptureStdout();
  int k = track_f0(s.data(), static_cast<int>(s.size()), out.data());
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(k, 0);
  for (size_t i = k; i < out.size(); i++) EXPECT_EQ(out[i], guard) << "written past the contour at " << i;
  out.resize(k);
  return {k, out, printed};
}

TEST(TrackF0, ValueCountsFollowTheFrameGrid) {
  struct {
    int n;
    int values;
    // Differs from "has values": 440 to 640 samples run the analysis and print the message, yet
    // give no value.
    bool done;  // the analysis ran
  } cases[] = {{0, 0, false},    {439, 0, false},  {440, 0, true},   {640, 0, true},    {641, 1, true},
               {800, 1, true},   {801, 2, true},   {3361, 18, true}, {3362, 18, true},  {3521, 19, true},
               {6241, 36, true}, {6242, 36, true}, {9121, 54, true}, {30000, 184, true}};
  // For example 800 samples give 319 / 160 = 1 value and 801 give 320 / 160 = 2. The pairs 3361
  // and 3362, and 6241 and 6242, straddle the point where one more analysis buffer is needed.
  for (const auto& c : cases) {
    contour r = track(tone(c.n, 200.0, 16000.0));
    EXPECT_EQ(r.count, c.values) << c.n;
    EXPECT_EQ(r.out, c.done ? "done\n" : "") << c.n;
  }
}

TEST(TrackF0, SilenceIsUnvoiced) {
  contour r = track(std::vector<short>(16000, 0));
  ASSERT_EQ(r.count, 96);
  for (float v : r.values) EXPECT_EQ(v, 0.0f);
}

TEST(TrackF0, SteadyTonesAndTheFixedRate) {
  struct {
    double f, fs, expect;
  } cases[] = {
      {200.0, 16000.0, 200.0},
      {120.0, 16000.0, 120.0},
      {400.0, 16000.0, 400.0},
      {200.0, 44000.0, 200.0 * 16.0 / 44.0},  // a 44 kHz recording read as 16 kHz
  };
  for (const auto& c : cases) {
    contour r = track(tone(8000, c.f, c.fs));
    ASSERT_EQ(r.count, 46);
    // Frame 0 is left out of the comparison; the rest must lie within 0.5 percent, which is 1 Hz
    // at 200 Hz.
    for (int k = 1; k < r.count; k++)
      EXPECT_NEAR(r.values[k], c.expect, c.expect * 0.005) << c.f << " Hz at " << c.fs << ", frame " << k;
  }
}

TEST(TrackF0, FollowsAGlideWithoutOctaveJumps) {
  // Exponential glide 90 -> 330 Hz over 2 s, a harmonic-rich waveform.
  const int n = 32000;
  std::vector<short> s(n);
  double phase = 0.0;
  auto f0_at = [](double t) { return 90.0 * std::pow(330.0 / 90.0, t / 2.0); };
  for (int i = 0; i < n; i++) {
    // Phase is accumulated step by step, so the waveform stays continuous while its frequency
    // changes; sin(2 pi f(t) t) would sweep at a different rate.
    phase += 2.0 * M_PI * f0_at(i / 16000.0) / 16000.0;
    s[i] = pitch_test::clip16(5000.0 * std::sin(phase) + 2500.0 * std::sin(2.0 * phase) +
                              1500.0 * std::sin(3.0 * phase + 0.5));
  }
  contour r = track(s);
  ASSERT_EQ(r.count, (n - 481) / 160);
  int voiced = 0;
  for (int k = 0; k < r.count; k++) {
    // Unvoiced frames have no frequency to compare; they are limited by the voiced count below.
    if (r.values[k] == 0.0f) continue;
    voiced++;
    // Value k is compared with the glide at sample 160 k + 150. The 6 percent margin allows for
    // the movement within a frame but not for an octave error, a ratio of 2 or 0.5.
    double expect = f0_at((160.0 * k + 150.0) / 16000.0);
    EXPECT_NEAR(r.values[k] / expect, 1.0, 0.06) << "frame " << k << ": " << r.values[k];
  }
  // With 196 values at least 177 must be voiced, so the tracker cannot pass by reporting zeros.
  EXPECT_GT(voiced, r.count * 9 / 10);
}

TEST(TrackF0, CallsAreIndependent) {
  std::vector<short> a = speechlike(50000, 44000.0, 5);
  std::vector<short> b = tone(20000, 150.0, 16000.0);
  contour first = track(a);
  contour other = track(b);
  // Repeats the first signal after a different one, so state left over from either call would show
  // in the hash.
  contour again = track(a);
  ASSERT_EQ(first.count, again.count);
  EXPECT_EQ(contour_hash(first.values.data(), first.count), contour_hash(again.values.data(), again.count));
  EXPECT_EQ(other.count, (20000 - 481) / 160);
  // One tracker for all three: what it keeps from a track changes nothing.
  f0_tracker tracker;
  tracker.set_done_stream(nullptr);
  // Compared by address: the entry for other selects signal b, the two for first select a. The
  // order a, b, a makes the tracker return to a signal after a shorter one.
  for (const contour* c : {&first, &other, &first}) {
    const std::vector<short>& s = c == &other ? b : a;
    std::vector<float> values(s.size() / 160 + 16);
    ASSERT_EQ(tracker.track(s.data(), static_cast<int>(s.size()), values.data()), c->count);
    EXPECT_EQ(contour_hash(values.data(), c->count), contour_hash(c->values.data(), c->count));
  }
}

// Contours of deterministic signals, recorded from the straightforward loops
// before any optimisation: optimised paths must reproduce them bit for bit.
class StoredContours : public ::testing::TestWithParam<bool> {
 protected:
  // The selection outlasts the test, so without this later tests would run on the baseline
  // kernels.
  void TearDown() override { pitch_kernels::select_kernels(true); }
};

TEST_P(StoredContours, Match) {
  // The return value tells whether the wide set is in use; asking for it on a processor without it
  // gives false, and the test is skipped.
  if (pitch_kernels::select_kernels(GetParam()) != GetParam())
    GTEST_SKIP() << "no wider instruction set on this processor";
  struct {
    int n;
    double fs;
    unsigned seed;
    int count, voiced;
    unsigned long long hash;
  } cases[] = {
      {132000, 44000.0, 1, 821, 499, 0x86d58cc3eb4b3752ull},
      {60000, 16000.0, 7, 371, 225, 0x40cfe24989bba46bull},
      // A full view buffer: longer than the initial store of 4096 values.
      {1920000, 44000.0, 3, 11996, 7255, 0x82dc706c8d063025ull},
  };
  for (const auto& c : cases) {
    contour r = track(speechlike(c.n, c.fs, c.seed));
    ASSERT_EQ(r.count, c.count) << c.n;
    int voiced = 0;
    for (float v : r.values) voiced += v > 0.0f;
    // Length and voiced count are checked before the hash because they say more about a failure
    // than a hash mismatch does.
    EXPECT_EQ(voiced, c.voiced) << c.n;
    EXPECT_EQ(contour_hash(r.values.data(), r.count), c.hash) << c.n;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, StoredContours, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wide" : "baseline"; });

TEST(TrackF0, EstimatesBelowTheFloorReadAsZero) {
  // A 44 kHz tone of 120 Hz reads as about 43.6 Hz: below 50, so 0.
  contour r = track(tone(8000, 120.0, 44000.0));
  ASSERT_EQ(r.count, 46);
  // A frame may still be voiced at 50 Hz or above, so the test rules out only values between 0 and
  // the floor.
  for (float v : r.values) EXPECT_TRUE(v == 0.0f || v >= 50.0f) << v;
}

TEST(TrackF0Driver, ReadSampleBlock) {
  pitch_state ps;
  std::vector<short> s = {1, -2, 3, -4, 5};
  set_f0_input(&ps, s.data(), 5);
  float buf[4] = {9, 9, 9, 9};
  EXPECT_EQ(read_sample_block(&ps, buf, 0, 4), 4);
  EXPECT_EQ(buf[1], -2.0f);
  // Only two samples remain from position 3, so the count is cut to 2.
  EXPECT_EQ(read_sample_block(&ps, buf, 3, 4), 2);
  EXPECT_EQ(buf[0], -4.0f);
  EXPECT_EQ(buf[1], 5.0f);
  buf[0] = 9;
  EXPECT_EQ(read_sample_block(&ps, buf, 5, 4), 0);
  // The result is the length minus the start, 5 - 7 = -2, when the start lies past the end; the
  // buffer is left alone, as the 9 in buf[0] shows.
  EXPECT_EQ(read_sample_block(&ps, buf, 7, 4), -2);
  EXPECT_EQ(buf[0], 9.0f);
  set_f0_input(&ps, nullptr, 0);
}

// The samples' conversion on both kernel sets: lengths around whole
// vectors, the extremes of the range.
TEST(TrackF0Driver, SamplesWidenOnBothKernelSets) {
  std::vector<short> s(40);
  // Mixes both extremes with values from -18006 to 17886, which still fit a short.
  for (int i = 0; i < 40; i++) s[i] = static_cast<short>(i % 3 == 0 ? -32768 : i % 3 == 1 ? 32767 : 997 * i - 20000);
  for (bool wide : {false, true}) {
    pitch_kernels::select_kernels(wide);
    for (int n : {0, 1, 15, 16, 17, 33, 40}) {
      std::vector<float> out(41, 9.0f);
      pitch_kernels::widen_samples(s.data(), n, out.data());
      for (int i = 0; i < n; i++) ASSERT_EQ(out[i], static_cast<float>(s[i])) << wide << " " << n << " " << i;
      // One element beyond n must stay untouched; out has 41 elements so that this holds for n =
      // 40 too.
      EXPECT_EQ(out[n], 9.0f);
    }
  }
  pitch_kernels::select_kernels(true);
}

TEST(TrackF0Driver, EndMarkerAfterTheLastValue) {
  pitch_state ps;
  std::vector<short> s = tone(801, 200.0, 16000.0);
  set_f0_input(&ps, s.data(), 801);
  init_pitch_params(&ps, 50, 550, 0.01f, 0.0075f);
  ::testing::internal::CaptureStdout();
  EXPECT_GT(next_f0_value(&ps), 150.0f);
  EXPECT_GT(next_f0_value(&ps), 150.0f);
  // 801 samples give two values, and the message is already out when the second is returned,
  // before the caller asks for the end marker.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "done\n");
  EXPECT_EQ(next_f0_value(&ps), -1.0f);
  // The marker repeats, so asking again after the end is allowed.
  EXPECT_EQ(next_f0_value(&ps), -1.0f);
  release_f0_tracker(&ps);
}

TEST(TrackF0DeathTest, AllocationFailureMessage) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program;
  // the pattern is matched against standard error.
  EXPECT_EXIT(sps_assert_fail("f0p malloc failed"), ::testing::ExitedWithCode(1),
              "^SPS assertion failed: f0p malloc failed\n$");
}

}  // namespace
