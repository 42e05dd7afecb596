/*
 * Turns pitch frames in Hz and the recording's samples into a contour in semitones around its own
 * median, with NaN for frames that have no usable pitch. MakeContour runs the stages in a fixed
 * order: conversion, energy gate, repair, centring. The median is taken last, so quiet frames and
 * tracker slips do not shift it. Frames are dropped by writing NaN, not by erasing them, so index
 * k means the same frame in every stage.
 */
#include "melody/contour.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace melody {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Piece {
  std::size_t begin, end;  // [begin, end)
  bool jump_bounded;       // split from a voiced neighbour by a jump
  bool jump_both_sides;    // by a jump on either side
};

std::vector<Piece> Pieces(const std::vector<double>& st) {
  std::vector<Piece> pieces;
  const std::size_t n = st.size();
  std::size_t k = 0;
  while (k < n) {
    if (std::isnan(st[k])) {
      k++;
      continue;
    }
    // The previous piece ended either at a gap or at a jump, so a voiced frame just before k means
    // a jump.
    const bool left = k > 0 && !std::isnan(st[k - 1]);
    Piece p{k, k + 1, left, false};
    while (p.end < n && !std::isnan(st[p.end]) && std::fabs(st[p.end] - st[p.end - 1]) <= kJumpSemitones) p.end++;
    const bool right = p.end < n && !std::isnan(st[p.end]);
    p.jump_bounded = left || right;
    p.jump_both_sides = left && right;
    pieces.push_back(p);
    k = p.end;
  }
  return pieces;
}

double PieceMedian(const std::vector<double>& st, const Piece& p) {
  return Median(std::vector<double>(st.begin() + p.begin, st.begin() + p.end));
}

void Drop(std::vector<double>& st, const Piece& p) { std::fill(st.begin() + p.begin, st.begin() + p.end, kNaN); }

// Running median of 5 inside a piece, its edges padded by mirroring.
void Despike(std::vector<double>& st, const Piece& p) {
  const long b = static_cast<long>(p.begin), e = static_cast<long>(p.end) - 1;
  if (e - b < 2) return;
  // The medians read this copy, so a frame already replaced does not influence the windows of the
  // next ones.
  std::vector<double> src(st.begin() + b, st.begin() + e + 1);
  for (long k = b; k <= e; k++) {
    double w[5];
    for (long j = -2; j <= 2; j++) {
      long i = k + j;
      // Mirroring does not repeat the edge frame: with b = 10, index 9 reads 11 and index 8 reads
      // 12.
      if (i < b) i = 2 * b - i;
      if (i > e) i = 2 * e - i;
      i = std::clamp(i, b, e);
      w[j + 2] = src[i - b];
    }
    std::nth_element(w, w + 2, w + 5);
    if (std::fabs(st[k] - w[2]) > kSpikeSemitones) st[k] = w[2];
  }
}

// Moving average of 5 inside a piece (the tracker's jitter is not melody).
void Smooth(std::vector<double>& st, const Piece& p) {
  const long b = static_cast<long>(p.begin), e = static_cast<long>(p.end) - 1;
  std::vector<double> src(st.begin() + b, st.begin() + e + 1);
  for (long k = b; k <= e; k++) {
    double sum = 0;
    int n = 0;
    // The window shrinks at the edges instead of being padded, so the first frame of a longer
    // piece averages three values; n counts those used.
    for (long i = std::max(b, k - 2); i <= std::min(e, k + 2); i++, n++) sum += src[i - b];
    st[k] = sum / n;
  }
}

}  // namespace

// Takes a copy because nth_element reorders it, and removes NaN first since NaN has no place in an
// ordering. For an even count the lower middle value is the largest one before mid: 4, 1, 3, 2
// gives (3 + 2) / 2 = 2.5. Without any number the result is NaN, which callers test for.
double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
  if (values.empty()) return kNaN;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  double m = values[mid];
  if (values.size() % 2 == 0) m = (m + *std::max_element(values.begin(), values.begin() + mid)) / 2;
  return m;
}

// 100 Hz maps to 0 and 200 Hz to 12; zero or negative pitch becomes NaN.
std::vector<double> ToSemitones(const std::vector<float>& hz) {
  std::vector<double> st(hz.size());
  for (std::size_t k = 0; k < hz.size(); k++) st[k] = hz[k] > 0 ? 12.0 * std::log2(hz[k] / 100.0) : kNaN;
  return st;
}

// Frame k covers up to 480 samples from 160 * k. A window cut off by the end is averaged over the
// samples it has, and one that starts past the end keeps -200, the same level that 1e-20 gives
// digital silence.
std::vector<double> FrameEnergyDb(const std::vector<short>& samples, std::size_t frames) {
  std::vector<double> e(frames, -200.0);
  for (std::size_t k = 0; k < frames; k++) {
    const std::size_t b = 160 * k, end = std::min(samples.size(), b + 480);
    if (b >= end) continue;
    double sum = 0;
    for (std::size_t i = b; i < end; i++) sum += static_cast<double>(samples[i]) * samples[i];
    const double ms = sum / static_cast<double>(end - b) / (32768.0 * 32768.0);
    e[k] = 10.0 * std::log10(ms + 1e-20);
  }
  return e;
}

void GateQuiet(std::vector<double>& st, const std::vector<double>& energy_db) {
  std::vector<double> voiced;
  for (std::size_t k = 0; k < st.size() && k < energy_db.size(); k++)
    if (!std::isnan(st[k])) voiced.push_back(energy_db[k]);
  if (voiced.empty()) return;
  // The floor hangs from a high rank of the voiced energies, not from the maximum, so one loud
  // burst does not set it: of 11 voiced frames, index 9 is the second loudest.
  const std::size_t at = static_cast<std::size_t>(0.9 * static_cast<double>(voiced.size() - 1));
  std::nth_element(voiced.begin(), voiced.begin() + at, voiced.end());
  const double floor = voiced[at] - kQuietGateDb;
  for (std::size_t k = 0; k < st.size(); k++)
    if (k >= energy_db.size() || energy_db[k] < floor) st[k] = kNaN;
}

void RepairContour(std::vector<double>& st) {
  // Short pieces, and bursts that leave the voice by a jump and come back
  // by one within kBurstFrames, are slips of the tracker.
  for (const Piece& p : Pieces(st))
    if (p.end - p.begin < static_cast<std::size_t>(kShortestPiece) ||
        (p.jump_both_sides && p.end - p.begin < static_cast<std::size_t>(kBurstFrames)))
      Drop(st, p);
  if (std::isnan(Median(st))) return;
  // The pieces are cut again because the drops above changed their neighbours. This list then
  // stays fixed while st changes, so later pieces are judged against earlier ones already shifted
  // or dropped.
  for (const Piece& p : Pieces(st)) {
    // Against the rest of the utterance, so that a long slip does not pull
    // the level it is judged by.
    std::vector<double> rest(st.begin(), st.begin() + p.begin);
    rest.insert(rest.end(), st.begin() + p.end, st.end());
    const double m = Median(rest);
    // A sole remaining piece has nothing to be compared with and stays as it is.
    if (std::isnan(m)) continue;
    const double dev = PieceMedian(st, p) - m;
    const double limit = p.jump_bounded ? kSlipSemitones : kFarSemitones;
    if (std::fabs(dev) <= limit) continue;
    // Octave slips are undone in whole octaves: a deviation of 11.4 is shifted by -12 and leaves
    // -0.6. One of 5 rounds to no shift, so a piece over the limit by that much is dropped below.
    const double shift = -12.0 * std::round(dev / 12.0);
    for (std::size_t k = p.begin; k < p.end; k++) st[k] += shift;
    if (std::fabs(dev + shift) > limit) Drop(st, p);
  }
  // Shifted pieces may now join their neighbours, hence a fresh cut. Spikes go first, or the
  // average would spread them over the frames around.
  for (const Piece& p : Pieces(st)) {
    Despike(st, p);
    Smooth(st, p);
  }
}

double CentreOnMedian(std::vector<double>& st) {
  const double m = Median(st);
  if (std::isnan(m)) return 0;
  for (double& v : st) v -= m;
  return m;
}

Contour MakeContour(const std::vector<float>& f0_hz, const std::vector<short>& samples) {
  Contour c;
  c.semitones = ToSemitones(f0_hz);
  GateQuiet(c.semitones, FrameEnergyDb(samples, f0_hz.size()));
  RepairContour(c.semitones);
  const double m = CentreOnMedian(c.semitones);
  // Undoes ToSemitones, so both must use the same 100 Hz base: a median of 12 gives 200 Hz.
  c.median_hz = 100.0 * std::exp2(m / 12.0);
  c.seconds.resize(c.semitones.size());
  for (std::size_t k = 0; k < c.seconds.size(); k++) {
    c.seconds[k] = FrameTime(static_cast<int>(k));
    if (!std::isnan(c.semitones[k])) c.voiced++;
  }
  // Without voiced frames m is 0, which would otherwise read as a real median of 100 Hz.
  if (c.voiced == 0) c.median_hz = 0;
  return c;
}

}  // namespace melody
