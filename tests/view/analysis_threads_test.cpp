// An analysis with two tracker threads (the view's) gives the scores and
// contours of one with the default, whether its two tracks ran at once or
// one after the other, each split; a kept reference contour too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/riff.h"
#include "tests/common/temp_dir.h"
#include "tests/pitch/signals.h"
#include "view/voice_analysis.h"

namespace {

struct Analysis : CVoiceAnalysis {
  std::FILE* log = std::tmpfile();
  Analysis(const std::vector<short>& attempt, int threads) {
    AllocateBuffers();
    SetTrackerDoneStream(log);
    SetTrackerThreads(threads);
    std::memcpy(m_pSamples, attempt.data(), attempt.size() * sizeof(short));
    m_nSamples = (int)attempt.size();
  }
  ~Analysis() override { std::fclose(log); }
  std::vector<float> Main() const { return {m_pMainPitch, m_pMainPitch + m_nMainPitch}; }
  std::vector<float> Other() const { return {m_pOtherPitch, m_pOtherPitch + m_nMainPitch}; }
  int MainThreads() const { return m_mainTracker.threads(); }
  int OtherThreads() const { return m_otherTracker.threads(); }
  long Logged() {
    std::fflush(log);
    return std::ftell(log);
  }
};

TEST(AnalysisTrackerThreads, TwoThreadsGiveTheOneThreadComparison) {
  struct {
    int attempt, reference;
  } cases[] = {
      {90000, 88000},  // about as long: at once
      {90000, 30000},  // far apart: one after the other, each split
      {30000, 90000},  // the same, the reference the longer
      {8000, 6000},    // too short to split
      {20000, 400},    // a reference under the tracker's minimum
  };
  for (const auto& c : cases) {
    const std::vector<short> attempt = pitch_test::speechlike(c.attempt, 44000.0, 21);
    std::vector<short> reference = pitch_test::speechlike(c.reference, 44000.0, 22);
    Analysis one(attempt, 1), two(attempt, 2);
    const float want = one.ComparePitch(reference.data(), (int)reference.size());
    for (int round = 0; round < 2; round++) {
      const std::string where = std::to_string(c.attempt) + " against " + std::to_string(c.reference);
      EXPECT_EQ(two.ComparePitch(reference.data(), (int)reference.size()), want) << where;
      EXPECT_EQ(two.Main(), one.Main()) << where;
      EXPECT_EQ(two.Other(), one.Other()) << where;
      EXPECT_EQ(two.MainThreads(), 2) << where;  // kept whichever way they ran
      EXPECT_EQ(two.OtherThreads(), 2) << where;
    }
    EXPECT_EQ(two.Logged(), 2 * one.Logged());  // the same "done" lines each round
  }
}

TEST(AnalysisTrackerThreads, KeptReferenceContourWithTwoThreads) {
  kelpixtest::TempDir dir("kelpix-threads");
  const std::string path = dir.path() + "/reference.wav";
  const std::vector<short> attempt = pitch_test::speechlike(100000, 44000.0, 23);
  const std::vector<short> reference = pitch_test::speechlike(40000, 44000.0, 24);
  ASSERT_TRUE(kelpixtest::WriteBytes(path, kelpixtest::PcmWav(1, 44000, 16, kelpixtest::Pcm16(reference))));
  Analysis one(attempt, 1), two(attempt, 2);
  const float want = one.ComparePitchWithFile(path.c_str());
  ASSERT_GT(want, 0.0f);
  for (int round = 0; round < 3; round++) {  // tracked, then kept
    EXPECT_EQ(two.ComparePitchWithFile(path.c_str()), want) << round;
    EXPECT_EQ(two.Main(), one.Main()) << round;
    EXPECT_EQ(two.Other(), one.Other()) << round;
  }
  EXPECT_EQ(one.Logged(), 2 * 5);  // "done\n" for each track
  EXPECT_EQ(two.Logged(), 4 * 5);  // both, then the attempt twice

  // Other samples under the kept size and modification time: the hash tells
  // them apart, and the result is a fresh analysis'.
  const auto stamp = std::filesystem::last_write_time(path);
  std::vector<short> changed = reference;
  for (size_t i = 10000; i < 25000; i++) changed[i] = (short)(changed[i] / 4);
  ASSERT_TRUE(kelpixtest::WriteBytes(path, kelpixtest::PcmWav(1, 44000, 16, kelpixtest::Pcm16(changed))));
  std::filesystem::last_write_time(path, stamp);
  Analysis fresh(attempt, 1);
  const float score = fresh.ComparePitchWithFile(path.c_str());
  ASSERT_NE(score, want);
  for (int round = 0; round < 2; round++) {  // tracked, then kept
    EXPECT_EQ(two.ComparePitchWithFile(path.c_str()), score) << round;
    EXPECT_EQ(two.Main(), fresh.Main()) << round;
    EXPECT_EQ(two.Other(), fresh.Other()) << round;
  }
  EXPECT_EQ(two.Logged(), 7 * 5);  // both, then the attempt
  // A file no longer readable under the kept stamp scores 0 and leaves the
  // contours as they were.
  const std::size_t size = std::filesystem::file_size(path);
  ASSERT_TRUE(kelpixtest::WriteBytes(path, kelpixtest::Bytes(size, 'x')));
  std::filesystem::last_write_time(path, stamp);
  EXPECT_EQ(two.ComparePitchWithFile(path.c_str()), 0.0f);
  EXPECT_EQ(two.Main(), fresh.Main());
  EXPECT_EQ(two.Other(), fresh.Other());
  EXPECT_EQ(two.Logged(), 7 * 5);  // and tracks nothing
}

}  // namespace
