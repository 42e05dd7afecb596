/*
 * Resamples contours to sequences of equal length and finds the cheapest path that pairs the
 * points of two of them. VoicedSequence produces the levels and times and has Slope derive the
 * slopes; Align fills an n by n cost table from both, then walks the recorded steps back from the
 * last corner. The path and the plain point-by-point pairing are scored with the same loss and
 * weights, so the two results can be compared directly.
 */
#include "melody/align.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace melody {

// Both branches give 9 at 3 semitones and meet there with the same slope; a difference of 5 costs
// 2*3*5 - 9 = 21 instead of 25.
double Huber(double d) {
  const double a = std::fabs(d);
  return a <= kHuberSemitones ? a * a : 2 * kHuberSemitones * a - kHuberSemitones * kHuberSemitones;
}

// The weight is 1 up to x = 0.75, 2 at x = 0.875 and 3 at the last point.
double PointWeight(std::size_t i, std::size_t n) {
  const double x = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0;
  return 1.0 + kEndWeight * std::clamp((x - 0.75) / 0.25, 0.0, 1.0);
}

std::vector<double> Slope(const std::vector<double>& v) {
  const long n = static_cast<long>(v.size());
  std::vector<double> d(v.size(), 0.0);
  if (n < 2) return d;
  const long s = std::max<long>(1, n / 50);
  for (long i = 0; i < n; i++) {
    const long lo = std::max<long>(0, i - s), hi = std::min<long>(n - 1, i + s);
    // Near the ends the window is cut to one side, so the division uses the real span, which is at
    // least 1 once n >= 2.
    d[i] = (v[hi] - v[lo]) / static_cast<double>(hi - lo) * (static_cast<double>(n) / 10.0);
  }
  return d;
}

Sequence VoicedSequence(const Contour& c, std::size_t n) {
  std::vector<std::size_t> idx;
  for (std::size_t k = 0; k < c.semitones.size(); k++)
    if (!std::isnan(c.semitones[k])) idx.push_back(k);
  Sequence s;
  s.value.resize(n);
  s.seconds.resize(n);
  const double last = static_cast<double>(idx.size() - 1);
  for (std::size_t p = 0; p < n; p++) {
    // With 5 voiced frames and n = 9, point 3 gives x = 1.5: the mean of voiced frames 1 and 2.
    const double x = n > 1 ? last * static_cast<double>(p) / static_cast<double>(n - 1) : 0;
    const std::size_t i0 = static_cast<std::size_t>(x);
    const std::size_t i1 = std::min(i0 + 1, idx.size() - 1);
    const double f = x - static_cast<double>(i0);
    s.value[p] = (1 - f) * c.semitones[idx[i0]] + f * c.semitones[idx[i1]];
    // The time is picked, not interpolated, because the two frames may lie on either side of a
    // pause.
    s.seconds[p] = c.seconds[idx[f < 0.5 ? i0 : i1]];
  }
  s.slope = Slope(s.value);
  return s;
}

Alignment Align(const Sequence& r, const Sequence& a, double band) {
  const std::size_t n = r.value.size();
  const double inf = std::numeric_limits<double>::infinity();
  const long b = std::max<long>(2, std::lround(band * static_cast<double>(n)));
  auto cost = [&](std::size_t i, std::size_t j) {
    const double ds = r.slope[i] - a.slope[j];
    return PointWeight(i, n) * (Huber(r.value[i] - a.value[j]) + kSlopeWeight * ds * ds);
  };
  auto inside = [&](long i, long j) { return i >= 0 && j >= 0 && std::labs(i - j) <= b; };
  // Steps into (i, j): 0 from (i-1, j-1); 1 from (i-1, j-2) through (i, j-1);
  // 2 from (i-2, j-1) through (i-1, j). Local slopes stay within 1/2 and 2.
  std::vector<double> acc(n * n, inf);
  std::vector<std::uint8_t> step(n * n, 0);
  auto at = [n](long i, long j) { return static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j); };
  acc[0] = cost(0, 0);
  for (long i = 0; i < static_cast<long>(n); i++) {
    for (long j = std::max<long>(0, i - b); j <= std::min<long>(n - 1, i + b); j++) {
      if (i == 0 && j == 0) continue;
      const double c = cost(i, j);
      double best = inf;
      std::uint8_t how = 0;
      // The comparison is strict, so a tie keeps the diagonal step, and an unreachable predecessor
      // (infinite) is never chosen.
      if (inside(i - 1, j - 1) && acc[at(i - 1, j - 1)] + c < best) {
        best = acc[at(i - 1, j - 1)] + c;
        how = 0;
      }
      // The cell passed through is charged too, so skipping ahead is not free: (4, 6) comes from
      // (3, 4) and pays for (4, 5) as well.
      if (inside(i - 1, j - 2) && inside(i, j - 1) && acc[at(i - 1, j - 2)] + cost(i, j - 1) + c < best) {
        best = acc[at(i - 1, j - 2)] + cost(i, j - 1) + c;
        how = 1;
      }
      if (inside(i - 2, j - 1) && inside(i - 1, j) && acc[at(i - 2, j - 1)] + cost(i - 1, j) + c < best) {
        best = acc[at(i - 2, j - 1)] + cost(i - 1, j) + c;
        how = 2;
      }
      acc[at(i, j)] = best;
      step[at(i, j)] = how;
    }
  }
  Alignment out;
  long i = static_cast<long>(n) - 1, j = i;
  std::vector<std::pair<std::size_t, std::size_t>> back;
  while (i > 0 || j > 0) {
    back.emplace_back(i, j);
    switch (step[at(i, j)]) {
      case 0:
        i--, j--;
        break;
      case 1:
        // A double step also puts its middle cell on the path: from (5, 7) it adds (5, 6) and goes
        // on at (4, 5).
        back.emplace_back(i, j - 1);
        i--, j -= 2;
        break;
      default:
        back.emplace_back(i - 1, j);
        i -= 2, j--;
        break;
    }
  }
  back.emplace_back(0, 0);
  out.path.assign(back.rbegin(), back.rend());
  double sum = 0, weight = 0;
  for (const auto& [pi, pj] : out.path) {
    sum += PointWeight(pi, n) * Huber(r.value[pi] - a.value[pj]);
    weight += PointWeight(pi, n);
  }
  out.warped_rms = std::sqrt(sum / weight);
  sum = weight = 0;
  for (std::size_t k = 0; k < n; k++) {
    sum += PointWeight(k, n) * Huber(r.value[k] - a.value[k]);
    weight += PointWeight(k, n);
  }
  out.linear_rms = std::sqrt(sum / weight);
  return out;
}

}  // namespace melody
