// The trimming frame's energy the plain way, one sample after another: what
// the analysis's faster energies must equal bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "view/voice_analysis.h"

namespace kelpixtest {

inline float PlainEnergy(const short* frame) {
  float energy = 0.0f;
  for (int i = 0; i < CVoiceAnalysis::TRIM_FRAME; i++) {
    const int s = frame[i];
    energy = (float)((double)energy + s * s);
  }
  return energy;
}

// The analysis's energies of the first n frames of samples equal the plain
// ones bit for bit, and nothing is written past them.
inline void ExpectPlainEnergies(const short* samples, int n) {
  constexpr int F = CVoiceAnalysis::TRIM_FRAME;
  std::vector<float> got(n + 1, -1.0f);
  CVoiceAnalysis::TrimFrameEnergies(samples, n, got.data());
  for (int k = 0; k < n; k++) {
    const float want = PlainEnergy(samples + k * F);
    EXPECT_EQ(std::memcmp(&got[k], &want, sizeof want), 0)
        << "frame " << k << " of " << n << ": " << got[k] << " != " << want;
  }
  EXPECT_EQ(got[n], -1.0f) << "written past " << n << " frames";
}

}  // namespace kelpixtest
