// The melody match of a 10 s pair: the two tracks against everything else
// (reading aside: resampling, contour repair, alignment, feedback), and what
// a voice at an end of the range adds (octave shifts and tracks again).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "melody/contour.h"
#include "melody/match.h"
#include "melody/shift.h"
#include "melody/speech.h"
#include "melody/track.h"

namespace {

// 10 s of a voice-like signal at `rate`: harmonics of a gliding F0 with
// syllables of 200 ms separated by 60 ms gaps.
std::vector<float> Utterance(int rate, double base, double depth) {
  const int n = 10 * rate;
  std::vector<float> x(n);
  double phase = 0;
  for (int i = 0; i < n; i++) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = base * std::exp2(depth * std::sin(2 * M_PI * 0.4 * t) / 12);
    phase += 2 * M_PI * f0 / rate;
    const double s = std::fmod(t, 0.26);
    const double env = s < 0.2 ? std::sin(M_PI * s / 0.2) : 0;
    double v = 0;
    for (int h = 1; h <= 12 && h * f0 < 0.45 * rate; h++) v += std::sin(h * phase) / h;
    x[i] = static_cast<float>(0.3 * env * v);
  }
  return x;
}

std::vector<short> ToShort(const std::vector<float>& x) {
  std::vector<short> s(x.size());
  for (std::size_t i = 0; i < x.size(); i++) s[i] = static_cast<short>(std::lround(x[i] * 32767));
  return s;
}

constexpr int kLowRate = 16000;

struct Pair {
  std::vector<float> ref44, att48;
  std::vector<short> ref, att;
  std::vector<float> ref_f0, att_f0;
  Pair()
      : ref44(Utterance(44100, 110, 5)),
        att48(Utterance(48000, 220, 4)),
        ref(ToShort(melody::ResampleToTrackRate(ref44, 44100))),
        att(ToShort(melody::ResampleToTrackRate(att48, 48000))),
        ref_f0(melody::TrackF0(ref)),
        att_f0(melody::TrackF0(att)) {}
};

const Pair& Data() {
  static const Pair p;
  return p;
}

void BM_TwoTracks(benchmark::State& state) {
  const Pair& p = Data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(melody::TrackF0(p.ref));
    benchmark::DoNotOptimize(melody::TrackF0(p.att));
  }
}
BENCHMARK(BM_TwoTracks)->Unit(benchmark::kMillisecond);

// Everything but the tracks: resampling both, contours, alignment, feedback.
void BM_MeasureWithoutTracks(benchmark::State& state) {
  const Pair& p = Data();
  for (auto _ : state) {
    const auto r16 = melody::ResampleToTrackRate(p.ref44, 44100);
    const auto a16 = melody::ResampleToTrackRate(p.att48, 48000);
    benchmark::DoNotOptimize(r16.data());
    benchmark::DoNotOptimize(a16.data());
    const melody::Contour r = melody::MakeContour(p.ref_f0, p.ref);
    const melody::Contour a = melody::MakeContour(p.att_f0, p.att);
    melody::MelodyResult m;
    benchmark::DoNotOptimize(melody::Compare(r, a, m));
  }
}
BENCHMARK(BM_MeasureWithoutTracks)->Unit(benchmark::kMillisecond);

void BM_Resampling(benchmark::State& state) {
  const Pair& p = Data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(melody::ResampleToTrackRate(p.ref44, 44100).data());
    benchmark::DoNotOptimize(melody::ResampleToTrackRate(p.att48, 48000).data());
  }
}
BENCHMARK(BM_Resampling)->Unit(benchmark::kMillisecond);

void BM_Contours(benchmark::State& state) {
  const Pair& p = Data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(melody::MakeContour(p.ref_f0, p.ref).voiced);
    benchmark::DoNotOptimize(melody::MakeContour(p.att_f0, p.att).voiced);
  }
}
BENCHMARK(BM_Contours)->Unit(benchmark::kMillisecond);

void BM_Alignment(benchmark::State& state) {
  const Pair& p = Data();
  const melody::Contour r = melody::MakeContour(p.ref_f0, p.ref);
  const melody::Contour a = melody::MakeContour(p.att_f0, p.att);
  for (auto _ : state) {
    melody::MelodyResult m;
    benchmark::DoNotOptimize(melody::Compare(r, a, m));
  }
}
BENCHMARK(BM_Alignment)->Unit(benchmark::kMillisecond);

// A voice at an end of the range (10 s at 60 Hz, falling under 50 Hz): its
// contour takes three tracks and two octave shifts.
void BM_LowVoiceContour(benchmark::State& state) {
  static const std::vector<short> low = ToShort(Utterance(kLowRate, 60, 5));
  for (auto _ : state) benchmark::DoNotOptimize(melody::VoiceContour(low).voiced);
}
BENCHMARK(BM_LowVoiceContour)->Unit(benchmark::kMillisecond);

// One octave shift of 10 s at 16,000 Hz.
void BM_OctaveShift(benchmark::State& state) {
  const Pair& p = Data();
  for (auto _ : state) benchmark::DoNotOptimize(melody::MoveOctaves(p.ref, 1).data());
}
BENCHMARK(BM_OctaveShift)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
