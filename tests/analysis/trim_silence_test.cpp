// Speech endpoint trimming over buffers built frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "view/voice_analysis.h"

namespace {

const int F = CVoiceAnalysis::TRIM_FRAME;
const int LOUD = 1000, MID = 50, QUIET = 10;

// Frames of roughly constant level with varying samples (amplitude 0: zeros),
// then `tail` extra samples that are not a whole frame.
std::vector<short> frames(const std::vector<int>& amps, int tail = 0) {
  std::vector<short> buf;
  for (int a : amps)
    for (int i = 0; i < F; i++) buf.push_back(a == 0 ? 0 : (short)((i % 2 ? 1 : -1) * (a + (int)buf.size() % 4)));
  for (int i = 0; i < tail; i++) buf.push_back((short)(7000 + i));
  return buf;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<int> rep(int amp, int n) { return std::vector<int>(n, amp); }

struct TrimCase {
  std::string name;
  std::vector<short> input;
  int start, end;  // frames found by the searches
  bool moved;      // false: the buffer is left as it was
  float scale = 1.0f;
};

TEST(TrimSilence, FindsUtteranceAndMovesIt) {
  const TrimCase cases[] = {
      {"zeros", frames(rep(0, 30), 50), 0, 29, true},
      {"first frame of zeros", frames(rep(0, 40) + rep(QUIET, 1) + rep(0, 19)), 24, 56, true},
      {"speech in the first 16 frames", frames(rep(QUIET, 5) + rep(LOUD, 21) + rep(QUIET, 34)), -11, 41, true},
      {"speech in the last 16 frames", frames(rep(QUIET, 30) + rep(LOUD, 26) + rep(QUIET, 4), 77), 14, 71, true},
      {"run of exactly 11 frames", frames(rep(QUIET, 30) + rep(LOUD, 1) + rep(MID, 10) + rep(QUIET, 20)), 14, 60, true},
      {"run of 10 frames", frames(rep(QUIET, 30) + rep(LOUD, 1) + rep(MID, 9) + rep(QUIET, 20)), 0, 59, true},
      {"run broken by a quiet frame",
       frames(rep(QUIET, 30) + rep(LOUD, 1) + rep(MID, 5) + rep(QUIET, 1) + rep(MID, 10) + rep(QUIET, 20)), 0, 66,
       true},
      {"run restarted by a loud frame",
       frames(rep(QUIET, 30) + rep(LOUD, 1) + rep(MID, 5) + rep(QUIET, 1) + rep(LOUD, 1) + rep(MID, 10) +
              rep(QUIET, 20)),
       21, 67, true},
      {"first frame loudest, last frame loudest", frames(rep(LOUD, 1) + rep(QUIET, 20) + rep(MID, 20) + rep(LOUD, 1)),
       0, 41, true},
      {"start after end", frames(rep(QUIET, 20) + rep(LOUD, 11) + rep(QUIET, 20)), 34, 16, false, -1.0f},
      {"backward run confirmed at frame 0", frames(rep(0, 1) + rep(LOUD, 10) + rep(0, 19)), -15, 26, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int count = (int)tc.input.size();
    std::vector<short> buf(tc.input);
    buf.resize(count + CVoiceAnalysis::TRIM_ROOM, 12345);
    const std::vector<short> before(buf);

    const int result = CVoiceAnalysis::TrimSilence(buf.data(), count, tc.scale);

    const int s = F * tc.start, e = F * tc.end, total = F * (count / F);
    ASSERT_EQ(result, e - s + 1);
    if (!tc.moved) {
      EXPECT_EQ(buf, before);
      continue;
    }
    // Input position j: copies of the first sample before 0, of the last
    // whole-frame sample from the end of the whole frames on.
    auto in = [&](int j) { return tc.input[j < 0 ? 0 : j < total ? j : total - 1]; };
    for (int i = 0; i < result; i++) ASSERT_EQ(buf[i], in(s + i)) << "output sample " << i;
  }
}

TEST(TrimSilence, FewerThanOneFrameIsLeftAlone) {
  for (int count : {0, 1, 159}) {
    std::vector<short> buf(count + CVoiceAnalysis::TRIM_ROOM, 321);
    const std::vector<short> before(buf);
    EXPECT_EQ(CVoiceAnalysis::TrimSilence(buf.data(), count, 1.0f), 0) << count;
    EXPECT_EQ(buf, before);
  }
}

}  // namespace
