// Trimming energies on both paths, the fused multiply-adds (where the
// processor has them) and the lanes in double, bit for bit as the plain
// loop: float(energy + square) after every sample.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/pitch/signals.h"
#include "tests/view/plain_energy.h"
#include "view/voice_analysis.h"
#include "view/voice_analysis_testing.h"

namespace {

constexpr int F = CVoiceAnalysis::TRIM_FRAME;

using kelpixtest::ExpectPlainEnergies;

class TrimEnergies : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { SelectTrimEnergiesFma(true); }
};

TEST_P(TrimEnergies, MatchThePlainLoop) {
  if (SelectTrimEnergiesFma(GetParam()) != GetParam()) GTEST_SKIP() << "no fused multiply-add on this processor";
  const int frames = 75;
  pitch_test::lcg noise(7);
  std::vector<short> loud(F * frames), speech = pitch_test::speechlike(F * frames, 44000.0, 4), mixed = speech;
  for (short& s : loud) s = noise.next() < 0 ? -32768 : 32767;  // every addition rounds
  for (int i = 5 * F; i < 30 * F; i++) mixed[i] = (short)(32767 * noise.next());
  for (int i = 40 * F; i < 47 * F; i++) mixed[i] = 0;
  std::vector<short> silence(F * frames, 0);
  for (const std::vector<short>* buffer : {&loud, &speech, &mixed, &silence}) {
    // Counts around the blocks of eight and sixteen frames.
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 48, 75}) {
      ExpectPlainEnergies(buffer->data(), n);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TrimEnergies, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "fused" : "double"); });

}  // namespace
