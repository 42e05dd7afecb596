// libFuzzer target: the analysis reader on arbitrary bytes, the path the
// control and kelpix score take: read and trim the file, track and compare
// its contour, once as the attempt (display samples) and once as the
// reference. Nothing may read or write outside a buffer, and every count
// and score stays in its range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/fuzz/fuzz_file.h"
#include "view/voice_analysis.h"

namespace {

FuzzFile* g_file = nullptr;
CVoiceAnalysis* g_analysis = nullptr;
std::vector<short>* g_second = nullptr;     // the second file's buffer
std::vector<short>* g_reference = nullptr;  // a voiced glide, 0.1 s at 16 kHz

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckScore(float score) { Check(std::isfinite(score) && score >= 0.0f && score <= 100.0f); }

void CheckRead(CVoiceAnalysis::WaveReadResult result, const CVoiceAnalysis::WaveFileInfo& info, int count,
               std::size_t size) {
  if (result != CVoiceAnalysis::WAVE_READ_OK) return;
  Check(info.samplesRead >= 0 && static_cast<std::size_t>(info.samplesRead) * 2 <= size);
  Check(info.dataPresent <= info.dataSize && info.dataPresent <= size);
  Check(count >= 0 && count <= CVoiceAnalysis::MAX_WAVE_SAMPLES);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = new FuzzFile;
  g_analysis = new CVoiceAnalysis;
  g_analysis->AllocateBuffers();
  g_second = new std::vector<short>(CVoiceAnalysis::MAX_WAVE_SAMPLES);
  g_reference = new std::vector<short>(1600);
  double phase = 0;
  for (std::size_t i = 0; i < g_reference->size(); ++i) {
    phase += 2 * M_PI * (150.0 + 100.0 * i / g_reference->size()) / 16000.0;
    (*g_reference)[i] = static_cast<short>(8000 * (std::sin(phase) + 0.5 * std::sin(2 * phase)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_file->Set(data, size);
  CVoiceAnalysis& a = *g_analysis;
  CVoiceAnalysis::WaveFileInfo info{};

  // The file as the attempt.
  int count = 0;
  CVoiceAnalysis::WaveReadResult result = a.ReadWaveEx(g_file->Path(), a.m_pSamples, count, &info);
  CheckRead(result, info, count, size);
  if (result == CVoiceAnalysis::WAVE_READ_OK) {
    a.m_nSamples = count;
    CheckScore(a.ComparePitch(g_reference->data(), static_cast<int>(g_reference->size())));
    Check(a.m_nMainPitch >= 0 && a.m_nMainPitch <= CVoiceAnalysis::MAX_PITCH_FRAMES);
  }

  // The file as the reference.
  std::copy(g_reference->begin(), g_reference->end(), a.m_pSamples);
  a.m_nSamples = static_cast<int>(g_reference->size());
  count = 0;
  info = {};
  result = a.ReadWaveEx(g_file->Path(), g_second->data(), count, &info);
  CheckRead(result, info, count, size);
  if (result == CVoiceAnalysis::WAVE_READ_OK) {
    CheckScore(a.ComparePitch(g_second->data(), count));
    Check(a.m_nMainPitch >= 0 && a.m_nMainPitch <= CVoiceAnalysis::MAX_PITCH_FRAMES);
  }
  return 0;
}
