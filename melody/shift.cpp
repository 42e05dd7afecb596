/*
 * Extracts a voice's contour, repeating the analysis an octave up and an octave down when the
 * first pass lands near an end of the tracker's range. VoiceContour drives it: NearTrackerEnd
 * judges the first track, MoveOctaves makes the shifted samples, and their F0 is scaled back so
 * that the analyses compare in the voice's own Hz. One of the three contours is then returned.
 */
#include "melody/shift.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>

#include "melody/speech.h"
#include "melody/track.h"

namespace melody {

bool NearTrackerEnd(const std::vector<float>& f0_hz, double median_hz) {
  if (median_hz <= 0) return false;
  if (median_hz < kLowVoiceHz || median_hz > kHighVoiceHz) return true;
  std::vector<float> voiced;
  for (float hz : f0_hz)
    if (hz > 0) voiced.push_back(hz);
  if (voiced.empty()) return false;
  std::sort(voiced.begin(), voiced.end());
  // The index truncates: of 11 sorted values, q = 0.1 picks index 1 and q = 0.9 index 9.
  const auto at = [&](double q) {
    return voiced[static_cast<std::size_t>(q * static_cast<double>(voiced.size() - 1))];
  };
  return at(0.1) < kLowEdgeHz || at(0.9) > kHighEdgeHz;
}

std::vector<short> MoveOctaves(const std::vector<short>& samples, int octaves) {
  if (octaves == 0 || samples.empty()) return samples;
  using RubberBand::RubberBandStretcher;
  // Offline (two passes, no start delay), one thread so that results repeat,
  // the finer engine: it keeps a voice's periodicity through the shift.
  const RubberBandStretcher::Options options = RubberBandStretcher::OptionProcessOffline |
                                               RubberBandStretcher::OptionEngineFiner |
                                               RubberBandStretcher::OptionThreadingNever;
  // Time ratio 1 keeps the duration; the pitch scale is 2 for one octave up and 0.5 for one down.
  RubberBandStretcher shifter(kTrackRate, 1, options, 1.0, std::exp2(static_cast<double>(octaves)));
  constexpr std::size_t kBlock = 4096;
  shifter.setExpectedInputDuration(samples.size());
  shifter.setMaxProcessSize(kBlock);

  std::vector<float> in(samples.size());
  for (std::size_t i = 0; i < samples.size(); i++) in[i] = static_cast<float>(samples[i]) / 32768.0f;
  // Offline mode needs the whole input studied before the first process call; the last block alone
  // carries the final flag.
  for (std::size_t at = 0; at < in.size(); at += kBlock) {
    const float* p = in.data() + at;
    const std::size_t n = std::min(kBlock, in.size() - at);
    shifter.study(&p, n, at + n == in.size());
  }
  std::vector<float> out;
  out.reserve(in.size() + kBlock);
  std::vector<float> got(kBlock);
  auto drain = [&] {
    // available() is 0 when more input is needed and -1 once all output has been taken, so both
    // end the loop.
    for (int a = shifter.available(); a > 0; a = shifter.available()) {
      float* q = got.data();
      const std::size_t r = shifter.retrieve(&q, std::min<std::size_t>(kBlock, static_cast<std::size_t>(a)));
      out.insert(out.end(), got.begin(), got.begin() + static_cast<long>(r));
    }
  };
  for (std::size_t at = 0; at < in.size(); at += kBlock) {
    const float* p = in.data() + at;
    const std::size_t n = std::min(kBlock, in.size() - at);
    shifter.process(&p, n, at + n == in.size());
    drain();
  }
  drain();
  out.resize(samples.size(), 0.0f);  // frames stay on the recording's time axis

  std::vector<short> result(out.size());
  for (std::size_t i = 0; i < out.size(); i++)
    result[i] = static_cast<short>(std::clamp(std::nearbyint(out[i] * 32768.0f), -32768.0f, 32767.0f));
  return result;
}

Contour VoiceContour(const std::vector<short>& samples) {
  const std::vector<float> first = TrackF0(samples);
  Contour as_is = MakeContour(first, samples);
  if (!NearTrackerEnd(first, as_is.median_hz)) return as_is;
  // 0: as it is, 1: moved up, 2: moved down.
  std::vector<Contour> analyses;
  analyses.push_back(std::move(as_is));
  const std::size_t frames = analyses[0].semitones.size();
  for (int octaves : {1, -1}) {
    std::vector<float> f0 = TrackF0(MoveOctaves(samples, octaves));
    // Forces the frame count of the first analysis; frames added here count as unvoiced.
    f0.resize(frames, 0.0f);
    // A 60 Hz voice moved up is tracked at 120 Hz and multiplied by 0.5.
    const float back = static_cast<float>(std::exp2(-octaves));
    for (float& hz : f0) hz *= back;
    analyses.push_back(MakeContour(f0, samples));
  }
  // Towards the middle from the first track's level, unless the other way
  // carries clearly more melody (a high voice first read as subharmonics).
  const std::size_t toward = analyses[0].median_hz < kTrackerMiddleHz ? 1 : 2;
  const std::size_t other = 3 - toward;
  std::size_t best = toward;
  // With 80 voiced frames towards the middle, the other way needs more than 100 to win.
  if (analyses[other].voiced > kClearlyMore * analyses[toward].voiced) best = other;
  // When the chosen analysis has no voiced frames, the unshifted one is returned.
  if (analyses[best].voiced == 0) best = 0;
  return std::move(analyses[best]);
}

}  // namespace melody
