// Voices at the ends of the range served (60 to 500 Hz, with falls and rises
// beyond the tracker's 50 to 550 Hz): their whole contour is kept on the
// recording's frames, the low ones tracked on the voice moved an octave up.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "melody/contour.h"
#include "melody/shift.h"
#include "melody/track.h"

namespace {

// 1.2 s of a voice-like tone at 16,000 Hz whose pitch moves from f0 by
// `semitones` along a half sine (a rise and back, or a fall and back).
std::vector<short> Glide(double f0, double semitones) {
  const int rate = 16000, n = static_cast<int>(1.2 * rate);
  std::vector<short> x(n);
  double phase = 0;
  for (int i = 0; i < n; i++) {
    const double t = static_cast<double>(i) / rate;
    const double hz = f0 * std::exp2(semitones * std::sin(M_PI * t / 1.2) / 12);
    phase += 2 * M_PI * hz / rate;
    double v = 0;
    for (int h = 1; h * hz < 0.45 * rate && h <= 30; h++) v += std::sin(h * phase) / h;
    const double fade = std::min(1.0, std::min(t, 1.2 - t) / 0.02);
    x[i] = static_cast<short>(std::lround(8000 * fade * v));
  }
  return x;
}

// The true pitch of frame k in semitones re 100 Hz.
double TrueSemitones(double f0, double semitones, int k) {
  const double t = melody::FrameTime(k);
  return 12 * std::log2(f0 / 100) + semitones * std::sin(M_PI * t / 1.2);
}

TEST(MelodyShift, VoicesAtTheEndsKeepTheirWholeContour) {
  struct Case {
    double f0, semitones;  // the voice beyond the tracker's range at its extreme
  };
  const Case cases[] = {
      {60, -7},  // down to 40 Hz
      {70, -6},  // down to 50 Hz
      {450, 5},  // up to 600 Hz
      {500, 6},  // up to 707 Hz
  };
  for (const Case& c : cases) {
    const std::vector<short> x = Glide(c.f0, c.semitones);
    const melody::Contour as_is = melody::MakeContour(melody::TrackF0(x), x);
    const melody::Contour moved = melody::VoiceContour(x);
    ASSERT_EQ(moved.semitones.size(), as_is.semitones.size()) << c.f0;
    // Under 50 Hz the tracker alone loses the voice; moved, it follows it
    // through, on its true level. A high voice may be read an octave low
    // throughout: its melody is the same.
    EXPECT_GT(moved.VoicedSeconds(), 1.0) << c.f0;
    std::vector<double> truth(moved.semitones.size(), std::nan(""));
    for (std::size_t k = 0; k < truth.size(); k++)
      if (!std::isnan(moved.semitones[k])) truth[k] = TrueSemitones(c.f0, c.semitones, static_cast<int>(k));
    const double level = melody::Median(truth);
    if (c.f0 < 100) {
      EXPECT_GT(moved.voiced, as_is.voiced + 10) << c.f0;
      EXPECT_NEAR(12 * std::log2(moved.median_hz / 100), level, 0.3) << c.f0;
    }
    double worst = 0, sum = 0;
    int n = 0;
    for (std::size_t k = 0; k < moved.semitones.size(); k++) {
      if (std::isnan(moved.semitones[k])) continue;
      const double d = moved.semitones[k] - (truth[k] - level);
      worst = std::max(worst, std::fabs(d));
      sum += d * d;
      n++;
    }
    EXPECT_LT(std::sqrt(sum / n), 0.3) << c.f0;
    EXPECT_LT(worst, 1.0) << c.f0;
  }
}

TEST(MelodyShift, VoicesInsideTheRangeAreTrackedAsTheyAre) {
  for (double f0 : {100.0, 160.0, 250.0}) {
    const std::vector<short> x = Glide(f0, 4);
    const std::vector<float> f0_hz = melody::TrackF0(x);
    const melody::Contour as_is = melody::MakeContour(f0_hz, x);
    EXPECT_FALSE(melody::NearTrackerEnd(f0_hz, as_is.median_hz)) << f0;
    EXPECT_EQ(melody::VoiceContour(x).semitones.size(), as_is.semitones.size());
  }
  // A steady voice at either end: moved the right way, not read as a subharmonic.
  for (double f0 : {58.0, 440.0, 520.0}) {
    const melody::Contour c = melody::VoiceContour(Glide(f0, 0));
    EXPECT_NEAR(c.median_hz, f0, 0.02 * f0) << f0;
  }
}

TEST(MelodyShift, MovingKeepsLengthAndTiming) {
  const std::vector<short> x = Glide(120, 0);
  for (int octaves : {1, -1}) {
    const std::vector<short> y = melody::MoveOctaves(x, octaves);
    ASSERT_EQ(y.size(), x.size());
    // The onset stays where it was: the first loud sample within 10 ms.
    auto onset = [](const std::vector<short>& v) {
      for (std::size_t i = 0; i < v.size(); i++)
        if (std::abs(v[i]) > 2000) return static_cast<long>(i);
      return -1L;
    };
    EXPECT_NEAR(onset(y), onset(x), 160) << octaves;
  }
  EXPECT_TRUE(melody::MoveOctaves({}, 1).empty());
  for (std::size_t n : {1, 100, 700})  // shorter than the shifter's window
    EXPECT_EQ(melody::MoveOctaves(std::vector<short>(x.begin(), x.begin() + n), -1).size(), n);
}

}  // namespace
