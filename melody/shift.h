// Moving a voice by whole octaves, its timing kept, so that the pitch tracker
// (50 to 550 Hz at 16,000 Hz) sees a very low or very high voice in the
// middle of its range: a 60 Hz voice falling to 40 Hz is tracked at 120 Hz
// falling to 80, a 500 Hz voice rising to 700 at 250 rising to 350.
#pragma once

#include <vector>

#include "melody/contour.h"

namespace melody {

// The tracker's range (Hz) and the voice levels at which a track is taken
// again on the voice moved by an octave: a median within 9 semitones of
// either end (under kLowVoiceHz, over kHighVoiceHz) is moved towards the
// middle, so that a phrase's falls and rises stay inside the range. Voices
// further in are tracked as they are: the shift is not free of artefacts.
constexpr double kTrackerLowestHz = 50.0;
constexpr double kTrackerHighestHz = 550.0;
constexpr double kLowVoiceHz = 84.1;    // 50 Hz up 9 semitones
constexpr double kHighVoiceHz = 327.0;  // 550 Hz down 9 semitones

// The middle of the tracker's range in semitones (its geometric mean).
constexpr double kTrackerMiddleHz = 165.83;  // sqrt(50 * 550)

// A first track whose 10th percentile lies under kLowEdgeHz or whose 90th
// lies over kHighEdgeHz (4 semitones inside the range) reaches an end: a
// voice beyond the range is read partly as subharmonics, so its median alone
// can look ordinary.
constexpr double kLowEdgeHz = 63.0;
constexpr double kHighEdgeHz = 436.5;

// Whether a first track (Hz per frame, 0 unvoiced) and its repaired median
// say that the voice lies near an end of the tracker's range.
bool NearTrackerEnd(const std::vector<float>& f0_hz, double median_hz);

// The samples (16,000 Hz) with every frequency moved by `octaves` (Rubber
// Band's finer engine, offline), the length and timing kept.
std::vector<short> MoveOctaves(const std::vector<short>& samples, int octaves);

// Voiced frames (after repair) by which one analysis carries clearly more
// melody than another.
constexpr double kClearlyMore = 1.25;

// The contour of 16,000 Hz samples. A voice first tracked near an end of the
// range is tracked again moved an octave up and an octave down, and the
// analysis moved towards the middle from the first track's level is kept,
// unless the other carries clearly more melody: a voice beyond the range can
// be read as subharmonics throughout (a 500 Hz voice as 60 Hz), and moved
// further out it loses its voicing. Energies, quiet frames and times are the
// recording's own in every analysis.
Contour VoiceContour(const std::vector<short>& samples);

}  // namespace melody
