// What the control's score means, in words: the one table that the command
// line and the practice page both use (the page receives it from kelpix
// serve).
#pragma once

#include <cstddef>

namespace score_bands {

// The score's scale, said once.
constexpr const char* kScale =
    "0 to 98.775 (a recording against itself): how closely the attempt's intonation follows the reference; "
    "higher is closer";

// Two scores are not on the scale: -1 and 0.
constexpr const char* kUnavailable =
    "the reference could not be found: no such file, not a WAV file, or it could not be downloaded";
constexpr const char* kNothing =
    "nothing to compare: too little voiced speech in one of the recordings, or very different melodies";

struct Band {
  float lowest;  // the band holds scores from here up to the next band's lowest
  const char* words;
};

// From the highest band down; the last holds every score above 0.
constexpr Band kBands[] = {
    {98.0f, "very close: the melody follows the reference"},
    {95.0f, "close, with some differences from the reference's melody"},
    {85.0f, "partly similar to the reference's melody"},
    {50.0f, "clearly different from the reference's melody"},
    {0.0f, "very different from the reference's melody"},
};

constexpr bool Descending() {
  for (std::size_t i = 1; i < sizeof kBands / sizeof kBands[0]; ++i)
    if (!(kBands[i].lowest < kBands[i - 1].lowest)) return false;
  return kBands[sizeof kBands / sizeof kBands[0] - 1].lowest == 0.0f;
}
static_assert(Descending(), "bands from the highest down, the last from 0");

inline const char* Meaning(float score) {
  if (score < 0) return kUnavailable;
  if (score == 0) return kNothing;
  for (const Band& b : kBands)
    if (score >= b.lowest) return b.words;
  return kBands[sizeof kBands / sizeof kBands[0] - 1].words;
}

}  // namespace score_bands
