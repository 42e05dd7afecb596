/*
 * Checks the dynamic-programming F0 tracker at 16 kHz, both as a whole and in its parts. The
 * fixture prepares a fresh state for each test and takes from it the buffer length and advance,
 * with which feed() cuts a signal into overlapping buffers and collects what dp_f0 reports.
 * Whole-signal tests look at the count, order and values of those reports. The others call the
 * transition costs, the linking of frames and small helpers directly, comparing them with
 * hand-worked numbers or with a plainer way to the same result.
 */
#include "pitch/dp_f0.h"
#include "pitch/dp_f0_testing.h"
#include "pitch/pitch_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "pitch/decimate.h"
#include "pitch/stationarity.h"
#include "pitch/sigproc.h"
#include "tests/pitch/signals.h"

namespace {

constexpr double kRate = 16000.0;

pitch_params tracker_params() {
  // The values are positional, so they must follow the field order of pitch_params. The 50 and 550
  // Hz limits become the lags 320 and 29 at 16 kHz, and the 0.01 s step becomes a hop of 160
  // samples.
  return pitch_params{0.3f, 0.3f, 0.02f, 0.005f, 0.5f, 0.5f, 0.0f, 0.35f, 50.0f, 550.0f, 0.01f, 0.0075f, 20};
}

class Tracker : public ::testing::Test {
 protected:
  pitch_state ps;
  pitch_params par = tracker_params();
  int buffer_len = 0, advance = 0;
  void SetUp() override { ASSERT_EQ(prepare_dp_tracker(&ps, kRate, &par, &buffer_len, &advance), 0); }
  void TearDown() override {
    release_frame_scratch(&ps);
    release_decimator_scratch(&ps);
    release_dp_state(&ps);
  }

  // Holds copies of the values dp_f0 points to, so a report does not depend on what a later call
  // does with those arrays.
  struct report {
    int count;
    std::vector<float> f0, vuv;
  };
  // Feeds x in overlapping buffers as the driver does; one report per buffer.
  std::vector<report> feed(const std::vector<float>& x) {
    std::vector<report> reports;
    std::vector<float> buf(buffer_len, 0.0f);
    const int n = static_cast<int>(x.size());
    for (int start = 0;; start += advance) {
      int valid = std::min(buffer_len, n - start);
      std::copy(x.begin() + start, x.begin() + start + valid, buf.begin());
      // A remainder that exactly fills the buffer is last too; going on would leave just 481
      // samples, too few for a frame. With 14881 samples the starts are 0, 2880, 5760, 8640 and
      // 11520, where 3361 remain and the loop ends after five reports.
      int last = valid < buffer_len || n - start == buffer_len;
      float *f0p, *vuvp, *rms, *acpk;
      int count = -1;
      EXPECT_EQ(dp_f0(&ps, buf.data(), valid, advance, kRate, &par, &f0p, &vuvp, &rms, &acpk, &count, last), 0);
      reports.push_back({count, {f0p, f0p + count}, {vuvp, vuvp + count}});
      if (last) break;
    }
    return reports;
  }
};

TEST_F(Tracker, DerivedQuantitiesAt16kHz) {
  dp_quantities q = dp_tracker_quantities(&ps);
  EXPECT_EQ(q.frame_hop, 160);
  EXPECT_EQ(q.corr_window, 120);
  EXPECT_EQ(q.min_lag, 29);
  EXPECT_EQ(q.max_lag, 320);
  // Both end lags count: 320 - 29 + 1 = 292.
  EXPECT_EQ(q.lag_count, 292);
  EXPECT_EQ(q.frame_span, 441);
  EXPECT_EQ(q.peak_capacity, 148);
  EXPECT_EQ(q.converge_after, 50);
  EXPECT_EQ(q.force_after, 100);
  EXPECT_EQ(q.ring_size, 150);
  EXPECT_EQ(q.frames_per_buffer, 18);
  EXPECT_EQ(q.frame_pad, 481);
  EXPECT_EQ(q.decimation, 8);
  // One advance of 18 hops of 160 samples, 2880, plus the pad of 481 that the next buffer sees
  // again.
  EXPECT_EQ(buffer_len, 3361);
  EXPECT_EQ(advance, 2880);
  EXPECT_EQ(q.interval, 0.01f);
  EXPECT_EQ(q.ln2, 0.6931472f);
  EXPECT_EQ(q.lag_slope, 0.3f / 320);
  EXPECT_EQ(q.f0_change_weight, 2.0f);
  EXPECT_EQ(window_stats_count(&ps), 2);
}

// The logarithm of two lags' ratio from the table of the lags' logarithms
// is that of their quotient, for every pair of lags and beyond the range.
TEST_F(Tracker, LagRatioLogarithmsAreTheQuotients) {
  const dp_quantities q = dp_tracker_quantities(&ps);
  // Counted rather than asserted pair by pair, so a broken table gives one failure instead of up
  // to 103684.
  int mismatches = 0;
  for (int a = 1; a <= q.max_lag + 2; a++)
    for (int b = 1; b <= q.max_lag + 2; b++) {
      const float want = static_cast<float>(std::log(static_cast<double>(a) / b));
      const float got = dp_lag_ratio_log(&ps, a, b);
      mismatches += std::memcmp(&want, &got, sizeof want) != 0;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(Tracker, TransitionCosts) {
  // An exact octave costs only the 0.35 octave penalty times the weight 2. As a plain change it
  // would cost 2 x ln 2, about 1.39.
  EXPECT_NEAR(dp_voiced_cost(&ps, 160, 80), 0.7, 1e-6);  // an octave down
  EXPECT_NEAR(dp_voiced_cost(&ps, 80, 160), 0.7, 1e-6);  // an octave up
  EXPECT_EQ(dp_voiced_cost(&ps, 80, 80), 0.0f);
  EXPECT_NEAR(dp_voiced_cost(&ps, 88, 80), 2.0 * std::log(1.1), 1e-6);
  // Near an octave the octave branch is cheaper than the plain change.
  EXPECT_NEAR(dp_voiced_cost(&ps, 170, 80), 2.0 * (0.35 + std::log(170.0 / 160.0)), 1e-5);
  // The first argument is weighted by 0.5. The second, a ratio, divides 0.5 at an onset and
  // multiplies it at an offset, so with a ratio of 2 the onset adds 0.25 and the offset 1.0.
  EXPECT_NEAR(dp_onset_cost(&ps, 1.0f, 1.0f), 1.005, 1e-6);
  EXPECT_NEAR(dp_offset_cost(&ps, 0.4f, 2.0f), 0.005 + 0.5 * 0.4 + 1.0, 1e-6);
  EXPECT_NEAR(dp_onset_cost(&ps, 0.4f, 2.0f), 0.005 + 0.5 * 0.4 + 0.25, 1e-6);
}

TEST_F(Tracker, SingleLastBufferReportsEveryFrameNewestFirst) {
  // A rising glide, 150 to 250 Hz.
  std::vector<float> x(3361);
  // The phase is summed step by step, so that the frequency at each sample is the one in the
  // formula; multiplying a changing frequency by the time would glide faster.
  double phase = 0.0;
  for (int i = 0; i < 3361; i++) {
    phase += 2.0 * M_PI * (150.0 + 100.0 * i / 3361.0) / kRate;
    x[i] = static_cast<float>(std::lrint(7000.0 * std::sin(phase)));
  }
  std::vector<report> r = feed(x);
  ASSERT_EQ(r.size(), 1u);
  // (3361 - 481) / 160 = 18 frames, all reported at once because the only buffer is also the last.
  ASSERT_EQ(r[0].count, 18);
  for (int m = 1; m < 18; m++) {
    EXPECT_EQ(r[0].vuv[m], 1.0f);
    EXPECT_GT(r[0].f0[m - 1], r[0].f0[m]) << m;  // index 0 is the newest frame
  }
}

TEST_F(Tracker, ReportsWaitForFiftyPendingFrames) {
  std::vector<float> x(2880 * 5 + 481);
  for (size_t i = 0; i < x.size(); i++)
    x[i] = static_cast<float>(std::lrint(7000.0 * std::sin(2.0 * M_PI * 210.0 * i / kRate)));
  std::vector<report> r = feed(x);
  ASSERT_EQ(r.size(), 5u);
  // Each buffer adds 18 frames, so 18 and then 36 are pending, still short of 50.
  EXPECT_EQ(r[0].count, 0);
  EXPECT_EQ(r[1].count, 0);
  EXPECT_GT(r[2].count, 0);  // 54 pending and a steady tone: the paths merge
  EXPECT_LE(r[2].count, 54);
  int total = 0;
  for (const report& rep : r) {
    total += rep.count;
    for (int m = 0; m < rep.count; m++) EXPECT_NEAR(rep.f0[m], 210.0, 2.0);
  }
  // Five buffers of 18 frames: each frame is reported once, and the last call leaves none pending.
  EXPECT_EQ(total, 90);
}

TEST_F(Tracker, SilenceIsUnvoicedEverywhere) {
  std::vector<float> x(2880 * 6 + 481, 0.0f);
  std::vector<report> r = feed(x);
  int total = 0;
  for (const report& rep : r) {
    total += rep.count;
    for (int m = 0; m < rep.count; m++) {
      EXPECT_EQ(rep.f0[m], 0.0f);
      EXPECT_EQ(rep.vuv[m], 0.0f);
    }
  }
  EXPECT_EQ(total, 108);
}

// Linking a frame to its predecessors by the ordered search gives what
// evaluating every transition gives, bit for bit: random lags and costs,
// ties, signed zeros, infinities, NaN (the plain scan then), onsets that
// cost nothing, everything or NaN, and more predecessors than the search
// takes.
TEST_F(Tracker, LinkingMatchesThePlainScan) {
  // The frame_dp points into this object's own vectors, so a copy would still refer to the
  // original's storage; build each one in place. Back pointers start at -1, which makes a link
  // that was never written stand out.
  struct hypotheses {
    std::vector<short> locs, prept;
    std::vector<float> pvals, mpvals, dpvals, around;
    frame_dp dp;
    explicit hypotheses(int n) : locs(n), prept(n, -1), pvals(n), mpvals(n), dpvals(n), around(3 * n) {
      dp = {static_cast<short>(n), locs.data(),   pvals.data(), mpvals.data(),
            prept.data(),          dpvals.data(), around.data()};
    }
  };
  const float inf = INFINITY;
  struct {
    int np, nc;
    std::vector<float> costs;  // the predecessors' costs are drawn from these (empty: uniform in [0, 3))
    float stat, ratio;
  } cases[] = {
      {21, 21, {}, 0.3f, 1.0f},
      {7, 5, {}, 0.1f, 0.02f},  // a dear onset: every predecessor a candidate
      {5, 9, {}, 0.1f, 50.0f},  // a cheap onset
      {12, 12, {0.5f, 1.0f, 1.5f}, 0.2f, 1.0f},
      {9, 9, {0.0f, -0.0f}, 0.0f, 1.0f},
      {10, 8, {inf, 1.0f, FLT_MAX, -inf}, 0.2f, 1.0f},
      {6, 6, {1.0f, NAN, 2.0f}, 0.2f, 1.0f},
      {8, 8, {}, 0.2f, 0.0f},  // an infinite onset
      {8, 8, {}, NAN, 1.0f},
      {1, 4, {}, 0.2f, 1.0f},
      {4, 1, {}, 0.2f, 1.0f},
      {70, 21, {}, 0.2f, 1.0f},
  };
  pitch_test::lcg rng(5);
  for (const auto& c : cases) {
    for (int round = 0; round < 40; round++) {
      hypotheses prev(c.np), fast(c.nc), plain(c.nc);
      for (int j = 0; j < c.np; j++) {
        const double u = (rng.next() + 1.0) / 2.0;
        // The last predecessor is the unvoiced one, marked by lag -1. The voiced lags take only
        // the 12 values 29, 53, up to 293, so equal lags turn up often.
        prev.locs[j] = j == c.np - 1 ? -1 : static_cast<short>(29 + static_cast<int>(u * 12.0) * 24);
        // Drawn even when the list is empty, where it is 0 and goes unused, so each predecessor
        // takes two random numbers in every case.
        const int pick = static_cast<int>((rng.next() + 1.0) / 2.0 * c.costs.size());
        prev.dpvals[j] = c.costs.empty() ? static_cast<float>(3.0 * u) : c.costs[pick];
      }
      for (int k = 0; k < c.nc; k++) {
        const double u = (rng.next() + 1.0) / 2.0;
        fast.locs[k] = plain.locs[k] = k == c.nc - 1 ? -1 : static_cast<short>(29 + static_cast<int>(u * 291.0));
        fast.mpvals[k] = plain.mpvals[k] = static_cast<float>(u);
      }
      dp_link(&ps, &prev.dp, &fast.dp, c.stat, c.ratio, false);
      dp_link(&ps, &prev.dp, &plain.dp, c.stat, c.ratio, true);
      EXPECT_EQ(fast.prept, plain.prept) << "np " << c.np << ", round " << round;
      // Compared as bytes, since == would fail on equal NaNs and would let 0.0 pass for -0.0.
      EXPECT_EQ(0, std::memcmp(fast.dpvals.data(), plain.dpvals.data(), sizeof(float) * c.nc))
          << "np " << c.np << ", round " << round;
    }
  }
}

// The predecessors' search order: a stable sort by cost, with ties, signed
// zeros and infinities; none when a cost is NaN.
TEST(TrackerHelpers, PredecessorOrderIsAStableSort) {
  const float inf = INFINITY;
  const std::vector<std::vector<float>> cases = {
      {},
      {3.0f},
      {2.0f, 1.0f, 2.0f, 0.5f, 1.0f},
      {0.0f, -0.0f, 0.0f, -1.0f},
      {inf, 1.0f, inf, -inf, 1e30f, FLT_MAX},
      {5.0f, 5.0f, 5.0f, 5.0f},
  };
  std::vector<std::vector<float>> all = cases;
  std::vector<float> many(64);
  // Only 11 distinct costs over 64 entries, so a sort that is not stable would show.
  for (int i = 0; i < 64; i++) many[i] = static_cast<float>((i * 37) % 11) * 0.25f;
  all.push_back(many);
  for (const auto& v : all) {
    const int n = static_cast<int>(v.size());
    std::vector<int> want(n), got(64, -1);
    for (int i = 0; i < n; i++) want[i] = i;
    // The comparison sees 0.0 and -0.0 as equal, so they keep their input order: the fourth case
    // gives 3, 0, 1, 2.
    std::stable_sort(want.begin(), want.end(), [&](int a, int b) { return v[a] < v[b]; });
    ASSERT_TRUE(order_by_cost(v.data(), n, got.data()));
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + n), want) << "n = " << n;
  }
  const float with_nan[] = {1.0f, NAN, 0.0f};
  int order[3];
  EXPECT_FALSE(order_by_cost(with_nan, 3, order));
}

TEST(TrackerHelpers, RoundingAndFrameCount) {
  struct {
    double x;
    // For 0.49999999999999994 the sum with 0.5 rounds up to 1.0 in double, so adding a half and
    // truncating would give 1 instead of 0.
    int expect;
  } rounding[] = {{2.5, 3}, {-2.5, -3}, {2.4999, 2}, {-0.5, -1}, {0.49999999999999994, 0}, {159.9999, 160}};
  for (auto c : rounding) EXPECT_EQ(round_half_away(c.x), c.expect) << c.x;
  EXPECT_EQ(count_frames(480, 481, 160), 0);
  EXPECT_EQ(count_frames(640, 481, 160), 0);
  // A frame needs a whole hop beyond the pad: 481 + 160 = 641 is the first length that yields one.
  EXPECT_EQ(count_frames(641, 481, 160), 1);
  EXPECT_EQ(count_frames(3361, 481, 160), 18);
}

TEST(TrackerHelpers, AllocFramesStartEmptyAndLinked) {
  dp_frame* f = alloc_frames(3, 20);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(f[i].dp->cand_count, 0);
    EXPECT_EQ(f[i].prev, i > 0 ? f + i - 1 : nullptr);
    EXPECT_EQ(f[i].next, i < 2 ? f + i + 1 : nullptr);
    for (int k = 0; k < 20; k++) {
      EXPECT_EQ(f[i].dp->dpvals[k], 0.0f);
      EXPECT_EQ(f[i].dp->prept[k], 0);
      // Each frame is filled before the next one is checked for zeros, so arrays overlapping into
      // a later frame would be caught as well.
      f[i].dp->locs[k] = f[i].dp->prept[k] = static_cast<short>(k);  // every array of every frame writable
      f[i].dp->pvals[k] = f[i].dp->mpvals[k] = f[i].dp->dpvals[k] = 1.0f;
      for (int c = 0; c < 3; c++) f[i].dp->around[3 * k + c] = 1.0f;
    }
  }
  free(f);
}

}  // namespace
