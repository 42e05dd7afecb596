// Speech for the melody match: any WAV file libsndfile reads (8-, 16-, 24-,
// 32-bit PCM, float, A-law, mu-law; mono or more channels, mixed), resampled
// to the 16,000 samples per second the pitch tracker assumes.
#pragma once

#include <string>
#include <vector>

namespace melody {

constexpr int kTrackRate = 16000;  // samples per second the tracker assumes
constexpr int kMinRate = 8000;     // source rates accepted
constexpr int kMaxRate = 96000;
// Longest recording compared: a sentence to practise, with room to spare.
// Longer files are refused before their data is read.
constexpr double kMaxSeconds = 60.0;

struct Speech {
  std::vector<short> samples;  // 16,000 Hz mono, peak scaled to 90% of full scale
  int source_rate = 0;
  int channels = 0;
  double seconds = 0;  // duration of the source
};

// Reads and resamples `path`. On failure returns false and says why in `error`
// (the file cannot be read, its rate is out of range, it is too long).
bool ReadSpeech(const std::string& path, Speech& out, std::string& error);

// Resamples mono float samples at `rate` to kTrackRate (rate within the accepted range).
std::vector<float> ResampleToTrackRate(const std::vector<float>& in, int rate);

}  // namespace melody
