// Contour scoring: score curve, invariance, gap bridging, resampling, material.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pitch/compare_f0.h"

namespace {

using Contour = std::vector<float>;

// A voiced melody with a rise and a fall around 220 Hz.
Contour melody(int n, float scale = 1.0f) {
  Contour c(n);
  for (int i = 0; i < n; i++) c[i] = scale * (float)(220.0 * std::exp(0.2 * std::sin(i * 0.15)));
  return c;
}

struct Result {
  float score;
  Contour first, second, out;
};

Result compare(Contour first, Contour second) {
  Contour out(first.size(), -7.0f);
  const float score = compare_f0(first.data(), (int)first.size(), second.data(), (int)second.size(), out.data());
  return {score, first, second, out};
}

const float TOP_SCORE = 98.775f;

TEST(ScoreCurve, MatchesTable) {
  const struct {
    float x, score, tol;
  } table[] = {
      {0, 98.775f, 5e-4f}, {1, 98.113f, 5e-4f}, {5, 89.98f, 5e-3f},  {10, 50.0f, 1e-5f},
      {15, 10.02f, 5e-3f}, {20, 1.225f, 5e-4f}, {30, 0.015f, 5e-4f},
  };
  for (const auto& row : table) EXPECT_NEAR(f0_distance_score(row.x), row.score, row.tol) << "x = " << row.x;
}

TEST(CompareF0, IdenticalContoursScoreTopAndAreNormalised) {
  Contour c = melody(80);
  for (int i = 30; i < 35; i++)  // a short gap, bridged in both
    c[i] = 0.0f;
  for (int i = 60; i < 80; i++)  // unvoiced to the end
    c[i] = 0.0f;
  const Result r = compare(c, c);
  EXPECT_NEAR(r.score, TOP_SCORE, 5e-4f);
  EXPECT_EQ(r.out, r.first);

  double logSum = 0;
  int voiced = 0;
  for (int i = 0; i < 80; i++) {
    if (i >= 60) {
      EXPECT_EQ(r.first[i], 1.0f) << i;
    } else {
      EXPECT_GT(r.first[i], 50.0f) << i;
      logSum += std::log(r.first[i]);
      voiced++;
    }
  }
  EXPECT_NEAR(logSum / voiced, 4.6, 1e-4);
}

TEST(CompareF0, ConstantFactorScoresAsIdentical) {
  for (float factor : {0.5f, 1.7f, 3.0f}) {
    Contour a = melody(100);
    Contour b = melody(100, factor);
    for (int i = 40; i < 52; i++) a[i] = b[i] = 0.0f;
    const Result r = compare(a, b);
    EXPECT_NEAR(r.score, TOP_SCORE, 1e-3f) << factor;
  }
}

TEST(CompareF0, DifferentMelodyScoresLower) {
  Contour rising(100), falling(100);
  for (int i = 0; i < 100; i++) {
    rising[i] = 200.0f + 2.0f * i;
    falling[i] = 400.0f - 2.0f * i;
  }
  const float same = compare(rising, rising).score;
  const float other = compare(rising, falling).score;
  EXPECT_LT(other, same - 1.0f);
}

TEST(CompareF0, SmoothsEachVoicedRunFromItsStart) {
  // Two runs with a step each, 40 unvoiced frames apart (not bridged).
  Contour c(100, 0.0f);
  for (int i = 0; i < 30; i++) c[i] = i < 15 ? 100.0f : 200.0f;
  for (int i = 70; i < 100; i++) c[i] = i < 85 ? 300.0f : 150.0f;
  Contour expect = c;
  for (int pass = 0; pass < 2; pass++)
    for (int j = 0; j + 1 < 100; j++)
      if (expect[j] != 0 && expect[j + 1] != 0) expect[j + 1] = (float)(0.8 * expect[j] + 0.2 * expect[j + 1]);
  const Result r = compare(c, c);
  // Normalisation scales every voiced frame by one factor.
  const double factor = r.first[0] / expect[0];
  for (int i : {1, 15, 16, 17, 29, 70, 85, 86, 99}) EXPECT_NEAR(r.first[i] / expect[i], factor, 1e-5 * factor) << i;
  // Pass one gives 120, 136 at frames 15, 16; pass two 104, 110.4.
  EXPECT_NEAR(expect[16], 110.4, 1e-4);
}

// Bridging is visible in `second`, which compare_f0 changes by bridging only.
TEST(CompareF0, BridgesGapsShorterThanThirtyFrames) {
  const struct {
    int len, gapStart, gapLen;
    bool bridged;
  } cases[] = {
      {100, 20, 1, true},   {100, 20, 29, true},
      {100, 20, 30, false}, {100, 70, 29, true},  // starts at frame len - 30, the last bridged
      {100, 71, 28, false},                       // starts within the last 29 frames
      {30, 5, 3, false},                          // contours shorter than 31 frames are left alone
  };
  for (const auto& tc : cases) {
    Contour second(tc.len, 100.0f);
    for (int i = tc.gapStart + tc.gapLen; i < tc.len; i++) second[i] = 200.0f;
    for (int i = tc.gapStart; i < tc.gapStart + tc.gapLen; i++) second[i] = 0.0f;
    const Result r = compare(melody(50), second);
    for (int m = 1; m <= tc.gapLen; m++) {
      const int i = tc.gapStart + m - 1;
      const double t = (double)m / (tc.gapLen + 1);
      const float expect = tc.bridged ? (float)((1 - t) * 100.0 + t * 200.0) : 0.0f;
      EXPECT_EQ(r.second[i], expect) << "len " << tc.len << " gap " << tc.gapStart << "+" << tc.gapLen << " frame "
                                     << i;
    }
  }
}

TEST(CompareF0, LeadingUnvoicedFramesStayUnvoiced) {
  Contour second(60, 150.0f);
  for (int i = 0; i < 5; i++) second[i] = 0.0f;
  const Result r = compare(melody(60), second);
  for (int i = 0; i < 5; i++) EXPECT_EQ(r.second[i], 0.0f);
}

TEST(CompareF0, ResamplesLongerAndShorterContours) {
  // A contour at twice the frame rate is compressed exactly onto the first.
  const Contour first = melody(60);
  Contour dense(120);
  for (int i = 0; i < 120; i++) dense[i] = (float)(220.0 * std::exp(0.2 * std::sin(i * 0.075)));
  for (int i = 0; i < 60; i++) dense[2 * i] = first[i];
  EXPECT_NEAR(compare(first, dense).score, TOP_SCORE, 1e-3f);

  // A shorter one is stretched in log frequency; an unvoiced frame makes
  // every frame interpolated from it unvoiced (1.0 on return).
  Contour sparse(20, 180.0f);
  sparse[5] = 0.0f;
  const Result r = compare(Contour(40, 200.0f), sparse);
  for (int i = 0; i < 40; i++) {
    const bool unvoiced = i >= 9 && i <= 11;  // p = i / 2 in (4, 6)
    EXPECT_EQ(r.out[i] == 1.0f, unvoiced) << i;
  }
}

TEST(CompareF0, VoicingMismatchCostsHalfTheSquaredLogValue) {
  Contour second(40, 100.0f);
  second[39] = 0.0f;  // too late to be bridged
  const Result r = compare(Contour(40, 100.0f), second);
  // D1 = 0.5 x 4.6^2 over 40 frames; no movement differences.
  const double x = 0.5 * 4.6 * 4.6 / 40;
  EXPECT_NEAR(r.score, 100 - 100 / (1 + std::exp(-0.0439 * (10 * x - 100))), 1e-3);
}

TEST(CompareF0, TooLittleMaterialScoresZero) {
  // 11 frames are the fewest that give the 10 movement pairs needed.
  const struct {
    int n;
    bool scores;
  } cases[] = {{0, false}, {9, false}, {10, false}, {11, true}};
  for (const auto& tc : cases) {
    const Contour c = melody(tc.n);
    const float score = compare(c, c).score;
    if (tc.scores)
      EXPECT_NEAR(score, TOP_SCORE, 5e-4f) << tc.n;
    else
      EXPECT_EQ(score, 0.0f) << tc.n;
  }

  // Plenty of voiced frames, but never in both contours at once.
  Contour early(60, 0.0f), late(60, 0.0f);
  for (int i = 0; i < 20; i++) early[i] = 120.0f;
  for (int i = 40; i < 60; i++) late[i] = 120.0f;
  EXPECT_EQ(compare(early, late).score, 0.0f);
}

TEST(CompareF0, EmptyContours) {
  // No first frames: nothing written to first or out, second still bridged.
  Contour second(40, 100.0f);
  second[3] = 0.0f;
  float out = -7.0f;
  float first = 123.0f;
  EXPECT_EQ(compare_f0(&first, 0, second.data(), 40, &out), 0.0f);
  EXPECT_EQ(first, 123.0f);
  EXPECT_EQ(out, -7.0f);
  EXPECT_EQ(second[3], 100.0f);

  // No second frames: out is all unvoiced.
  const Result r = compare(melody(40), Contour());
  EXPECT_EQ(r.score, 0.0f);
  EXPECT_EQ(r.out, Contour(40, 1.0f));
}

}  // namespace
