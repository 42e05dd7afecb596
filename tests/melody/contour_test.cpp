// Contour repair and normalisation on synthetic contours.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "melody/contour.h"
#include "melody/match.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A phrase of n frames: a rise, a fall and a final rise, in semitones re 100 Hz.
std::vector<double> Phrase(int n, double level = 0) {
  std::vector<double> st(n);
  for (int k = 0; k < n; k++) {
    const double x = static_cast<double>(k) / (n - 1);
    st[k] = level + 4 * std::sin(2 * M_PI * x) + 3 * x * x * x;
  }
  return st;
}

TEST(MelodyRepair, RemovesOctaveSlipsBurstsAndSpikes) {
  const std::vector<double> clean = Phrase(200);
  struct Case {
    const char* what;
    std::vector<int> frames;
    double shift;
  };
  const Case cases[] = {
      {"single frame an octave up", {50}, 12},
      {"single frame an octave down", {120}, -12},
      {"last frame an octave up, where a question rises", {199}, 12},
      {"first frame an octave down", {0}, -12},
      {"burst of two frames at 4x", {80, 81}, 24},
      {"0.4 s tracked an octave up", {}, 12},
      {"spike of 4 semitones", {140}, 4},
      {"60 ms a fifth up, back by a jump", {60, 61, 62, 63, 64, 65}, 7},
  };
  for (const Case& c : cases) {
    std::vector<double> st = clean;
    std::vector<int> frames = c.frames;
    if (frames.empty())
      for (int k = 100; k < 140; k++) frames.push_back(k);
    for (int k : frames) st[k] += c.shift;
    melody::RepairContour(st);
    std::vector<double> ref = clean;
    melody::RepairContour(ref);
    double worst = 0;
    int kept = 0;
    for (int k = 0; k < 200; k++) {
      if (std::isnan(st[k])) continue;
      kept++;
      worst = std::max(worst, std::fabs(st[k] - ref[k]));
    }
    EXPECT_LT(worst, 1.0) << c.what;
    EXPECT_GE(kept, 190 - static_cast<int>(frames.size())) << c.what;
  }
}

TEST(MelodyRepair, KeepsAGenuineFinalRise) {
  // A question's rise of 10 semitones over its last 0.3 s is melody, not a slip.
  std::vector<double> st(150, 0.0);
  for (int k = 120; k < 150; k++) st[k] = 10.0 * (k - 120) / 29.0;
  st[119] = NaN;  // an unvoiced consonant before the last word
  std::vector<double> repaired = st;
  melody::RepairContour(repaired);
  EXPECT_NEAR(repaired[149], 10.0, 1.0);
  EXPECT_NEAR(repaired[135], st[135], 0.5);
}

TEST(MelodyRepair, QuietFramesAreNotMelody) {
  std::vector<double> st(100, 2.0), energy(100, -20.0);
  for (int k = 70; k < 100; k++) energy[k] = -20.0 - melody::kQuietGateDb - 10;  // an echo far under the voice
  energy[10] = -20.0 - melody::kQuietGateDb + 5;                                 // a weak syllable: still voice
  melody::GateQuiet(st, energy);
  EXPECT_FALSE(std::isnan(st[10]));
  EXPECT_FALSE(std::isnan(st[69]));
  for (int k = 70; k < 100; k++) EXPECT_TRUE(std::isnan(st[k])) << k;
}

TEST(MelodyRepair, CentresOnTheSpeakersMedian) {
  std::vector<double> st = {NaN, 1, 2, 3, NaN, 10};
  EXPECT_DOUBLE_EQ(melody::CentreOnMedian(st), 2.5);
  EXPECT_DOUBLE_EQ(st[1], -1.5);
  EXPECT_TRUE(std::isnan(st[0]));
  std::vector<double> none = {NaN, NaN};
  EXPECT_EQ(melody::CentreOnMedian(none), 0);
}

TEST(MelodyRepair, SemitonesOfHertz) {
  const auto st = melody::ToSemitones({100.0f, 200.0f, 0.0f, 50.0f});
  EXPECT_DOUBLE_EQ(st[0], 0);
  EXPECT_DOUBLE_EQ(st[1], 12);
  EXPECT_TRUE(std::isnan(st[2]));
  EXPECT_DOUBLE_EQ(st[3], -12);
}

}  // namespace

namespace {

TEST(MelodyRepair, ACreakyStretchBarelyMovesTheMatch) {
  // 0.3 s of creak: the tracker alternates by 2.5 semitones about the voice
  // and drops an octave now and then.
  std::vector<double> clean = Phrase(200), creaky = clean;
  for (int k = 120; k < 150; k++) creaky[k] += (k % 2 ? 2.5 : -2.5) + (k % 7 == 0 ? -12 : 0);
  auto contour = [](std::vector<double> st) {
    melody::RepairContour(st);
    melody::CentreOnMedian(st);
    melody::Contour c;
    c.semitones = st;
    for (std::size_t k = 0; k < st.size(); k++) {
      c.seconds.push_back(melody::FrameTime(static_cast<int>(k)));
      c.voiced += !std::isnan(st[k]);
    }
    return c;
  };
  melody::MelodyResult m;
  ASSERT_TRUE(melody::Compare(contour(clean), contour(creaky), m));
  EXPECT_GE(m.match, 85) << m.distance_semitones;
}

}  // namespace
