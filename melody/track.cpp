/*
 * Runs a pitch tracker local to each call over 16-bit samples; oversized input or a frame count of
 * zero or less yields an empty track.
 */
#include "melody/track.h"

#include <climits>

#include "pitch/track_f0.h"

namespace melody {

std::vector<float> TrackF0(const std::vector<short>& samples) {
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int n = static_cast<int>(samples.size());
  std::vector<float> f0(static_cast<std::size_t>(n / 160 + 1));
  f0_tracker tracker;
  tracker.set_done_stream(nullptr);
  const int count = tracker.track(samples.data(), n, f0.data());
  f0.resize(static_cast<std::size_t>(count > 0 ? count : 0));
  return f0;
}

}  // namespace melody
