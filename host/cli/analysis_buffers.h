// Buffers for a command's analysis that are not zero-filled: score and f0
// read a file into them and use only what was read, so pages the file does
// not reach are never touched (a zero-filled 3.8 MB buffer costs about a
// millisecond of page faults at start-up).
#pragma once

#include "view/voice_analysis.h"

inline void AllocateUnfilledBuffers(CVoiceAnalysis& analysis) {
  analysis.ReleaseBuffers();
  analysis.m_nSamples = 0;
  analysis.m_pSamples = new short[CVoiceAnalysis::MAX_WAVE_SAMPLES];
  analysis.m_pOtherPitch = new float[CVoiceAnalysis::MAX_PITCH_FRAMES];
  analysis.m_pMainPitch = new float[CVoiceAnalysis::MAX_PITCH_FRAMES];
  analysis.m_nMainPitch = 0;
}
