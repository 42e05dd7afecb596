// Trackers on several threads at once give the contours a single thread does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pitch/track_f0.h"
#include "tests/pitch/signals.h"

namespace {

using pitch_test::speechlike;

struct signal_case {
  std::vector<short> samples;
  std::vector<float> expected;  // tracked alone, before any thread starts
};

// The buffer holds one value per 160 samples plus one, so 40000 samples get 251 slots. track()
// writes through a bare pointer and returns its count, to which the vector is then cut.
std::vector<float> contour_of(f0_tracker& tracker, const std::vector<short>& s) {
  std::vector<float> out(s.size() / 160 + 1);
  out.resize(tracker.track(s.data(), static_cast<int>(s.size()), out.data()));
  return out;
}

// Rewinding comes first because the stream was last written to and stands at its end. The
// character is kept as an int so that EOF stays distinct from every byte value.
std::string contents(std::FILE* f) {
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(TrackersOnThreads, MatchTheSingleThreadedContours) {
  // Different lengths and rates, so that the threads are at different
  // points of their analyses at any moment.
  std::vector<signal_case> cases;
  const int lengths[] = {60000, 45000, 33000, 52000};
  // Even k gives 44000 Hz and odd k 16000 Hz, each with its own noise seed; the expected contour
  // stays empty until the lone tracker fills it.
  for (int k = 0; k < 4; k++) cases.push_back({speechlike(lengths[k], k % 2 ? 16000.0 : 44000.0, 10 + k), {}});
  {
    f0_tracker alone;
    alone.set_done_stream(nullptr);
    for (signal_case& c : cases) c.expected = contour_of(alone, c.samples);
  }

  constexpr int kRounds = 3;
  const int threads = static_cast<int>(cases.size());
  // Sized before the threads start, so each thread appends only to its own element and no lock is
  // needed.
  std::vector<std::vector<std::vector<float>>> got(threads);
  std::vector<std::FILE*> streams(threads);
  // All streams are opened before any thread exists: a failed ASSERT returns at once, and
  // destroying a joinable std::thread would end the program.
  for (std::FILE*& f : streams) {
    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    // The index t is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the joins.
    pool.emplace_back([&, t] {
      f0_tracker tracker;
      tracker.set_done_stream(streams[t]);
      // Each thread takes every signal in turn, starting from its own.
      for (int r = 0; r < kRounds; r++)
        for (int k = 0; k < threads; k++) got[t].push_back(contour_of(tracker, cases[(t + k) % threads].samples));
    });
  }
  for (std::thread& th : pool) th.join();

  // Three rounds of four signals make twelve lines per stream.
  std::string dones;
  for (int r = 0; r < kRounds * threads; r++) dones += "done\n";
  for (int t = 0; t < threads; t++) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kRounds * threads));
    for (size_t i = 0; i < got[t].size(); i++) {
      // Every round has as many runs as there are signals, so the run number alone finds the
      // signal: for thread 1, run 6 is round 1, k = 2, and both (1 + 2) % 4 and (1 + 6) % 4 give
      // 3.
      const signal_case& c = cases[(t + i) % threads];
      EXPECT_EQ(got[t][i], c.expected) << "thread " << t << ", run " << i;
    }
    EXPECT_EQ(contents(streams[t]), dones) << "thread " << t;
    std::fclose(streams[t]);
  }
}

// The plain entry makes a tracker of its own on every call, so it too runs
// on several threads at once.
TEST(TrackersOnThreads, PlainEntryIsReentrant) {
  const std::vector<short> a = speechlike(40000, 44000.0, 3);
  const std::vector<short> b = speechlike(30000, 16000.0, 4);
  f0_tracker alone;
  alone.set_done_stream(nullptr);
  const std::vector<float> ea = contour_of(alone, a), eb = contour_of(alone, b);

  ::testing::internal::CaptureStdout();
  std::vector<float> ga(ea.size()), gb(eb.size());
  int na = -1, nb = -1;
  std::thread ta([&] { na = track_f0(a.data(), static_cast<int>(a.size()), ga.data()); });
  std::thread tb([&] { nb = track_f0(b.data(), static_cast<int>(b.size()), gb.data()); });
  ta.join();
  tb.join();
  // Both calls print the same line, so the text does not depend on which thread finishes first.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "done\ndone\n");
  ASSERT_EQ(na, static_cast<int>(ea.size()));
  ASSERT_EQ(nb, static_cast<int>(eb.size()));
  EXPECT_EQ(ga, ea);
  EXPECT_EQ(gb, eb);
}

TEST(TrackerDoneStream, DefaultsToStandardOutputAndCanBeRedirected) {
  const std::vector<short> s = speechlike(8000, 16000.0, 2);
  f0_tracker tracker;
  EXPECT_EQ(tracker.done_stream(), stdout);
  ::testing::internal::CaptureStdout();
  const std::vector<float> first = contour_of(tracker, s);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "done\n");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  tracker.set_done_stream(f);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(contour_of(tracker, s), first);
  tracker.set_done_stream(nullptr);
  EXPECT_EQ(contour_of(tracker, s), first);
  // The capture spans the redirected run and the muted one, so neither may reach standard output;
  // the file holds one line because the null stream drops the second.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(contents(f), "done\n");
  std::fclose(f);
}

}  // namespace
