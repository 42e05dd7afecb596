/*
 * Keeps the sizes in a PCM format record in step: each setter stores its field, then recomputes
 * both derived ones.
 */
#include "audio/wave_format.h"

// Zeroed first, since the early setters already multiply by fields not yet set.
CWaveFormat::CWaveFormat() : m_format{}, samplesPerBuffer(1000) {
  m_format.wFormatTag = WAVE_FORMAT_PCM;
  m_format.cbSize = 0;
  SetBitsPerSample(16);
  SetSamplesPerSec(44000);
  SetChannels(1);
}

CWaveFormat::~CWaveFormat() = default;

void CWaveFormat::SetBitsPerSample(WORD bits) {
  m_format.wBitsPerSample = bits;
  UpdateDerived();
}

void CWaveFormat::SetSamplesPerSec(DWORD rate) {
  m_format.nSamplesPerSec = rate;
  UpdateDerived();
}

void CWaveFormat::SetChannels(WORD channels) {
  m_format.nChannels = channels;
  UpdateDerived();
}

void CWaveFormat::UpdateDerived() {
  m_format.nBlockAlign = static_cast<WORD>((m_format.wBitsPerSample / 8) * m_format.nChannels);
  // Uses the nBlockAlign just computed: 16-bit mono at 44000 gives 2, then 88000.
  m_format.nAvgBytesPerSec = m_format.nSamplesPerSec * m_format.nBlockAlign;
}
