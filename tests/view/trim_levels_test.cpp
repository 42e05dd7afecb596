// Trimming against the plain search, which takes the logarithm of every
// frame's energy before it looks: the same length and the same samples
// moved, on utterances with silence, noise and clipping around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/pitch/signals.h"
#include "tests/view/plain_energy.h"
#include "view/voice_analysis.h"

namespace {

constexpr int F = CVoiceAnalysis::TRIM_FRAME;

// The trimming as written first: every level, then both searches and the move.
int PlainTrim(short* buffer, int count, float marginScale) {
  const int n = count / F;
  if (n <= 0) return 0;
  std::vector<float> level(n);
  for (int k = 0; k < n; k++) level[k] = (float)std::log((double)kelpixtest::PlainEnergy(buffer + k * F));
  float top = -1.0e10f;
  for (int k = 0; k < n; k++) top = level[k] > top ? level[k] : top;
  const float first = level[0];
  for (int k = 0; k < n; k++) level[k] -= top;
  const int margin = (int)(15 * marginScale);
  // A run: a frame above `high` and ten more at or above `low`; returns
  // where the eleventh is and the run's length, or -1.
  auto run = [&](int from, int step, float high, float low, int& c) {
    bool inRun = false;
    for (int k = from; k >= 0 && k < n; k += step) {
      if (!inRun) {
        if (level[k] > high) c = 1, inRun = true;
      } else if (level[k] >= low) {
        if (++c > 10) return k;
      } else {
        inRun = false;
      }
    }
    return -1;
  };
  int c = 0, start = 0, end = n - 1;
  const int f = run(0, 1, (float)(0.5 * (first + top) - top), (float)(0.8 * first + 0.2 * top - top), c);
  if (f >= 0) start = f - margin - c;
  const float last = level[n - 1];
  const int b = run(n - 1, -1, (float)(0.6 * last), (float)(0.9 * last), c);
  if (b >= 0) end = b + margin + c;
  const int s = F * start, e = F * end, total = F * n;
  if (b != 0) {
    std::vector<short> in(buffer, buffer + total);
    for (int j = std::max(s, 0); j <= e; j++) buffer[j - s] = in[std::min(j, total - 1)];
    for (int j = 0; j < -s; j++) buffer[j] = in[0];
  }
  return e - s + 1;
}

TEST(TrimLevels, SameTrimAsEveryLevelFirst) {
  pitch_test::lcg noise(3);
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    // Stretches of silence, low noise, speech and clipped noise in turn.
    std::vector<short> input;
    const int stretches = 1 + round % 7;
    for (int k = 0; k < stretches; k++) {
      const int length = (int)(F * (2 + 60 * (noise.next() + 1.0))) + (round % 5) * 37;
      std::vector<short> part = pitch_test::speechlike(length, 44000.0, round * 11 + k);
      const int kind = (round + k) % 4;
      for (short& v : part) {
        if (kind == 0) v = 0;
        if (kind == 1) v = (short)(40 * noise.next());
        if (kind == 3) v = noise.next() < 0 ? -32768 : 32767;
      }
      input.insert(input.end(), part.begin(), part.end());
    }
    for (float scale : {1.0f, 0.5f, 0.0f, -1.0f}) {
      SCOPED_TRACE(scale);
      std::vector<short> want(input), got(input);
      want.resize(input.size() + CVoiceAnalysis::TRIM_ROOM, 4321);
      got.resize(want.size(), 4321);
      const int wantCount = PlainTrim(want.data(), (int)input.size(), scale);
      ASSERT_EQ(CVoiceAnalysis::TrimSilence(got.data(), (int)input.size(), scale), wantCount);
      ASSERT_TRUE(got == want);
    }
  }
}

}  // namespace
