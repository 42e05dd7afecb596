// Alignment and the match on synthetic contours: what a learner cannot copy
// (pitch level, rate, pauses) costs nothing; another melody costs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "melody/align.h"
#include "melody/bands.h"
#include "melody/contour.h"
#include "melody/match.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Contour of a melody m(x), x in [0, 1], over `frames` frames at `level`
// semitones, with unvoiced gaps [from, to) given as fractions of the frames.
template <class F>
melody::Contour Make(F m, int frames, double level, std::vector<std::pair<double, double>> gaps = {}) {
  melody::Contour c;
  std::vector<double> st(frames);
  for (int k = 0; k < frames; k++) st[k] = level + m(static_cast<double>(k) / (frames - 1));
  for (auto [from, to] : gaps)
    for (int k = static_cast<int>(from * frames); k < static_cast<int>(to * frames); k++) st[k] = NaN;
  melody::CentreOnMedian(st);
  c.semitones = st;
  c.seconds.resize(frames);
  for (int k = 0; k < frames; k++) {
    c.seconds[k] = melody::FrameTime(k);
    c.voiced += !std::isnan(st[k]);
  }
  return c;
}

double Statement(double x) { return 3 * std::sin(3 * M_PI * x) - 4 * x; }
double Question(double x) { return Statement(x) + (x > 0.8 ? 40 * (x - 0.8) * (x - 0.8) * 25 / 4 : 0); }
double Mirror(double x) { return -Statement(x); }

// The same melody with a pause: the voiced part is Statement over [0, 1].
melody::Contour WithPause(int frames, double level) {
  const int pause = frames / 4, voiced = frames - pause;
  melody::Contour c = Make([](double) { return 0.0; }, frames, 0);
  std::vector<double> st(frames, NaN);
  for (int k = 0; k < frames; k++) {
    if (k >= voiced / 2 && k < voiced / 2 + pause) continue;
    const int v = k < voiced / 2 ? k : k - pause;
    st[k] = level + Statement(static_cast<double>(v) / (voiced - 1));
  }
  melody::CentreOnMedian(st);
  c.semitones = st;
  c.voiced = voiced;
  return c;
}

TEST(MelodyAlignment, LevelRateAndPausesCostNothing) {
  const melody::Contour ref = Make(Statement, 150, 0);
  struct Case {
    std::string what;
    melody::Contour attempt;
  };
  const Case cases[] = {
      {"itself", ref},
      {"7 semitones higher", Make(Statement, 150, 7)},
      {"an octave and a half lower", Make(Statement, 150, -18)},
      {"stretched to 1.6 times", Make(Statement, 240, 0)},
      {"squeezed to 0.6 times", Make(Statement, 90, 3)},
      {"with a pause", WithPause(200, -5)},
  };
  for (const Case& c : cases) {
    melody::MelodyResult m;
    ASSERT_TRUE(melody::Compare(ref, c.attempt, m)) << c.what;
    EXPECT_LT(m.distance_semitones, 0.3) << c.what;
    EXPECT_GT(m.match, 95) << c.what;
    EXPECT_STREQ(melody::MatchMeaning(m.match), m.meaning.c_str()) << c.what;
  }
}

TEST(MelodyAlignment, AnotherMelodyCosts) {
  const melody::Contour ref = Make(Statement, 150, 0);
  melody::MelodyResult same, question, mirror;
  ASSERT_TRUE(melody::Compare(ref, Make(Statement, 210, 4), same));
  ASSERT_TRUE(melody::Compare(ref, Make(Question, 210, 4), question));
  ASSERT_TRUE(melody::Compare(ref, Make(Mirror, 210, 4), mirror));
  EXPECT_GE(same.match, melody::kRightMelody);
  // A question's rising end is another melody, though the rest is the same.
  EXPECT_LT(question.match, melody::kRightMelody);
  EXPECT_LT(mirror.match, melody::kRightMelody);
  EXPECT_LT(question.ending_reference, -1);
  EXPECT_GT(question.ending_attempt, 3);
  EXPECT_NEAR(same.ending_attempt, same.ending_reference, 0.5);
  // Feedback names the end, where the question rises and the statement falls.
  ASSERT_FALSE(question.feedback.empty());
  EXPECT_GT(question.feedback.front().start, ref.seconds[110]);
  EXPECT_GT(question.feedback.front().attempt_change, question.feedback.front().reference_change);
  EXPECT_NE(question.feedback.front().text.find("the reference falls"), std::string::npos)
      << question.feedback.front().text;
}

TEST(MelodyAlignment, BandKeepsAPeakFromTheNextPeak) {
  // Two peaks against one peak shifted by half a period: an unconstrained
  // warp could fold one onto the other; the band may not.
  auto peaks = [](double x) { return 4 * std::sin(4 * M_PI * x); };
  auto shifted = [](double x) { return 4 * std::sin(4 * M_PI * x + M_PI); };
  const melody::Contour a = Make(peaks, 200, 0), b = Make(shifted, 200, 0);
  melody::MelodyResult m;
  ASSERT_TRUE(melody::Compare(a, b, m));
  EXPECT_LT(m.match, 40);
  const melody::Sequence ra = melody::VoicedSequence(a, 200), rb = melody::VoicedSequence(b, 200);
  const melody::Alignment al = melody::Align(ra, rb);
  for (const auto& [i, j] : al.path) EXPECT_LE(std::labs(static_cast<long>(i) - static_cast<long>(j)), 30);
  EXPECT_EQ(al.path.front(), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(al.path.back(), std::make_pair(std::size_t{199}, std::size_t{199}));
}

TEST(MelodyAlignment, ShortOrEmptyMaterial) {
  const melody::Contour ref = Make(Statement, 150, 0);
  melody::MelodyResult m;
  EXPECT_FALSE(melody::Compare(ref, Make(Statement, 9, 0), m));              // under 0.1 s voiced
  EXPECT_FALSE(melody::Compare(Make(Statement, 150, 0, {{0, 1}}), ref, m));  // nothing voiced
  ASSERT_TRUE(melody::Compare(ref, Make(Statement, 20, 0), m));              // 0.2 s: compared, with a caution
  EXPECT_TRUE(m.short_material);
  ASSERT_TRUE(melody::Compare(ref, ref, m));
  EXPECT_FALSE(m.short_material);
  EXPECT_EQ(m.match, 100);
  EXPECT_TRUE(m.feedback.empty());
}

TEST(MelodyBands, CoverTheScaleInOrder) {
  double previous = 101;
  for (const melody::MeaningBand& b : melody::kMeaningBands) {
    EXPECT_LT(b.lowest, previous);
    previous = b.lowest;
  }
  EXPECT_EQ(previous, 0);
  EXPECT_STREQ(melody::MatchMeaning(100), melody::kMeaningBands[0].words);
  EXPECT_STREQ(melody::MatchMeaning(0), melody::kMeaningBands[std::size(melody::kMeaningBands) - 1].words);
  EXPECT_STRNE(melody::MatchMeaning(melody::kRightMelody), melody::MatchMeaning(melody::kRightMelody - 0.1));
}

}  // namespace
