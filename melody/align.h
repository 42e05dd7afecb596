// Alignment of two melodies: each contour's voiced frames (pauses and
// unvoiced stretches left out) resampled to one common length, then a banded,
// slope-constrained dynamic time warp over level and slope, beside the plain
// linear stretch.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "melody/contour.h"

namespace melody {

// Points of the common length: enough for a long sentence's syllables.
constexpr std::size_t kMaxPoints = 400;
constexpr std::size_t kMinPoints = 20;
// Half-width of the warp's band, as a fraction of the common length: wide
// enough for another speaker's syllable timing, too narrow to map one peak
// of a contour onto the next.
constexpr double kBand = 0.15;
// Weight of the slope term (semitones per tenth of the utterance) against the level.
constexpr double kSlopeWeight = 0.5;
// Differences beyond this many semitones count linearly (Huber), so a few
// wild frames cannot outweigh a phrase.
constexpr double kHuberSemitones = 3.0;
// The final movement tells a statement from a question: the last quarter of
// the reference weighs up to this much more, rising linearly towards its end.
constexpr double kEndWeight = 2.0;

// Huber's loss of a difference: d^2 near 0, linear beyond kHuberSemitones.
double Huber(double d);
// Weight of reference point i of n.
double PointWeight(std::size_t i, std::size_t n);

struct Sequence {
  std::vector<double> value;    // semitones re the speaker's median
  std::vector<double> slope;    // semitones per tenth of the sequence
  std::vector<double> seconds;  // time on the recording of the nearest voiced frame
};

// The voiced frames of c resampled to n points (n >= 2; c has a voiced frame).
Sequence VoicedSequence(const Contour& c, std::size_t n);
// Slope of a sequence: central difference over n / 50 points, per tenth of it.
std::vector<double> Slope(const std::vector<double>& v);

struct Alignment {
  std::vector<std::pair<std::size_t, std::size_t>> path;  // (reference, attempt) points, in order
  double warped_rms = 0;  // level difference along the path: weighted Huber mean, square-rooted
  double linear_rms = 0;  // the same point by point
};

// Aligns two sequences of one length (>= 2).
Alignment Align(const Sequence& reference, const Sequence& attempt, double band = kBand);

}  // namespace melody
