// The waveform view's worst case: one width-1 segment per sample of a full
// buffer (1,920,000 samples) into an 800x200 memory bitmap, then the copy to
// the window. Target: well under 30 ms per paint.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/gdi/gdi.h"

namespace {

constexpr int kSamples = 1920000;
constexpr int kWidth = 800;
constexpr int kHeight = 200;

// Speech-like: two tones under a slow envelope, full scale at its peak.
std::vector<std::int16_t> Voice() {
  std::vector<std::int16_t> s(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const double t = i / 44000.0;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
    s[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
        32767 * env * (0.6 * std::sin(2 * M_PI * 180 * t) + 0.4 * std::sin(2 * M_PI * 2300 * t)));
  }
  return s;
}

// Every segment spans a large part of the height: far beyond any recording.
std::vector<std::int16_t> Noise() {
  std::vector<std::int16_t> s(kSamples);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(-32768, 32767);
  for (auto& v : s) v = static_cast<std::int16_t>(d(rng));
  return s;
}

// The view's drawing: vertices (trunc(i * xs), mid + trunc(ys * sample)).
void DrawWave(benchmark::State& state, const std::vector<std::int16_t>& samples) {
  Surface window(kWidth, kHeight);
  HDC paint = CreateSurfaceDC(&window);
  const int mid = kHeight / 2 - 1;
  const float xs = static_cast<float>(kWidth) / kSamples;
  const float ys = -static_cast<float>(kHeight) / (2 * 32768.0f);
  // Vertices computed once, so the timing is the drawing layer's.
  std::vector<POINT> pts(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    pts[i] = {static_cast<LONG>(static_cast<float>(i) * xs), mid + static_cast<LONG>(ys * samples[i])};
  for (auto _ : state) {
    HDC mem = CreateCompatibleDC(paint);
    HBITMAP bmp = CreateCompatibleBitmap(paint, kWidth, kHeight);
    HGDIOBJ oldBmp = SelectObject(mem, bmp);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
    HGDIOBJ oldPen = SelectObject(mem, pen);
    MoveToEx(mem, pts[0].x, pts[0].y, nullptr);
    for (std::size_t i = 1; i < pts.size(); ++i) LineTo(mem, pts[i].x, pts[i].y);
    SelectObject(mem, oldPen);
    DeleteObject(pen);
    BitBlt(paint, 0, 0, kWidth, kHeight, mem, 0, 0, SRCCOPY);
    SelectObject(mem, oldBmp);
    DeleteObject(bmp);
    DeleteDC(mem);
  }
  benchmark::DoNotOptimize(window.Data());
  DeleteDC(paint);
  state.SetItemsProcessed(state.iterations() * (kSamples - 1));
}

void BM_WaveformVoice(benchmark::State& state) {
  static const auto samples = Voice();
  DrawWave(state, samples);
}
void BM_WaveformNoise(benchmark::State& state) {
  static const auto samples = Noise();
  DrawWave(state, samples);
}

// Short segments only: the per-call cost of LineTo.
void BM_LineToShort(benchmark::State& state) {
  HDC mem = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(mem, kWidth, kHeight);
  HGDIOBJ old = SelectObject(mem, bmp);
  MoveToEx(mem, 0, 100, nullptr);
  int i = 0;
  for (auto _ : state) {
    ++i;
    LineTo(mem, (i >> 11) % kWidth, 100 + (i & 3));
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
}

}  // namespace

BENCHMARK(BM_WaveformVoice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveformNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineToShort);
