// The melody match of an attempt against a reference: how closely the
// attempt's melody (pitch movement, with the voice's level and the speaking
// rate normalised away) follows the reference's.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "melody/contour.h"

namespace melody {

// Fewest voiced frames of each recording for a comparison; under
// kShortVoicedSeconds the result is given with a caution.
constexpr int kMinVoicedFrames = 10;
constexpr double kShortVoicedSeconds = 0.3;
// Spread floor (semitones) in the scale of the distance: a nearly level
// reference is not held to a finer standard than the tracker's noise.
constexpr double kSpreadFloor = 1.0;
// The ending (the last kEndingSeconds of voiced speech, at most kEndingShare
// of it) tells a statement from a question: a movement there that differs
// from the reference's by more than kEndingTolerance semitones adds the
// excess, weighted by kEndingWeight, to the squared distance.
constexpr double kEndingSeconds = 0.4;
constexpr double kEndingShare = 0.3;
constexpr double kEndingTolerance = 1.0;
constexpr double kEndingWeight = 0.2;

// A stretch of the reference where the attempt deviates.
struct Stretch {
  double start = 0, end = 0;    // seconds on the reference
  double reference_change = 0;  // semitones from start to end (positive: rises)
  double attempt_change = 0;    // the attempt's over the aligned stretch
  double level_difference = 0;  // attempt minus reference, mean over the stretch
  double deviation = 0;         // RMS difference over the stretch, semitones
  std::string text;             // e.g. "at 1.2-1.6 s the reference rises 4 semitones; yours falls 1"
};

struct MelodyResult {
  double match = 0;               // 0 to 100, higher is closer
  double distance_semitones = 0;  // RMS of the aligned difference
  double scaled_distance = 0;     // the distance over the melodies' own spread
  double ending_reference = 0;    // movement over the ending, semitones (positive: rises)
  double ending_attempt = 0;      // the attempt's over the aligned ending
  std::string meaning;            // the band's words
  bool short_material = false;    // under kShortVoicedSeconds voiced in either
  std::vector<Stretch> feedback;  // the worst stretch first
  // Both contours on the reference's time axis: [seconds, semitones re median].
  std::vector<std::array<double, 2>> reference, attempt;
  double reference_voiced_seconds = 0, attempt_voiced_seconds = 0;
  double reference_median_hz = 0, attempt_median_hz = 0;
};

// False when either contour has fewer than kMinVoicedFrames voiced frames.
bool Compare(const Contour& reference, const Contour& attempt, MelodyResult& out);

enum class Outcome { ok, unreadable_reference, unreadable_attempt, no_material };

// Reads, tracks and compares two files; `error` says what went wrong.
Outcome CompareFiles(const std::string& reference, const std::string& attempt, MelodyResult& out, std::string& error);

// A file's contour (reads, resamples, tracks, repairs).
bool FileContour(const std::string& path, Contour& out, std::string& error);

}  // namespace melody
