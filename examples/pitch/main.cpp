// A program built against the installed pitch library: it tracks the pitch of
// a synthetic vowel whose pitch glides from 140 to 220 Hz, and scores the
// contour against itself and against the opposite glide.
#include <cmath>
#include <cstdio>
#include <vector>

#include "pitch/compare_f0.h"
#include "pitch/track_f0.h"

namespace {

constexpr int RATE = 16000;  // the tracker's rate
constexpr double PI = 3.14159265358979323846;

// One second of a harmonic-rich tone whose pitch moves linearly from `from` to `to` Hz.
std::vector<short> Glide(double from, double to) {
  std::vector<short> samples(RATE);
  double phase = 0;
  for (int i = 0; i < RATE; ++i) {
    const double f = from + (to - from) * i / RATE;
    phase += 2 * PI * f / RATE;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    samples[i] = static_cast<short>(6000 * v);
  }
  return samples;
}

// One tracker per thread; its "done" lines are not wanted here.
std::vector<float> Track(const std::vector<short>& samples) {
  f0_tracker tracker;
  tracker.set_done_stream(nullptr);
  std::vector<float> f0(samples.size() / 160 + 1);
  f0.resize(tracker.track(samples.data(), static_cast<int>(samples.size()), f0.data()));
  return f0;
}

float Score(std::vector<float> attempt, std::vector<float> reference) {
  std::vector<float> out(attempt.size());
  return compare_f0(attempt.data(), static_cast<int>(attempt.size()), reference.data(),
                    static_cast<int>(reference.size()), out.data());
}

}  // namespace

int main() {
  const std::vector<float> rising = Track(Glide(140, 220));
  const std::vector<float> falling = Track(Glide(220, 140));
  int voiced = 0;
  for (float f : rising) voiced += f > 0;
  if (rising.empty() || voiced == 0) {
    std::fprintf(stderr, "no pitch found\n");
    return 1;
  }
  std::printf("frames %zu voiced %d first %.0f Hz last %.0f Hz\n", rising.size(), voiced, rising[2],
              rising[rising.size() - 3]);
  std::printf("same %.3f\n", Score(rising, rising));
  std::printf("opposite %.3f\n", Score(rising, falling));
  return 0;
}
