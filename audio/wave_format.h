// One PCM wave format and the length of a sound buffer.
#pragma once

#include <cstdint>

#include "platform/base/waveformat.h"

class CWaveFormat {
 public:
  // 16-bit PCM, one channel, 44000 samples per second, 1000 frames a buffer.
  CWaveFormat();
  virtual ~CWaveFormat();

  // Store the value and recompute nBlockAlign and nAvgBytesPerSec.
  void SetBitsPerSample(WORD bits);
  void SetSamplesPerSec(DWORD rate);
  void SetChannels(WORD channels);

  WAVEFORMATEX* GetFormat() { return &m_format; }
  const WAVEFORMATEX* GetFormat() const { return &m_format; }

  WAVEFORMATEX m_format;
  std::int32_t samplesPerBuffer;  // sample frames in one sound buffer

 private:
  void UpdateDerived();
};
