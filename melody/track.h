// The melody match's one way into the pitch tracker: a tracker of the
// caller's own, so analyses on different threads run at once, with the
// tracker's "done" lines suppressed.
#pragma once

#include <vector>

namespace melody {

// F0 in Hz of each 10 ms frame of 16,000 Hz samples (0 for unvoiced frames);
// frame k covers samples [160 k, 160 k + 480).
std::vector<float> TrackF0(const std::vector<short>& samples);

}  // namespace melody
