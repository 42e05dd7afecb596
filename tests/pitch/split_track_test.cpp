// A track split over two threads gives the contour of a track on one: the
// helper's front end of the later buffers, after its warm-up on the buffer
// before them, is the one a single state computes in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pitch/dp_f0.h"
#include "pitch/pitch_params.h"
#include "pitch/pitch_state.h"
#include "pitch/sigproc.h"
#include "pitch/decimate.h"
#include "pitch/track_f0.h"
#include "pitch/track_f0_testing.h"
#include "tests/pitch/signals.h"

namespace {

using pitch_test::lcg;
using pitch_test::speechlike;
using pitch_test::tone;

constexpr int kBufferLength = 3361;  // samples of a buffer
constexpr int kAdvance = 2880;       // samples from one buffer to the next

std::vector<short> noise(int n, double amplitude, unsigned seed) {
  std::vector<short> s(n);
  lcg g(seed);
  for (short& v : s) v = pitch_test::clip16(amplitude * g.next());
  return s;
}

// Speech after a stretch of silence and before another.
std::vector<short> speech_in_silence(int lead, int n, int tail, unsigned seed) {
  std::vector<short> s(lead, 0);
  const std::vector<short> speech = speechlike(n, 16000.0, seed);
  s.insert(s.end(), speech.begin(), speech.end());
  s.insert(s.end(), tail, 0);
  return s;
}

struct named_signal {
  std::string name;
  std::vector<short> samples;
};

std::vector<named_signal> signals() {
  std::vector<named_signal> v;
  // Lengths at the buffer boundaries: the last buffer full, one sample
  // more, one less, and the shortest inputs with a frame and without.
  for (int buffers : {2, 3, 9}) {
    const int full = (buffers - 1) * kAdvance + kBufferLength;
    for (int d : {-1, 0, 1, 481})
      v.push_back({"speech " + std::to_string(full + d), speechlike(full + d, 44000.0, 20 + d + buffers)});
  }
  for (int n : {0, 300, 440, 640, 641, 801}) v.push_back({"tone " + std::to_string(n), tone(n, 210.0, 16000.0)});
  v.push_back({"silence", std::vector<short>(24000, 0)});
  v.push_back({"noise", noise(26000, 30000.0, 3)});
  v.push_back({"quiet noise", noise(24000, 40.0, 4)});
  v.push_back({"speech in silence", speech_in_silence(6000, 20000, 9000, 6)});
  v.push_back({"speech 16 kHz", speechlike(40000, 16000.0, 8)});
  v.push_back({"speech 44 kHz", speechlike(60000, 44000.0, 9)});
  return v;
}

std::string contents(std::FILE* f) {
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

// The contour of s with the helper's part forced to start at buffer m (0:
// one thread), and what was written to the done stream.
struct run {
  std::vector<float> contour;
  std::string done;
};

run track_split(const std::vector<short>& s, int m, int helper_start = 0) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  run r;
  pitch_state ps;
  ps.drv.done_to_stdout = false;
  ps.drv.done_stream = f;
  set_f0_input(&ps, s.data(), static_cast<int>(s.size()));
  init_pitch_params(&ps, 50, 550, 0.01f, 0.0075f);
  set_f0_split(&ps, m, helper_start);
  for (float v = next_f0_value(&ps); v >= 0.0f; v = next_f0_value(&ps)) r.contour.push_back(v);
  release_f0_tracker(&ps);
  r.done = contents(f);
  std::fclose(f);
  return r;
}

int buffer_count(int n) {
  int count = 1;
  while (n - (count - 1) * kAdvance > kBufferLength) count++;
  return count;
}

// Bit patterns, so that any difference (a NaN among them too) shows.
std::vector<unsigned> bits(const std::vector<float>& v) {
  std::vector<unsigned> b(v.size());
  if (!v.empty()) std::memcpy(b.data(), v.data(), sizeof(float) * v.size());
  return b;
}

TEST(SplitTrack, EverySplitGivesTheOneThreadContour) {
  for (const named_signal& sig : signals()) {
    const run alone = track_split(sig.samples, 0);
    const int n = static_cast<int>(sig.samples.size());
    const int buffers = n >= 641 ? buffer_count(n) : 1;
    // Every split of the short ones; the first, middle and last of the long.
    std::vector<int> splits;
    for (int m = 1; m < buffers; m++)
      if (buffers <= 3 || m == 1 || m == buffers - 1 || m == buffers / 2) splits.push_back(m);
    if (splits.empty()) splits.push_back(1);  // beyond the last buffer: one thread
    for (int m : splits) {
      // The helper at once, never (its part taken over by the caller in
      // halves), late (after the caller took over the second half), and
      // before the caller (which finds the end of its part taken over).
      for (int start : {0, 1, 2, 3}) {
        const run split = track_split(sig.samples, m, start);
        const std::string where =
            sig.name + ", helper from buffer " + std::to_string(m) + ", start " + std::to_string(start);
        EXPECT_EQ(bits(split.contour), bits(alone.contour)) << where;
        EXPECT_EQ(split.done, alone.done) << where;
      }
    }
  }
}

TEST(SplitTrack, TwoThreadTrackerMatchesOneThreadTracker) {
  f0_tracker one, two;
  EXPECT_EQ(one.threads(), 1);
  two.set_threads(2);
  EXPECT_EQ(two.threads(), 2);
  std::FILE* f1 = std::tmpfile();
  std::FILE* f2 = std::tmpfile();
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  one.set_done_stream(f1);
  two.set_done_stream(f2);
  // The same trackers one signal after another, the longest again at the
  // end, then one whose records are too long to keep and another: what the
  // helper keeps between tracks changes nothing.
  std::vector<named_signal> all = signals();
  all.push_back(all.back());
  all.push_back({"long speech", speechlike(700000, 44000.0, 10)});
  all.push_back(all.front());
  for (const named_signal& sig : all) {
    const int n = static_cast<int>(sig.samples.size());
    std::vector<float> a(n / 160 + 1), b(n / 160 + 1);
    a.resize(one.track(sig.samples.data(), n, a.data()));
    b.resize(two.track(sig.samples.data(), n, b.data()));
    EXPECT_EQ(bits(b), bits(a)) << sig.name;
  }
  EXPECT_EQ(contents(f2), contents(f1));
  std::fclose(f1);
  std::fclose(f2);
  // Thread counts other than 1 and 2 count as the nearest.
  two.set_threads(0);
  EXPECT_EQ(two.threads(), 1);
  two.set_threads(8);
  EXPECT_EQ(two.threads(), 2);
}

// The front end of buffers m ... after a warm-up on buffer m - 1 is, field
// by field, the one computed from the first buffer on.
TEST(SplitTrack, FrontEndAfterWarmUpMatchesTheFrontEndInTurn) {
  const pitch_params par{0.3f, 0.3f, 0.02f, 0.005f, 0.5f, 0.5f, 0.0f, 0.35f, 50.0f, 550.0f, 0.01f, 0.0075f, 20};
  const std::vector<named_signal> cases = {
      {"speech", speechlike(8 * kAdvance + kBufferLength, 44000.0, 12)},
      {"speech in silence", speech_in_silence(7000, 14000, 6000, 13)},
      {"noise", noise(7 * kAdvance + 1000, 20000.0, 5)},
  };
  for (const named_signal& sig : cases) {
    const int n = static_cast<int>(sig.samples.size());
    const int buffers = buffer_count(n);
    auto front_ends = [&](int m, front_frames* out) {
      pitch_state ps;
      set_f0_input(&ps, sig.samples.data(), n);
      ASSERT_EQ(prepare_front_end(&ps, 16000.0, &par), 0);
      reserve_front_frames(out, buffers * 18, par.max_candidates);
      std::vector<float> buffer(kBufferLength);
      auto read = [&](int k) {
        return read_sample_block(&ps, buffer.data(), k * kAdvance, kBufferLength > n ? n : kBufferLength);
      };
      if (m > 0) {
        ASSERT_EQ(warm_front_end(&ps, buffer.data(), read(m - 1), kAdvance, 16000.0), 0);
      }
      for (int k = m; k < buffers; k++) {
        const int valid = read(k);
        ASSERT_GE(
            front_end(&ps, buffer.data(), valid, kAdvance, 16000.0, &par, k == 0, k == buffers - 1, out, (k - m) * 18),
            0);
      }
      release_frame_scratch(&ps);
      release_decimator_scratch(&ps);
      release_dp_state(&ps);
    };
    const int frames = count_frames(n, 481, 160);
    front_frames whole;
    front_ends(0, &whole);
    for (int m = 1; m < buffers; m++) {
      front_frames part;
      front_ends(m, &part);
      const int from = m * 18;
      const int mc = whole.max_cands;
      auto same = [&](const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; };
      for (int f = 0; f < frames - from; f++) {
        const int g = from + f;
        const std::string where = sig.name + " from buffer " + std::to_string(m) + ", frame " + std::to_string(g);
        EXPECT_TRUE(same(&part.rms[f], &whole.rms[g], sizeof(float))) << where;
        EXPECT_TRUE(same(&part.stat[f], &whole.stat[g], sizeof(float))) << where;
        EXPECT_TRUE(same(&part.ratio[f], &whole.ratio[g], sizeof(float))) << where;
        EXPECT_TRUE(same(&part.maxval[f], &whole.maxval[g], sizeof(float))) << where;
        ASSERT_EQ(part.ncand[f], whole.ncand[g]) << where;
        const int nc = part.ncand[f];
        EXPECT_TRUE(same(part.peaks + mc * f, whole.peaks + mc * g, sizeof(float) * nc)) << where;
        EXPECT_TRUE(same(part.locs + mc * f, whole.locs + mc * g, sizeof(int) * nc)) << where;
        EXPECT_TRUE(same(part.around + 3 * mc * f, whole.around + 3 * mc * g, 3 * sizeof(float) * nc)) << where;
      }
    }
  }
}

}  // namespace
