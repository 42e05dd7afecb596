// Pitch tracking of a buffer of 16-bit samples, read as 16,000 samples per
// second: one F0 value per 160-sample frame, 0 for unvoiced frames and for
// estimates below 50 Hz.
#pragma once

#include <cstdio>
#include <memory>

constexpr int F0_STORE_CAPACITY = 4096;  // initial size of the contour store

struct pitch_state;

// A pitch tracker owns all the state of its analyses, so that trackers on
// different threads run at once; one tracker runs one analysis at a time.
class f0_tracker {
 public:
  f0_tracker();
  ~f0_tracker();
  f0_tracker(const f0_tracker&) = delete;
  f0_tracker& operator=(const f0_tracker&) = delete;

  // Writes the contour of samples[0 ... n - 1] to out (room for
  // floor((n - 481) / 160) values) and returns the number written. Fewer
  // than 641 samples give an empty contour. Writes "done" to the done
  // stream before the last buffer.
  int track(const short* samples, int n, float* out);

  // Threads a track may use: 1 (the default) or 2, which splits a long
  // input's work between this thread and one the track starts (and ends),
  // with the same contour. Other values count as the nearest of the two.
  void set_threads(int threads);
  int threads() const;

  // Where "done" goes: standard output (the stream stdout names when the
  // line is written) unless set otherwise; null writes nothing.
  void set_done_stream(std::FILE* stream);
  std::FILE* done_stream() const;

 private:
  std::unique_ptr<pitch_state> state_;
};

// track on a tracker of its own, with "done" on standard output. Calls on
// different threads run at once.
int track_f0(const short* samples, int n, float* out);
