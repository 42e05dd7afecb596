// The trimming frame's energy the plain way, one sample after another: what
// the analysis's faster energies must equal bit for bit.
#pragma once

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

}  // namespace kelpixtest
