// The waveform's column drawing paints exactly the pixels of one line per
// sample, on the view's sizes and on the awkward ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/pitch/signals.h"
#include "view/waveform.h"

namespace {

// The current position is kept beside the pixels because it stays behind in the DC after drawing:
// two drawings that look alike can still differ there.
struct Drawn {
  Surface pixels;
  POINT position;
};

// Both routines start from the same fill, a new DC and a new pen, so a difference can only come
// from the routine that `plain` picks. The position is read while the DC still exists, and the old
// pen goes back in before DeleteObject, since a GDI pen must not be deleted while it is selected.
Drawn Draw(bool plain, int w, int h, int penWidth, const WaveStrokes& strokes) {
  Drawn out{Surface(w, h), {}};
  out.pixels.Fill(0x640000);
  HDC dc = CreateSurfaceDC(&out.pixels);
  HPEN pen = CreatePen(PS_SOLID, penWidth, 0xFF);
  HGDIOBJ old = SelectObject(dc, pen);
  (plain ? DrawWaveStrokesPlain : DrawWaveStrokes)(dc, strokes);
  GetCurrentPositionEx(dc, &out.position);
  SelectObject(dc, old);
  DeleteObject(pen);
  DeleteDC(dc);
  return out;
}

// The first differing pixel, or "" when the pictures agree.
std::string FirstDifference(const Surface& a, const Surface& b) {
  // Goes row by row and reads b at a's coordinates, so both surfaces must have the same size.
  for (int y = 0; y < a.Height(); y++)
    for (int x = 0; x < a.Width(); x++)
      if (a.Pixel(x, y) != b.Pixel(x, y)) {
        std::string at = "(";
        at += std::to_string(x);
        at += ", ";
        at += std::to_string(y);
        return at + ")";
      }
  return "";
}

std::vector<short> Noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<short> s(n);
  for (short& v : s) v = static_cast<short>(d(rng));
  return s;
}

TEST(WaveStrokes, ColumnsPaintThePixelsOfThePlainDrawing) {
  const std::vector<short> noise = Noise(1920000, 1);
  const std::vector<short> speech = pitch_test::speechlike(100000, 44000.0, 4);
  std::vector<short> extremes(5000);
  for (size_t i = 0; i < extremes.size(); i++) extremes[i] = i % 3 == 0 ? -32768 : i % 3 == 1 ? 32767 : 0;
  const std::vector<short> flat(3000, 1200), zeros(700, 0);
  struct Case {
    const char* what;
    const std::vector<short>* s;
    int n, w, h, left, penWidth;
    float ysScale;  // ys as a multiple of the view's -h / (2 x 32768)
  } cases[] = {
      {"full buffer of noise", &noise, 1920000, 800, 200, 0, 1, 1.0f},
      {"speech", &speech, 100000, 300, 80, 0, 1, 1.0f},
      {"fewer samples than columns", &speech, 57, 800, 120, 0, 1, 30.0f},
      {"one sample", &noise, 1, 40, 20, 0, 1, 1.0f},
      {"two samples", &noise, 2, 40, 20, 0, 1, 1.0f},
      {"three samples", &noise, 3, 40, 20, 0, 1, 1.0f},
      {"extremes, off the surface", &extremes, 5000, 64, 30, 0, 1, 3.0f},
      {"constant", &flat, 3000, 50, 40, 0, 1, 10.0f},
      {"silence", &zeros, 700, 50, 40, 0, 1, 0.0f},
      {"no width", &noise, 4000, 0, 30, 7, 1, 1.0f},
      {"shifted left edge", &speech, 20000, 90, 50, -13, 1, 1.0f},
      {"shifted right", &speech, 20000, 90, 50, 11, 1, 1.0f},
      {"wide pen", &noise, 30000, 120, 60, 0, 3, 1.0f},
  };
  for (const Case& c : cases) {
    // With c.w 0 the surface still gets one column, while the strokes keep 0 / 4000 = 0 pixels per
    // sample.
    const int drawnWidth = c.w > 0 ? c.w : 1;
    // For the full buffer this gives centre row 200 / 2 - 1 = 99 and 800 / 1920000 pixels per
    // sample, so 2400 samples share a column; -32768 lands 100 rows below the centre. With ysScale
    // 3 and height 30 it lands 45 rows below row 14, at 59, well off the surface.
    const WaveStrokes strokes{c.left,
                              c.h / 2 - 1,
                              static_cast<float>(c.w) / static_cast<float>(c.n),
                              -static_cast<float>(c.h) / 65536.0f * c.ysScale,
                              c.s->data(),
                              c.n};
    const Drawn plain = Draw(true, drawnWidth, c.h, c.penWidth, strokes);
    const Drawn columns = Draw(false, drawnWidth, c.h, c.penWidth, strokes);
    EXPECT_EQ(FirstDifference(columns.pixels, plain.pixels), "") << c.what;
    EXPECT_EQ(columns.position.x, plain.position.x) << c.what;
    EXPECT_EQ(columns.position.y, plain.position.y) << c.what;
  }
}

}  // namespace
