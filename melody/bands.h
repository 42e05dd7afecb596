// What a melody match means, in words: the one table every host uses.
#pragma once

namespace melody {

struct MeaningBand {
  double lowest;  // the band holds matches from here up to the next band's lowest
  const char* words;
};

// The match at or above which the melody counts as right. Chosen from
// measurements on the test set (README, "The melody match").
constexpr double kRightMelody = 55.0;

// From the highest band down.
constexpr MeaningBand kMeaningBands[] = {
    {85.0, "very close: the melody follows the reference"},
    {kRightMelody, "right: the melody follows the reference, with small differences"},
    {35.0, "partly right: some of the melody differs from the reference"},
    {0.0, "different: the melody does not follow the reference"},
};

inline const char* MatchMeaning(double match) {
  for (const MeaningBand& b : kMeaningBands)
    if (match >= b.lowest) return b.words;
  return kMeaningBands[sizeof kMeaningBands / sizeof kMeaningBands[0] - 1].words;
}

// Said beside the match when either recording has under 0.3 s of voiced speech.
constexpr const char* kShortCaution = "little voiced speech to compare: take the match as a rough guide";

}  // namespace melody
