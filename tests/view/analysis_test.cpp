// The view's analysis without a window: trimming energies against the plain
// loop, both contours of a comparison tracked at once, analyses of two objects
// on two threads at once, and the reference's contour kept while its file
// stays the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pitch/compare_f0.h"
#include "pitch/track_f0.h"
#include "tests/common/riff.h"
#include "tests/common/temp_dir.h"
#include "tests/pitch/signals.h"
#include "tests/view/plain_energy.h"
#include "view/voice_analysis.h"

namespace {

constexpr int F = CVoiceAnalysis::TRIM_FRAME;

using kelpixtest::ExpectPlainEnergies;

TEST(TrimFrameEnergies, MatchThePlainLoopBitForBit) {
  pitch_test::lcg noise(5);
  std::vector<short> loud(F * 41), mixed = pitch_test::speechlike(F * 41, 44000.0, 9);
  for (short& s : loud) s = noise.next() < 0 ? -32768 : 32767;  // full scale: every addition rounds
  for (int i = 3 * F; i < 9 * F; i++) mixed[i] = (short)(30000 * noise.next());
  for (int i = 20 * F; i < 23 * F; i++) mixed[i] = 0;
  for (const std::vector<short>* buffer : {&loud, &mixed}) {
    // Counts around the blocks of eight frames.
    for (int n : {0, 1, 7, 8, 9, 16, 23, 41}) {
      ExpectPlainEnergies(buffer->data(), n);
    }
  }
}

struct Analysis : CVoiceAnalysis {
  Analysis(const std::vector<short>& attempt) {
    AllocateBuffers();
    SetTrackerDoneStream(nullptr);
    std::memcpy(m_pSamples, attempt.data(), attempt.size() * sizeof(short));
    m_nSamples = (int)attempt.size();
  }
  float score = -1.0f;
  std::vector<float> main, other;
  void Compare(std::vector<short> reference) {
    score = ComparePitch(reference.data(), (int)reference.size());
    main.assign(m_pMainPitch, m_pMainPitch + m_nMainPitch);
    other.assign(m_pOtherPitch, m_pOtherPitch + m_nMainPitch);
  }
};

// What ComparePitch must give: both contours one after the other on this
// thread, then the comparison.
TEST(VoiceAnalysisOnThreads, ContoursTrackedAtOnceMatchOneAfterTheOther) {
  const std::vector<short> attempt = pitch_test::speechlike(90000, 44000.0, 6);
  std::vector<short> reference = pitch_test::speechlike(70000, 44000.0, 7);
  std::vector<float> main(attempt.size() / 160), other(reference.size() / 160), resampled(main.size());
  f0_tracker tracker;
  tracker.set_done_stream(nullptr);
  const int nMain = tracker.track(attempt.data(), (int)attempt.size(), main.data());
  const int nOther = tracker.track(reference.data(), (int)reference.size(), other.data());
  const float want = compare_f0(main.data(), nMain, other.data(), nOther, resampled.data());
  resampled.resize(nMain);
  main.resize(nMain);

  Analysis a(attempt);
  a.Compare(reference);
  EXPECT_EQ(a.score, want);
  EXPECT_EQ(a.main, main);
  EXPECT_EQ(a.other, resampled);
}

TEST(VoiceAnalysisOnThreads, TwoObjectsCompareAtOnce) {
  const std::vector<short> a1 = pitch_test::speechlike(90000, 44000.0, 1);
  const std::vector<short> r1 = pitch_test::speechlike(80000, 44000.0, 2);
  const std::vector<short> a2 = pitch_test::speechlike(70000, 16000.0, 3);
  const std::vector<short> r2 = pitch_test::speechlike(85000, 16000.0, 4);
  Analysis alone1(a1), alone2(a2);
  alone1.Compare(r1);
  alone2.Compare(r2);
  ASSERT_GT(alone1.score, 0.0f);
  ASSERT_GT(alone2.score, 0.0f);

  Analysis x1(a1), x2(a2);
  for (int round = 0; round < 2; round++) {
    std::thread t1([&] { x1.Compare(r1); });
    std::thread t2([&] { x2.Compare(r2); });
    t1.join();
    t2.join();
    EXPECT_EQ(x1.score, alone1.score) << round;
    EXPECT_EQ(x2.score, alone2.score) << round;
    EXPECT_EQ(x1.main, alone1.main) << round;
    EXPECT_EQ(x1.other, alone1.other) << round;
    EXPECT_EQ(x2.main, alone2.main) << round;
    EXPECT_EQ(x2.other, alone2.other) << round;
  }
}

// A 16-bit mono WAV file at 44,000 Hz.
void WriteWav(const std::string& path, const std::vector<short>& s) {
  ASSERT_TRUE(kelpixtest::WriteBytes(path, kelpixtest::PcmWav(1, 44000, 16, kelpixtest::Pcm16(s))));
}

// An analysis whose trackers write their "done" lines to a file of its own,
// so that the tracks it runs can be counted.
struct CountedAnalysis : CVoiceAnalysis {
  std::FILE* log = std::tmpfile();
  long seen = 0;
  explicit CountedAnalysis(const std::vector<short>& attempt) {
    AllocateBuffers();
    SetTrackerDoneStream(log);
    std::memcpy(m_pSamples, attempt.data(), attempt.size() * sizeof(short));
    m_nSamples = (int)attempt.size();
  }
  ~CountedAnalysis() override { std::fclose(log); }
  // Tracks run since the last call.
  int Tracks() {
    std::fflush(log);
    const long now = std::ftell(log);
    const int tracks = (int)((now - seen) / 5);  // "done\n"
    seen = now;
    return tracks;
  }
  std::vector<float> Other() const { return {m_pOtherPitch, m_pOtherPitch + m_nMainPitch}; }
};

// The score and contours a fresh analysis gives.
struct Fresh {
  float score;
  std::vector<float> other;
};
Fresh FreshComparison(const std::vector<short>& attempt, const std::string& path) {
  CountedAnalysis a(attempt);
  const float score = a.ComparePitchWithFile(path.c_str());
  return {score, a.Other()};
}

TEST(KeptReferenceContour, TrackedAgainOnlyWhenTheFileChanges) {
  kelpixtest::TempDir dir("kelpix-kept");
  const std::string path = dir.path() + "/reference.wav";
  const std::vector<short> attempt = pitch_test::speechlike(60000, 44000.0, 11);
  const std::vector<short> first = pitch_test::speechlike(50000, 44000.0, 12);
  WriteWav(path, first);
  const Fresh want = FreshComparison(attempt, path);
  ASSERT_GT(want.score, 0.0f);

  CountedAnalysis a(attempt);
  EXPECT_EQ(a.ComparePitchWithFile(path.c_str()), want.score);
  EXPECT_EQ(a.Tracks(), 2);
  // Unchanged: only the attempt is tracked, with the same result.
  EXPECT_EQ(a.ComparePitchWithFile(path.c_str()), want.score);
  EXPECT_EQ(a.Other(), want.other);
  EXPECT_EQ(a.Tracks(), 1);

  // Other samples of the same length, with the old modification time: the
  // hash of what was read tells them apart.
  const auto stamp = std::filesystem::last_write_time(path);
  std::vector<short> second = first;
  for (size_t i = 20000; i < 30000; i++) second[i] = (short)(second[i] / 3);
  WriteWav(path, second);
  std::filesystem::last_write_time(path, stamp);
  const Fresh changed = FreshComparison(attempt, path);
  ASSERT_NE(changed.score, want.score);
  EXPECT_EQ(a.ComparePitchWithFile(path.c_str()), changed.score);
  EXPECT_EQ(a.Other(), changed.other);
  EXPECT_EQ(a.Tracks(), 2);

  // Another file, then back: each change is tracked again.
  const std::string otherPath = dir.path() + "/other.wav";
  WriteWav(otherPath, second);
  EXPECT_EQ(a.ComparePitchWithFile(otherPath.c_str()), changed.score);
  EXPECT_EQ(a.Tracks(), 2);
  EXPECT_EQ(a.ComparePitchWithFile(path.c_str()), changed.score);
  EXPECT_EQ(a.Tracks(), 2);
  EXPECT_EQ(a.ComparePitchWithFile(path.c_str()), changed.score);
  EXPECT_EQ(a.Tracks(), 1);

  // A file that can no longer be read scores 0 and keeps nothing stale.
  std::filesystem::remove(path);
  EXPECT_EQ(a.ComparePitchWithFile(path.c_str()), 0.0f);
  WriteWav(path, first);
  EXPECT_EQ(a.ComparePitchWithFile(path.c_str()), want.score);
  EXPECT_EQ(a.Tracks(), 2);
}

}  // namespace
