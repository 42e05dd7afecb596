// Utterance analysis over the display samples and a second buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "view/voice_analysis.h"

namespace {

// A voiced tone of harmonics around 200 Hz at the tracker's 16,000 samples
// per second, with a slow glide so that the contour moves.
std::vector<short> vowel(int n) {
  std::vector<short> v(n);
  double phase = 0;
  for (int i = 0; i < n; i++) {
    const double f0 = 200.0 * (1.0 + 0.1 * std::sin(2 * M_PI * i / 16000.0));
    phase += 2 * M_PI * f0 / 16000.0;
    v[i] = (short)(6000 * std::sin(phase) + 3000 * std::sin(2 * phase) + 1500 * std::sin(3 * phase));
  }
  return v;
}

struct Analysis : CVoiceAnalysis {
  Analysis(const std::vector<short>& display) {
    AllocateBuffers();
    std::copy(display.begin(), display.end(), m_pSamples);
    m_nSamples = (int)display.size();
  }
};

TEST(ComparePitch, SameSamplesScoreTopAndKeepTheContours) {
  const std::vector<short> v = vowel(16000);
  Analysis a(v);
  std::vector<short> second(v);
  EXPECT_NEAR(a.ComparePitch(second.data(), (int)second.size()), 98.775f, 5e-4f);
  EXPECT_EQ(a.m_nMainPitch, (16000 - 481) / 160);
  for (int i = 0; i < a.m_nMainPitch; i++) EXPECT_EQ(a.m_pOtherPitch[i], a.m_pMainPitch[i]) << i;
}

TEST(ComparePitch, TooFewSamplesScoreZeroAndLeaveTheContours) {
  const std::vector<short> v = vowel(16000);
  Analysis a(v);
  std::vector<short> second(v);
  a.ComparePitch(second.data(), (int)second.size());
  const int frames = a.m_nMainPitch;
  const std::vector<float> main(a.m_pMainPitch, a.m_pMainPitch + frames);
  const std::vector<float> other(a.m_pOtherPitch, a.m_pOtherPitch + frames);

  for (int count : {0, 1, 439}) {
    EXPECT_EQ(a.ComparePitch(second.data(), count), 0.0f) << count;
    std::swap(a.m_nSamples, count);
    EXPECT_EQ(a.ComparePitch(second.data(), (int)second.size()), 0.0f) << count;
    std::swap(a.m_nSamples, count);
  }
  // A comparison file that cannot be read gives an empty second buffer.
  EXPECT_EQ(a.ComparePitchWithFile("/nonexistent/kelpix/reference.wav"), 0.0f);

  EXPECT_EQ(a.m_nMainPitch, frames);
  EXPECT_EQ(std::vector<float>(a.m_pMainPitch, a.m_pMainPitch + frames), main);
  EXPECT_EQ(std::vector<float>(a.m_pOtherPitch, a.m_pOtherPitch + frames), other);
}

}  // namespace
