#include "view/waveform.h"

#include <algorithm>

namespace {

// Waveform vertices handed to the drawing layer at a time.
constexpr int WAVE_BLOCK = 1024;

struct Vertices {
  const WaveStrokes& w;
  int X(int i) const { return w.left + static_cast<int>(static_cast<float>(i) * w.xs); }
  int YOf(short s) const { return w.mid + static_cast<int>(w.ys * static_cast<float>(s)); }
  int Y(int i) const { return YOf(w.samples[i]); }
};

// Lines from vertex `from` to each next one up to the last, a block at a time.
void PlainFrom(HDC dc, const Vertices& v, int from) {
  const int n = v.w.n;
  POINT pts[WAVE_BLOCK];
  pts[0] = {v.X(from), v.Y(from)};
  for (int base = from + 1; base < n; base += WAVE_BLOCK - 1) {
    const int m = std::min(WAVE_BLOCK - 1, n - base);
    for (int k = 0; k < m; k++) pts[1 + k] = {v.X(base + k), v.Y(base + k)};
    Polyline(dc, pts, m + 1);
    pts[0] = pts[m];
  }
  MoveToEx(dc, pts[0].x, pts[0].y, nullptr);
}

}  // namespace

void DrawWaveStrokesPlain(HDC dc, const WaveStrokes& w) {
  if (w.n > 0) PlainFrom(dc, Vertices{w}, 0);
}

// A line paints its pixels from its start up to, not including, its end. The
// vertical lines of a column walk in unit steps from its first vertex to its
// last, and every pixel they reach but the last vertex is left again later,
// so painted; the line across to the next column starts on that last vertex
// and paints it. A column with a next one thus paints exactly its span
// between the lowest and highest vertex, plus the line across. The last
// column has no line across and is drawn plainly. Vertex x grows with i, so
// each column's vertices are one run; vertex y is monotonic in the sample,
// so the span's ends are those of the run's least and greatest sample.
void DrawWaveStrokes(HDC dc, const WaveStrokes& w) {
  const Vertices v{w};
  const int n = w.n;
  if (n <= 0) return;
  // Samples per column, roughly; every run's end is then found in a few steps.
  const double perColumn = w.xs > 0.0f ? std::min(1.0 / w.xs, static_cast<double>(n)) : n;
  const int guess = std::max(0, static_cast<int>(perColumn) - 1);
  int a = 0;
  for (;;) {
    const int x = v.X(a);
    int b = std::min(a + guess, n - 1);
    while (b > a && v.X(b) != x) b--;
    while (b + 1 < n && v.X(b + 1) == x) b++;
    if (b == n - 1) break;
    if (b > a) {
      short low = w.samples[a], high = w.samples[a];
      for (int i = a + 1; i <= b; i++) {
        low = std::min(low, w.samples[i]);
        high = std::max(high, w.samples[i]);
      }
      const int y0 = v.YOf(low), y1 = v.YOf(high);
      MoveToEx(dc, x, std::min(y0, y1), nullptr);
      LineTo(dc, x, std::max(y0, y1) + 1);
    }
    MoveToEx(dc, x, v.Y(b), nullptr);
    LineTo(dc, v.X(b + 1), v.Y(b + 1));
    a = b + 1;
  }
  PlainFrom(dc, v, a);
}
