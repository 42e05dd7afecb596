/*
 * Checks the search for pitch candidates, from single steps to the whole chain for a frame. The
 * chain correlates decimated samples over all lags, picks and refines peaks, prunes them, then
 * correlates the full-rate samples near the surviving lags and picks again. Fast routines are
 * compared with plain loops written here, often for identical bits and on both kernel sets. The
 * kernel choice is shared by the whole process, so tests that change it set it back to true at
 * their end.
 */
#include "pitch/candidates.h"
#include "pitch/pitch_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "pitch/decimate.h"
#include "pitch/kernels.h"
#include "pitch/kernels_testing.h"
#include "pitch/pitch_params.h"
#include "pitch/sigproc.h"
#include "tests/pitch/signals.h"

namespace {

class Candidates : public ::testing::Test {
 protected:
  pitch_state ps;
  // The calls keep their working buffers in ps. Releasing them here also covers a test that a
  // failed ASSERT ends early.
  void TearDown() override {
    release_frame_scratch(&ps);
    release_decimator_scratch(&ps);
  }
};

pitch_params tracker_params() {
  // The braces zero the fields that are not set below.
  pitch_params p{};
  p.peak_threshold = 0.3f;
  p.lag_penalty = 0.3f;
  // One more than is kept: pruning with 20 leaves at most 19 candidates.
  p.max_candidates = 20;
  return p;
}

// Taking the mean away leaves a constant window with zero energy, and there is nothing to divide
// by. The results are then zeros, with maxloc 0 and not the first lag.
TEST_F(Candidates, SilentOrConstantWindowHasNoCorrelation) {
  for (float level : {0.0f, 500.0f}) {
    std::vector<float> x(200, level);
    std::vector<float> correl(40, 7.0f);
    float eng = -1.0f, maxval = -1.0f;
    int maxloc = -5;
    crossf(&ps, x.data(), 16, 3, 37, &eng, &maxloc, &maxval, correl.data());
    EXPECT_EQ(eng, 0.0f);
    EXPECT_EQ(maxloc, 0);
    EXPECT_EQ(maxval, 0.0f);
    for (int i = 0; i < 37; i++) EXPECT_EQ(correl[i], 0.0f);
    // Entry 37 is the first one past the lags asked for and must stay untouched.
    EXPECT_EQ(correl[37], 7.0f);
  }
}

// The running window energy must match a direct computation at every lag.
TEST_F(Candidates, CrossfMatchesDirectNormalisedCorrelation) {
  std::vector<float> x(300);
  for (int i = 0; i < 300; i++)
    x[i] = static_cast<float>(std::lrint(3000.0 * std::sin(0.15 * i) + 900.0 * std::sin(0.71 * i) + 100.0));
  const int size = 40, start = 5, nlags = 120;
  std::vector<float> correl(nlags);
  float eng, maxval;
  int maxloc;
  crossf(&ps, x.data(), size, start, nlags, &eng, &maxloc, &maxval, correl.data());
  // The mean comes from the reference window alone and is also taken from the lagged windows. The
  // signal's offset of 100 makes a wrong mean visible.
  double mean = 0.0;
  for (int j = 0; j < size; j++) mean += x[j];
  mean /= size;
  double er = 0.0;
  for (int j = 0; j < size; j++) er += (x[j] - mean) * (x[j] - mean);
  EXPECT_NEAR(eng, er, er * 1e-6);
  int best = -1;
  double best_v = 0.0;
  for (int i = 0; i < nlags; i++) {
    double s = 0.0, ec = 0.0;
    for (int j = 0; j < size; j++) {
      s += (x[j] - mean) * (x[start + i + j] - mean);
      ec += (x[start + i + j] - mean) * (x[start + i + j] - mean);
    }
    // The lagged energy is held at 1 or more, so a nearly silent window cannot blow up the
    // quotient.
    double t = s / std::sqrt(er * std::max(ec, 1.0));
    EXPECT_NEAR(correl[i], t, 1e-4) << i;
    // Strictly greater, so the first of equal maxima wins. The result is a lag, start + i, and not
    // an index.
    if (t > best_v) {
      best_v = t;
      best = start + i;
    }
  }
  EXPECT_EQ(maxloc, best);
  EXPECT_NEAR(maxval, best_v, 1e-4);
}

TEST_F(Candidates, ToneAt200HzGivesItsPeriodAndMultiples) {
  const int n = 3361;
  std::vector<float> x(n);
  for (int i = 0; i < n; i++)
    x[i] = static_cast<float>(std::lrint(8000.0 * std::sin(2.0 * M_PI * 200.0 * i / 16000.0)));
  // The last of 18 frames starts at 17 * 160 and needs 120 + 29 + 292 = 441 samples from there.
  // That makes 3161 samples, or 395 after division by 8.
  int n_dec = (17 * 160 + 441) / 8;
  const float* dec = downsample(&ps, x.data(), n, 2880, 16000.0, &n_dec, 8, 1, 0);
  ASSERT_NE(dec, nullptr);
  std::vector<float> correl(292);
  frame_correlation cp{0.0f, 0, correl.data()};
  float peaks[148], eng, maxval;
  int locs[148], maxloc, count;
  pitch_params par = tracker_params();
  find_frame_candidates(&ps, x.data(), dec, 5, 160, 120, 8, 29, 292, &eng, &maxloc, &maxval, &cp, peaks, locs, &count,
                        &par);
  // The period is 16000 / 200 = 80 samples. Lag 320 is also a multiple and is the last of the 292
  // lags from 29, but the picker leaves out the last two entries, so three remain.
  ASSERT_EQ(count, 3);
  EXPECT_EQ(locs[0], 80);
  EXPECT_EQ(locs[1], 160);
  EXPECT_EQ(locs[2], 240);
  for (int k = 0; k < 3; k++) EXPECT_GT(peaks[k], 0.97f);
  EXPECT_EQ(cp.first_lag, 29);
  EXPECT_GT(maxval, 0.97f);
  EXPECT_EQ(cp.max_value, maxval);
}

// A peak must lie strictly above 0.3 times the maximum and be no lower than either neighbour. In
// the shoulder row the clip is 0.21: index 1 ties with index 2 and counts, while index 2 is below
// the 0.7 next to it and does not.
TEST_F(Candidates, PeakPickingRules) {
  struct Case {
    const char* what;
    std::vector<float> correl;
    std::vector<int> lags;  // first_lag 10
  } cases[] = {
      {"the first entry never counts", {0.9f, 0.1f, 0.5f, 0.2f, 0.2f, 0.1f, 0.1f}, {12}},
      {"peak at nlags - 2 is skipped even as maximum", {0.1f, 0.2f, 0.5f, 0.2f, 0.3f, 0.9f, 0.1f}, {12}},
      {"plateau above clip counts everywhere", {0.1f, 0.6f, 0.6f, 0.6f, 0.2f, 0.1f, 0.0f}, {11, 12, 13}},
      {"shoulder counts", {0.1f, 0.5f, 0.5f, 0.7f, 0.2f, 0.1f, 0.0f}, {11, 13}},
      {"at clip level is not enough", {0.0f, 0.3f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}, {13}},
      {"three entries or fewer give none", {0.1f, 0.9f, 0.1f}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> r = c.correl;
    float maxv = 0.0f;
    for (float v : r) maxv = std::max(maxv, v);
    // Index i stands for lag 10 + i. The maximum is taken over all entries, including the ends
    // that cannot be peaks themselves.
    frame_correlation cp{maxv, 10, r.data()};
    float peaks[16];
    int locs[16], count = -1;
    pick_correlation_peaks(&cp, peaks, locs, static_cast<int>(r.size()), &count, 0.3);
    ASSERT_EQ(count, static_cast<int>(c.lags.size())) << c.what;
    for (int k = 0; k < count; k++) {
      EXPECT_EQ(locs[k], c.lags[k]) << c.what;
      EXPECT_EQ(peaks[k], r[locs[k] - 10]) << c.what;
    }
  }
}

// Every length and position, ties, negative values and NaN: the same peaks as
// a plain scan of the rules.
TEST_F(Candidates, PeakPickingMatchesAPlainScan) {
  pitch_test::lcg noise(9);
  std::vector<int> lengths = {67, 68, 69, 70, 71, 292};  // above 66, the scan of longer arrays
  for (int len = 0; len <= 45; len++) lengths.push_back(len);
  for (int len : lengths) {
    for (int trial = 0; trial < 20; trial++) {
      std::vector<float> r(len);
      for (float& v : r) {
        double u = noise.next();
        v = static_cast<float>(std::floor(u * 8.0) / 8.0);  // many equal values
      }
      // Trials 0, 5, 10 and 15 get a NaN between index 1 and len - 2. With len 6 it lands on 1, 2,
      // 3 and 4.
      if (len > 5 && trial % 5 == 0) r[trial % (len - 2) + 1] = NAN;
      float maxv = 0.0f;
      // The comparison is false for NaN, so a NaN cannot become the maximum.
      for (float v : r)
        if (v > maxv) maxv = v;
      frame_correlation cp{maxv, 29, r.data()};
      // The extra entry keeps the pointers valid when len is 0.
      std::vector<float> peaks(len + 1);
      std::vector<int> locs(len + 1);
      int count = -1;
      pick_correlation_peaks(&cp, peaks.data(), locs.data(), len, &count, 0.3);
      // The product is formed in double and then rounded to float. Comparing with the unrounded
      // product could decide differently for a value right at the clip.
      const float clip = static_cast<float>(maxv * 0.3);
      std::vector<int> want;
      // Comparisons with NaN are false, so a NaN entry and both its neighbours drop out.
      for (int i = 1; i < len - 2; i++)
        if (r[i] > clip && r[i] >= r[i + 1] && r[i] >= r[i - 1]) want.push_back(29 + i);
      ASSERT_EQ(count, static_cast<int>(want.size())) << len << "/" << trial;
      for (int k = 0; k < count; k++) {
        EXPECT_EQ(locs[k], want[k]) << len << "/" << trial;
        EXPECT_EQ(peaks[k], r[want[k] - 29]) << len << "/" << trial;
      }
    }
  }
}

TEST_F(Candidates, ParabolicPeak) {
  float equal[3] = {0.4f, 0.4f, 0.4f}, x = 9.0f, y = 9.0f;
  // Three equal values have no curvature to divide by, so the offset must be 0 and the height the
  // middle value.
  parabolic_peak(equal, &x, &y);
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.4f);
  // y = 1 - (t - 0.3)^2 at t = -1, 0, 1.
  float par[3] = {1.0f - 1.69f, 1.0f - 0.09f, 1.0f - 0.49f};
  // The samples are -0.69, 0.91 and 0.51. Half the outer difference is 0.6 and the curvature term
  // is -0.3 + 0.39 - 1 = -1 + 0.09 - 0.0, so the peak lies between the middle and the right
  // sample.
  parabolic_peak(par, &x, &y);
  EXPECT_NEAR(x, 0.3, 1e-6);
  EXPECT_NEAR(y, 1.0, 1e-6);
}

TEST_F(Candidates, PruningKeepsTheLargestNineteen) {
  // 20 peaks: values 0.5, 0.3, 0.9, 0.3, ... with ties; lags 100 + k.
  float peaks[20];
  int locs[20];
  for (int k = 0; k < 20; k++) {
    // Lags 101, 105, 109, 113 and 117 share 0.3; the others rise with k, up to 0.86 at lag 119.
    peaks[k] = (k % 4 == 1) ? 0.3f : 0.1f + 0.04f * k;
    locs[k] = 100 + k;
  }
  int count = 20;
  prune_candidates(peaks, locs, &count, 20);
  ASSERT_EQ(count, 19);
  for (int k = 1; k < 19; k++) {
    EXPECT_GE(peaks[k - 1], peaks[k]);
    if (peaks[k - 1] == peaks[k]) {
      EXPECT_LT(locs[k - 1], locs[k]);  // equal values keep their order
    }
  }
  EXPECT_EQ(locs[0], 119);
  // The smallest (0.1 at lag 100) is the one dropped.
  for (int k = 0; k < 19; k++) EXPECT_NE(locs[k], 100);

  // 19 peaks: nothing moves.
  for (int k = 0; k < 19; k++) {
    // The values are not in falling order, so unchanged lags show that a list already short enough
    // is not even sorted.
    peaks[k] = 0.1f * (k % 7);
    locs[k] = 40 + k;
  }
  count = 19;
  prune_candidates(peaks, locs, &count, 20);
  ASSERT_EQ(count, 19);
  for (int k = 0; k < 19; k++) EXPECT_EQ(locs[k], 40 + k);
}

TEST_F(Candidates, FineNeighbourhoodStartsAtTheFirstLag) {
  std::vector<float> x(600);
  for (int i = 0; i < 600; i++)
    x[i] = static_cast<float>(std::lrint(5000.0 * std::sin(2.0 * M_PI * i / 31.0) + 700.0 * std::sin(0.37 * i)));
  std::vector<float> correl(292 + 8, 5.0f);
  // Four guard entries on each side hold 5 and would show a write outside the 292 lags.
  float* c = correl.data() + 4;  // guard entries on both sides
  int lags[2] = {30, 200};
  float eng, maxval;
  int maxloc;
  crossfi(&ps, x.data(), 120, 29, 292, 7, &eng, &maxloc, &maxval, c, lags, 2);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(correl[i], 5.0f);
    EXPECT_EQ(correl[292 + 4 + i], 5.0f);
  }
  // Seven lags around 30 would be 27 to 33. The start is moved up to 29 but the count stays seven,
  // so the neighbourhood reaches 35 and lag 36 stays zero.
  for (int i = 0; i < 7; i++)  // lags 29 ... 35
    EXPECT_NE(c[i], 0.0f) << i;
  EXPECT_EQ(c[7], 0.0f);
  // Lag 200 lies well inside the range and gets 197 to 203; 204 is zero again.
  for (int i = 200 - 3 - 29; i < 200 + 4 - 29; i++) EXPECT_NE(c[i], 0.0f) << i;
  EXPECT_EQ(c[200 + 4 - 29], 0.0f);
  EXPECT_EQ(maxloc, 31);  // the period of the dominant sine
  EXPECT_EQ(maxval, c[31 - 29]);

  // An empty lag list: no maximum.
  crossfi(&ps, x.data(), 120, 29, 292, 7, &eng, &maxloc, &maxval, c, lags, 0);
  // Differs from a silent window in crossf, which reports 0.
  EXPECT_EQ(maxloc, -1);
  EXPECT_EQ(maxval, 0.0f);
}

// The normalised cross-correlations one lag at a time, every sum in order:
// crossf (bias 0, energy clamped after each update) and crossfi (bias 10000,
// clamped before use, only around the given lags) must give the same bits.
struct ncc_result {
  std::vector<float> correl;
  float eng, maxval;
  int maxloc;
};

ncc_result plain_ncc(const std::vector<float>& data, int size, int start, int nlags, bool fine,
                     const std::vector<int>& locs) {
  const int total = size + start + nlags;
  double sum = 0.0;
  for (int j = 0; j < size; j++) sum += data[j];
  // Rounded to float before use, and the subtraction below is done in float too. Keeping more
  // digits in either place would change the bits being compared.
  const float mean = static_cast<float>(sum / size);
  std::vector<double> x(total);
  for (int j = 0; j < total; j++) x[j] = static_cast<double>(data[j] - mean);
  auto dot = [&](int a, int b) {
    double s = 0.0;
    for (int j = 0; j < size; j++) s += x[a + j] * x[b + j];
    return s;
  };
  // With -1 a run that finds no positive value, or an empty list of lags, reports no maximum.
  ncc_result r{std::vector<float>(nlags, 0.0f), static_cast<float>(dot(0, 0)), 0.0f, -1};
  if (r.eng <= 0.0f) {
    r.maxloc = 0;
    return r;
  }
  // Handles count lags from lo on. The energy is summed in full once and then slid along: the
  // sample leaving the window is subtracted and the one entering is added. Each run starts with a
  // fresh sum, so where neighbourhoods overlap the later run overwrites the earlier values.
  auto run = [&](int lo, int count) {
    double engc = dot(lo, lo);
    for (int k = 0; k < count; k++) {
      if (fine && engc < 1.0) engc = 1.0;
      // The bias lowers the score of quiet frames, whose energy product is small beside 10000.
      const double d = fine ? r.eng * engc + 10000.0 : r.eng * engc;
      const float t = static_cast<float>(dot(0, lo + k) / std::sqrt(d));
      r.correl[lo - start + k] = t;
      // The order of the subtraction and the addition affects the rounding and has to match the
      // tested code.
      engc = engc - x[lo + k] * x[lo + k] + x[lo + k + size] * x[lo + k + size];
      if (!fine && engc < 1.0) engc = 1.0;
      if (t > r.maxval) {
        r.maxval = t;
        r.maxloc = lo + k;
      }
    }
  };
  if (!fine) {
    run(start, nlags);
    return r;
  }
  for (int c : locs) {
    // Lag 320 gives lo = 317 and min(321 - 317, 7) = 4 lags. Lag 323, past the range, still gives
    // one, lag 320.
    const int lo = std::max(c - 3, start);
    run(lo, std::max(0, std::min(start + nlags - lo, 7)));
  }
  return r;
}

TEST_F(Candidates, CorrelationsMatchThePlainLoopsBitForBit) {
  struct {
    const char* what;
    float scale, offset;
    int big_at;  // a sample beyond the integer range of the mean's fast sum, or -1
    int period;  // repeats its first period samples (equal maxima at multiples), or 0
  } signals[] = {
      {"integer samples", 1.0f, 0.0f, -1, 0},
      {"fractional samples", 1.0f, 0.25f, -1, 0},
      {"a sample of 2^23", 1.0f, 0.0f, 17, 0},
      {"quiet samples (energies below the clamp)", 1e-4f, 0.0f, -1, 0},
      {"a period of 40 samples (equal maxima)", 1.0f, 0.0f, -1, 40},
  };
  // Lags at both ends of the range (clipped neighbourhoods), neighbours that
  // overlap, and more than one chunk of them; one to nine neighbourhoods
  // (every split into passes of the sums); with the periodic signal, equal
  // maxima at 120, 40, 80 and 320, the first visited one (120) taken; ends
  // of one to three lags past the range.
  std::vector<int> many;
  // Lags 29, 40 and so on up to 315, which makes 27 neighbourhoods.
  for (int l = 29; l <= 320; l += 11) many.push_back(l);
  const std::vector<std::vector<int>> lag_sets = {{150},
                                                  {30, 200},
                                                  {40, 100, 160, 220},
                                                  {320, 29, 31, 150, 152},
                                                  {35, 70, 105, 140, 175, 210, 245, 280, 315},
                                                  {120, 40, 80, 318},
                                                  {322, 60, 323, 321},
                                                  many};
  for (bool wide : {false, true}) {
    pitch_kernels::select_kernels(wide);
    for (const auto& sig : signals) {
      std::vector<float> x(600);
      for (int i = 0; i < 600; i++)
        x[i] = sig.scale * static_cast<float>(std::lrint(4000.0 * std::sin(0.21 * i) + 1500.0 * std::sin(1.3 * i))) +
               sig.offset;
      if (sig.big_at >= 0) x[sig.big_at] = 8388608.0f;
      // Copies forward from samples already repeated, so the first 40 fill the whole buffer. With
      // period 0 the loop does not run.
      for (int i = sig.period; sig.period > 0 && i < 600; i++) x[i] = x[i - sig.period];
      std::vector<float> correl(292);
      float eng, maxval;
      int maxloc;
      for (const auto& locs : lag_sets) {
        // correl is reused from one lag set to the next, so values left from an earlier set would
        // show up in the comparison.
        crossfi(&ps, x.data(), 120, 29, 292, 7, &eng, &maxloc, &maxval, correl.data(), locs.data(),
                static_cast<int>(locs.size()));
        ncc_result want = plain_ncc(x, 120, 29, 292, true, locs);
        EXPECT_EQ(eng, want.eng) << sig.what;
        EXPECT_EQ(maxloc, want.maxloc) << sig.what;
        EXPECT_EQ(maxval, want.maxval) << sig.what;
        for (int i = 0; i < 292; i++)
          ASSERT_EQ(correl[i], want.correl[i]) << sig.what << ", wide " << wide << ", lag " << 29 + i;
        // The windows 40, 120 and 320 samples on hold the same data, so their scores agree
        // exactly. Lag 320 is reached from 318, whose neighbourhood is cut to 315 to 320.
        if (sig.period > 0 && locs[0] == 120) {
          EXPECT_EQ(maxloc, 120);
          EXPECT_EQ(correl[40 - 29], correl[120 - 29]);
          EXPECT_EQ(correl[320 - 29], correl[120 - 29]);
        }
      }
      crossf(&ps, x.data(), 16, 3, 37, &eng, &maxloc, &maxval, correl.data());
      ncc_result want = plain_ncc(x, 16, 3, 37, false, {});
      EXPECT_EQ(eng, want.eng) << sig.what;
      EXPECT_EQ(maxloc, want.maxloc) << sig.what;
      EXPECT_EQ(maxval, want.maxval) << sig.what;
      for (int i = 0; i < 37; i++)
        ASSERT_EQ(correl[i], want.correl[i]) << sig.what << ", wide " << wide << ", lag " << 3 + i;
    }
  }
  // Later tests in the process would otherwise run with whichever set was chosen last.
  pitch_kernels::select_kernels(true);
}

// The mean's integer sum on both kernel sets against the sum in order:
// every length class of the vector loops, values at and beyond its range.
TEST_F(Candidates, IntegerSumMatchesTheSumInOrder) {
  const float inf = INFINITY, nan = NAN;
  struct {
    const char* what;
    float value;  // put at every third place, or 0 for none
    bool exact;
  } cases[] = {{"integers", 0.0f, true},          {"2^22 - 1", 4194303.0f, true},   {"-(2^22 - 1)", -4194303.0f, true},
               {"-0", -0.0f, true},               {"2^22", 4194304.0f, false},      {"-2^22", -4194304.0f, false},
               {"2^31", 2147483648.0f, false},    {"a fraction", 0.5f, false},      {"infinity", inf, false},
               {"NaN", nan, false}};
  for (bool wide : {false, true}) {
    pitch_kernels::select_kernels(wide);
    // 511 is the longest array that is summed; 512 must be refused even when it holds small
    // integers.
    for (int n : {1, 7, 8, 9, 31, 331, 511, 512}) {
      for (const auto& c : cases) {
        std::vector<float> x(n);
        for (int i = 0; i < n; i++) x[i] = static_cast<float>((i * 7919) % 2001 - 1000);
        // -0 compares equal to 0, so the sign bit tells that row from the one that puts nothing
        // in.
        if (c.value != 0.0f || std::signbit(c.value))
          for (int i = n / 2; i < n; i += 3) x[i] = c.value;
        double sum = -1.0, plain = 0.0;
        for (float v : x) plain += v;
        const bool exact = pitch_kernels::integer_sum(x.data(), n, &sum);
        EXPECT_EQ(exact, c.exact && n < 512) << c.what << ", n " << n << ", wide " << wide;
        // After a refusal the sum is not looked at. For integers of this size the plain double sum
        // is exact, so equality is the right test.
        if (exact) {
          EXPECT_EQ(sum, plain) << c.what << ", n " << n << ", wide " << wide;
        }
      }
    }
  }
  pitch_kernels::select_kernels(true);
}

// The coarse searches of a buffer's frames at once: each frame's values and
// results as crossf gives them, silent frames included.
TEST_F(Candidates, CoarseSearchesMatchCrossfFrameByFrame) {
  // Frames are 160 / 8 = 20 samples apart. The last one starts at 340 and needs 16 + 3 + 37 = 56
  // more, which ends within the 424.
  std::vector<float> dec(20 * 18 + 64);
  for (size_t i = 0; i < dec.size(); i++)
    dec[i] = static_cast<float>(2500.0 * std::sin(0.7 * i) + 900.0 * std::sin(2.1 * i) + 0.3);
  for (int i = 100; i < 180; i++)  // frames 5 ... 7 silent (their windows, not their lags)
    dec[i] = 0.0f;
  for (bool wide : {false, true}) {
    pitch_kernels::select_kernels(wide);
    const float* correl;
    const coarse_search* res;
    coarse_searches(&ps, dec.data(), 18, 160, 120, 8, 29, 292, &correl, &res);
    for (int f = 0; f < 18; f++) {
      std::vector<float> want(37);
      float eng, maxval;
      int maxloc;
      // The full-rate numbers 120, 29 and 292 become 16, 3 and 37 after decimation by 8.
      crossf(&ps, dec.data() + 20 * f, 16, 3, 37, &eng, &maxloc, &maxval, want.data());
      EXPECT_EQ(res[f].engref, eng) << f;
      EXPECT_EQ(res[f].maxloc, maxloc) << f;
      EXPECT_EQ(res[f].maxval, maxval) << f;
      // The frames' values lie one after another, 37 to a frame.
      EXPECT_EQ(std::vector<float>(correl + 37 * f, correl + 37 * (f + 1)), want) << f;
    }
    // Its window, samples 120 to 135, lies within the zeroed stretch, which proves that the silent
    // case was reached.
    EXPECT_EQ(res[6].engref, 0.0f);
  }
  pitch_kernels::select_kernels(true);
}

// find_frame_candidates against its steps run one by one, with the fine
// peaks picked over the whole lag range.
TEST_F(Candidates, FrameCandidatesMatchTheStepsOneByOne) {
  const std::vector<short> speech = pitch_test::speechlike(3361 * 4, 16000.0, 5);
  std::vector<float> x(speech.begin(), speech.end());
  for (int i = 0; i < 3361; i++)  // the last part: a tone with many close candidates
    x[3 * 3361 + i] = static_cast<float>(std::lrint(6000.0 * std::sin(2.0 * M_PI * 520.0 * i / 16000.0) +
                                                    3000.0 * std::sin(2.0 * M_PI * 53.0 * i / 16000.0)));
  pitch_params par = tracker_params();
  for (int part = 0; part < 4; part++) {
    const float* sig = x.data() + 3361 * part;
    int n_dec = (17 * 160 + 441) / 8;
    // A fresh decimator state for each part, separate from the ps used by the searches.
    pitch_state dec_ps;
    const float* dec = downsample(&dec_ps, sig, 3361, 2880, 16000.0, &n_dec, 8, 1, 0);
    ASSERT_NE(dec, nullptr);
    for (int frame = 0; frame < 18; frame++) {
      std::vector<float> correl(292), want_correl(292);
      frame_correlation cp{0.0f, 0, correl.data()};
      float peaks[148], eng, maxval;
      int locs[148], maxloc, count;
      find_frame_candidates(&ps, sig, dec, frame, 160, 120, 8, 29, 292, &eng, &maxloc, &maxval, &cp, peaks, locs,
                            &count, &par);

      frame_correlation w{0.0f, 0, want_correl.data()};
      float wpeaks[148], weng, wmax;
      int wlocs[148], wloc, wcount;
      crossf(&ps, dec + frame * 20, 16, 3, 37, &weng, &wloc, &wmax, w.correl);
      // The picker takes its clip level from max_value and turns indexes into lags with first_lag,
      // so both must be set before it runs.
      w.max_value = wmax;
      w.first_lag = 3;
      pick_correlation_peaks(&w, wpeaks, wlocs, 37, &wcount, par.peak_threshold);
      for (int k = 0; k < wcount; k++) {
        float off, y;
        // Points at the entry before the peak. The picker leaves out index 0, so that entry
        // exists.
        parabolic_peak(w.correl + (wlocs[k] - 3 - 1), &off, &y);
        // Goes back to full-rate lags: 10 with offset 0.25 gives 80 + 2 = 82. The cast cuts toward
        // zero, so an offset of -0.25 adds -1.
        wlocs[k] = wlocs[k] * 8 + static_cast<int>(off * 8 + 0.5);
        // Uses the lag just converted, so it must come second. At lag 80 the factor is 1 - 80 *
        // 0.3 / 292, about 0.918, which favours short lags.
        wpeaks[k] = static_cast<float>(y * (1.0 - wlocs[k] * (par.lag_penalty / 292)));
      }
      // Pruned before the fine search, so that it visits at most 19 neighbourhoods.
      prune_candidates(wpeaks, wlocs, &wcount, par.max_candidates);
      crossfi(&ps, sig + frame * 160, 120, 29, 292, 7, &weng, &wloc, &wmax, w.correl, wlocs, wcount);
      w.max_value = wmax;
      w.first_lag = 29;
      // Lags outside the neighbourhoods are zero and cannot pass a positive clip, so scanning the
      // whole range finds the same peaks.
      pick_correlation_peaks(&w, wpeaks, wlocs, 292, &wcount, par.peak_threshold);
      prune_candidates(wpeaks, wlocs, &wcount, par.max_candidates);

      ASSERT_EQ(count, wcount) << part << " " << frame;
      // Keeps the comparison below from passing on empty lists.
      EXPECT_GT(count, 0) << part << " " << frame;
      for (int k = 0; k < count; k++) {
        EXPECT_EQ(locs[k], wlocs[k]) << part << " " << frame << " " << k;
        EXPECT_EQ(peaks[k], wpeaks[k]) << part << " " << frame << " " << k;
      }
      EXPECT_EQ(maxval, wmax);
      EXPECT_EQ(correl, want_correl);
    }
  }
}

}  // namespace
