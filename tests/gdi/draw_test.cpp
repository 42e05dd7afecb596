// Pixels of lines, rectangles, fills, block copies and text.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "platform/gdi/gdi.h"
#include "tests/gdi/picture.h"

namespace {

// Draws small shapes, block copies and text into in-memory surfaces and compares the pixels with
// expected pictures. Canvas supplies a surface DC with a red pen and a green brush, and its Art
// turns the surface into rows of characters through kLegend. The copies and the random lines give
// pixels distinct numbers instead and read the Surface directly. A pen, brush or bitmap must leave
// its DC before it can be deleted, so the old one goes back first.
constexpr COLORREF kInk = RGB(255, 0, 0);
constexpr COLORREF kFill = RGB(0, 255, 0);
const std::map<COLORREF, char> kLegend{{kInk, '#'}, {kFill, '+'}};

using Rows = std::vector<std::string>;

// A surface DC with a pen of the given width in kInk and a kFill brush.
struct Canvas {
  // Members are initialised in this order: the DC takes the address of surface, and oldPen and
  // oldBrush come from selecting into that DC, so reordering would use members not yet set.
  Surface surface;
  HDC dc;
  HPEN pen;
  HBRUSH brush;
  HGDIOBJ oldPen, oldBrush;
  Canvas(int w, int h, int penWidth = 1)
      : surface(w, h),
        dc(CreateSurfaceDC(&surface)),
        pen(CreatePen(PS_SOLID, penWidth, kInk)),
        brush(CreateSolidBrush(kFill)),
        oldPen(SelectObject(dc, pen)),
        oldBrush(SelectObject(dc, brush)) {}
  ~Canvas() {
    // A selected pen or brush refuses deletion, so the previous ones go back in first.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    EXPECT_TRUE(DeleteObject(pen));
    EXPECT_TRUE(DeleteObject(brush));
    EXPECT_TRUE(DeleteDC(dc));
  }
  void Line(int x0, int y0, int x1, int y1) {
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
  }
  Rows Art() const { return Picture(surface, kLegend); }
};

struct LineCase {
  const char* name;
  int width;
  int x0, y0, x1, y1;
  Rows expected;
};

TEST(GdiLine, PixelsWithoutEndPoint) {
  // The start pixel is drawn and the end pixel is not: 1 to 5 covers columns 1 to 4, the reverse
  // covers 5 to 2. Halfway values go towards the start: from (0,0) to (4,2), x = 1 gives y = 0.5
  // and stays on row 0, while from (4,2), x = 3 gives 1.5 and stays on row 2. A width-2 pen adds
  // one pixel up and left of each point, a width-3 pen one on every side.
  const LineCase cases[] = {
      {"horizontal", 1, 1, 1, 5, 1, {".......", ".####..", ".......", ".......", "......."}},
      {"horizontal reversed", 1, 5, 1, 1, 1, {".......", "..####.", ".......", ".......", "......."}},
      {"vertical", 1, 2, 0, 2, 4, {"..#....", "..#....", "..#....", "..#....", "......."}},
      {"diagonal", 1, 0, 0, 4, 4, {"#......", ".#.....", "..#....", "...#...", "......."}},
      {"anti-diagonal", 1, 4, 0, 0, 4, {"....#..", "...#...", "..#....", ".#.....", "......."}},
      {"shallow, halves towards start", 1, 0, 0, 4, 2, {"##.....", "..##...", ".......", ".......", "......."}},
      {"shallow reversed", 1, 4, 2, 0, 0, {".......", ".##....", "...##..", ".......", "......."}},
      {"steep", 1, 0, 0, 2, 4, {"#......", "#......", ".#.....", ".#.....", "......."}},
      {"zero length", 1, 3, 3, 3, 3, {".......", ".......", ".......", ".......", "......."}},
      {"width 2 horizontal", 2, 1, 2, 4, 2, {".......", "####...", "####...", ".......", "......."}},
      {"width 2 diagonal", 2, 1, 1, 3, 3, {"##.....", "###....", ".##....", ".......", "......."}},
      {"width 3 vertical", 3, 3, 1, 3, 3, {"..###..", "..###..", "..###..", "..###..", "......."}},
      {"width 2 at the edge", 2, 0, 0, 0, 3, {"#......", "#......", "#......", ".......", "......."}},
  };
  for (const LineCase& c : cases) {
    Canvas canvas(7, 5, c.width);
    POINT prev{-1, -1};
    MoveToEx(canvas.dc, c.x0, c.y0, nullptr);
    EXPECT_TRUE(LineTo(canvas.dc, c.x1, c.y1));
    EXPECT_EQ(canvas.Art(), c.expected) << c.name;
    // MoveToEx hands back the position it replaces. It must be the end point, although LineTo left
    // that pixel undrawn.
    MoveToEx(canvas.dc, 0, 0, &prev);
    EXPECT_EQ(prev.x, c.x1) << c.name;
    EXPECT_EQ(prev.y, c.y1) << c.name;
  }
}

TEST(GdiLine, PolylineJoinsWithoutEndPoint) {
  Canvas canvas(5, 4);
  // The first segment stops at x = 2 and the second starts by drawing (3,0), so the corner is
  // filled and the last point (3,3) stays black.
  const POINT pts[] = {{0, 0}, {3, 0}, {3, 3}};
  EXPECT_TRUE(Polyline(canvas.dc, pts, 3));
  EXPECT_EQ(canvas.Art(), (Rows{"####.", "...#.", "...#.", "....."}));
}

// Clipping must only drop pixels: a window onto a large unclipped drawing,
// obtained through surface bounds, a viewport origin or a clip rectangle,
// shows exactly the same pixels.
TEST(GdiLine, ClippingKeepsTheSameWalk) {
  constexpr int kBig = 200, kOx = 80, kOy = 90, kW = 23, kH = 17;
  Surface big(kBig, kBig), small(kW, kH), clipped(kBig, kBig);
  HDC bigDc = CreateSurfaceDC(&big), smallDc = CreateSurfaceDC(&small), clipDc = CreateSurfaceDC(&clipped);
  // Moves logical (80,90) to pixel (0,0), so the small surface shows the same window that the clip
  // rectangle opens on clipDc.
  SetViewportOrgEx(smallDc, -kOx, -kOy, nullptr);
  IntersectClipRect(clipDc, kOx, kOy, kOx + kW, kOy + kH);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, kBig - 1), width(1, 3);
  for (int n = 0; n < 400; ++n) {
    // Each line gets its own colour, none of them black: n = 0 gives (1,1,7) and n = 251 gives
    // (1,2,7). A pixel therefore tells which line touched it last.
    HPEN pen = CreatePen(PS_SOLID, width(rng), RGB(n % 251 + 1, n / 251 + 1, 7));
    const int x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
    for (HDC dc : {bigDc, smallDc, clipDc}) {
      HGDIOBJ old = SelectObject(dc, pen);
      MoveToEx(dc, x0, y0, nullptr);
      LineTo(dc, x1, y1);
      SelectObject(dc, old);
    }
    DeleteObject(pen);
  }
  for (int y = 0; y < kBig; ++y)
    for (int x = 0; x < kBig; ++x) {
      const bool inside = x >= kOx && x < kOx + kW && y >= kOy && y < kOy + kH;
      // Outside the window the clipped surface must still be black. Inside, a line restarted at
      // the clip edge with different rounding would show up as a mismatch with the big surface.
      ASSERT_EQ(clipped.Pixel(x, y), inside ? big.Pixel(x, y) : 0u) << x << "," << y;
      if (inside) {
        ASSERT_EQ(small.Pixel(x - kOx, y - kOy), big.Pixel(x, y)) << x << "," << y;
      }
    }
  DeleteDC(bigDc);
  DeleteDC(smallDc);
  DeleteDC(clipDc);
}

TEST(GdiLine, ExtremeCoordinates) {
  struct Case {
    const char* name;
    int width;
    int x0, y0, x1, y1;
    Rows expected;
  };
  // The long spans do not fit an int: -2000000000 to 2000000000 is 4000000000 pixels, and stepping
  // through them one by one would take billions of steps for five visible ones. The full-range
  // diagonal ends far outside, so (4,4) is drawn, whereas the last case ends at (4,0) and leaves
  // it black.
  const Case cases[] = {
      {"long horizontal", 1, -2000000000, 2, 2000000000, 2, {".....", ".....", "#####", ".....", "....."}},
      {"full-range diagonal", 1, INT_MIN, INT_MIN, INT_MAX, INT_MAX, {"#....", ".#...", "..#..", "...#.", "....#"}},
      {"wide long vertical", 2, 2, INT_MIN, 2, INT_MAX, {".##..", ".##..", ".##..", ".##..", ".##.."}},
      {"entirely outside", 3, -10, -10, 100, -2, {".....", ".....", ".....", ".....", "....."}},
      {"enters from outside", 1, -5, 9, 4, 0, {".....", "...#.", "..#..", ".#...", "#...."}},
  };
  for (const Case& c : cases) {
    Canvas canvas(5, 5, c.width);
    canvas.Line(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(canvas.Art(), c.expected) << c.name;
  }
}

TEST(GdiRectangle, OutlineAndFillExcludeRightAndBottom) {
  struct Case {
    const char* name;
    int penWidth;
    int l, t, r, b;
    Rows expected;
  };
  // Right and bottom are exclusive: 1,1,6,5 puts the outline on columns 1 and 5 and rows 1 and 4.
  // Clipping does not move the edges, so -2,-2,3,3 shows just its right and bottom sides. A wide
  // pen grows inwards: with width 2, 0,0,6,5 keeps a fill of columns 2 to 3 on row 2.
  const Case cases[] = {
      {"plain", 1, 1, 1, 6, 5, {"........", ".#####..", ".#+++#..", ".#+++#..", ".#####..", "........"}},
      {"corners swapped", 1, 6, 5, 1, 1, {"........", ".#####..", ".#+++#..", ".#+++#..", ".#####..", "........"}},
      {"clipped at top left",
       1,
       -2,
       -2,
       3,
       3,
       {"++#.....", "++#.....", "###.....", "........", "........", "........"}},
      {"clipped at bottom right",
       1,
       5,
       3,
       10,
       10,
       {"........", "........", "........", ".....###", ".....#++", ".....#++"}},
      {"pen width 2 inside", 2, 0, 0, 6, 5, {"######..", "######..", "##++##..", "######..", "######..", "........"}},
      {"too small for a fill", 1, 2, 2, 4, 4, {"........", "........", "..##....", "..##....", "........", "........"}},
  };
  for (const Case& c : cases) {
    Canvas canvas(8, 6, c.penWidth);
    EXPECT_TRUE(Rectangle(canvas.dc, c.l, c.t, c.r, c.b));
    EXPECT_EQ(canvas.Art(), c.expected) << c.name;
  }
}

TEST(GdiRectangle, NullBrushAndNullPen) {
  Canvas canvas(5, 4);
  SelectObject(canvas.dc, GetStockObject(NULL_BRUSH));
  Rectangle(canvas.dc, 0, 0, 4, 4);
  EXPECT_EQ(canvas.Art(), (Rows{"####.", "#..#.", "#..#.", "####."}));
  SelectObject(canvas.dc, canvas.brush);
  SelectObject(canvas.dc, GetStockObject(NULL_PEN));
  Rectangle(canvas.dc, 1, 1, 3, 3);
  EXPECT_EQ(canvas.Art(), (Rows{"####.", "#++#.", "#++#.", "####."}));
}

TEST(GdiFill, FillRectAndFrameRect) {
  Canvas canvas(6, 5);
  const RECT fill{1, 1, 4, 3}, inverted{4, 3, 1, 1}, outside{-9, -9, -1, 20}, frame{2, 0, 6, 5};
  EXPECT_TRUE(FillRect(canvas.dc, &fill, canvas.brush));
  EXPECT_TRUE(FillRect(canvas.dc, &inverted, canvas.brush));
  EXPECT_TRUE(FillRect(canvas.dc, &outside, canvas.brush));
  EXPECT_EQ(canvas.Art(), (Rows{"......", ".+++..", ".+++..", "......", "......"}));
  HBRUSH ink = CreateSolidBrush(kInk);
  EXPECT_TRUE(FrameRect(canvas.dc, &frame, ink));
  EXPECT_EQ(canvas.Art(), (Rows{"..####", ".+#+.#", ".+#+.#", "..#..#", "..####"}));
  EXPECT_FALSE(FillRect(canvas.dc, &fill, nullptr));
  DeleteObject(ink);
}

TEST(GdiBitBlt, MemoryBitmapOntoSurfaceClipped) {
  HDC mem = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateCompatibleBitmap(mem, 4, 3);
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  Surface& pix = *GetBitmapSurface(bmp);
  // Values run 1 to 4, 11 to 14 and 21 to 24, so each number names its source pixel: 13 is (2,1).
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) pix.SetPixel(x, y, RGB(0, 0, static_cast<BYTE>(10 * y + x + 1)));

  Surface screen(6, 5);
  HDC dc = CreateSurfaceDC(&screen);
  EXPECT_TRUE(BitBlt(dc, 3, 3, 4, 3, mem, 0, 0, SRCCOPY));   // runs off the right and bottom
  EXPECT_TRUE(BitBlt(dc, 0, 0, 4, 3, mem, 2, 1, SRCCOPY));   // source only partly there
  EXPECT_TRUE(BitBlt(dc, 0, 0, 2, 2, mem, -5, 0, SRCCOPY));  // source entirely outside: nothing
  auto b = [](int v) { return RGB(0, 0, static_cast<BYTE>(v)); };
  const std::vector<std::vector<COLORREF>> expected{
      {b(13), b(14), 0, 0, 0, 0},  {b(23), b(24), 0, 0, 0, 0},     {0, 0, 0, 0, 0, 0},
      {0, 0, 0, b(1), b(2), b(3)}, {0, 0, 0, b(11), b(12), b(13)},
  };
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(screen.Pixel(x, y), expected[y][x]) << x << "," << y;

  EXPECT_FALSE(BitBlt(dc, 0, 0, 1, 1, mem, 0, 0, 0x00880000));  // unsupported operation
  // BLACKNESS reads no source, hence the null DC. The 9 by 9 block is cut to columns 4 and 5 and
  // clears (4,4), which held 12.
  EXPECT_TRUE(BitBlt(dc, 4, 0, 9, 9, nullptr, 0, 0, BLACKNESS));
  EXPECT_EQ(screen.Pixel(4, 4), 0u);
  SelectObject(mem, oldBmp);
  DeleteObject(bmp);
  DeleteDC(mem);
  DeleteDC(dc);
}

TEST(GdiBitBlt, OverlappingCopyWithinOneSurface) {
  // The 3 by 3 block at (1,1) overlaps its target in each move, so a copy in one fixed order would
  // overwrite pixels still to be read for some of them. The moves by 2 also run off the surface.
  for (const auto& [dx, dy] : {std::pair{1, 1}, std::pair{-1, -1}, std::pair{2, 0}, std::pair{0, -2}}) {
    Surface s(5, 5);
    for (int i = 0; i < 25; ++i) s.Data()[i] = static_cast<COLORREF>(i + 1);
    const Surface before = s;
    HDC dc = CreateSurfaceDC(&s);
    BitBlt(dc, 1 + dx, 1 + dy, 3, 3, dc, 1, 1, SRCCOPY);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) {
        const bool moved = x - dx >= 1 && x - dx < 4 && y - dy >= 1 && y - dy < 4;
        EXPECT_EQ(s.Pixel(x, y), moved ? before.Pixel(x - dx, y - dy) : before.Pixel(x, y))
            << dx << "," << dy << " at " << x << "," << y;
      }
    DeleteDC(dc);
  }
}

TEST(GdiSurface, ResizeKeepsOverlapAndCopyFromClips) {
  Surface s(3, 2);
  for (int i = 0; i < 6; ++i) s.Data()[i] = static_cast<COLORREF>(i + 1);
  // Rows 1 2 3 and 4 5 6 are cut to 1 2 and 4 5 by position, not by flat index, and the new third
  // row is black.
  s.Resize(2, 3);
  EXPECT_EQ(s.Width(), 2);
  EXPECT_EQ(s.Height(), 3);
  EXPECT_EQ((std::vector<COLORREF>(s.Data(), s.Data() + 6)), (std::vector<COLORREF>{1, 2, 4, 5, 0, 0}));

  Surface dst(3, 3);
  dst.CopyFrom(s, -1, 1);
  EXPECT_EQ((std::vector<COLORREF>(dst.Data(), dst.Data() + 9)), (std::vector<COLORREF>{0, 0, 0, 2, 0, 0, 5, 0, 0}));
  // A left-to-right copy in place would smear 2 0 0 into 2 2 2; the result must be 2 2 0.
  dst.CopyFrom(dst, 1, 0);  // onto itself
  EXPECT_EQ((std::vector<COLORREF>(dst.Data(), dst.Data() + 9)), (std::vector<COLORREF>{0, 0, 0, 2, 2, 0, 5, 5, 0}));
  // The negative width becomes 0, and reading a pixel outside the surface gives black.
  s.Resize(-4, 5);
  EXPECT_EQ(s.Width(), 0);
  EXPECT_EQ(s.Pixel(0, 0), 0u);
}

TEST(GdiText, GlyphCellsAndBackgroundModes) {
  Canvas canvas(8, 10);
  SetTextColor(canvas.dc, kInk);
  SetBkColor(canvas.dc, kFill);
  // The count of 1 draws just the A. Its cell is 6 by 8 pixels, columns 1 to 6 and rows 1 to 8,
  // and the default mode paints the rest of the cell in the background colour.
  EXPECT_TRUE(TextOutA(canvas.dc, 1, 1, "AB", 1));
  EXPECT_EQ(canvas.Art(), (Rows{"........", ".+###++.", ".#+++#+.", ".#+++#+.", ".#####+.", ".#+++#+.", ".#+++#+.",
                                ".#+++#+.", ".++++++.", "........"}));

  Canvas clear(8, 10);
  SetTextColor(clear.dc, kInk);
  SetBkMode(clear.dc, TRANSPARENT);
  TextOutA(clear.dc, 1, 1, "A", -1);
  EXPECT_EQ(clear.Art()[1], "..###...");
}

TEST(GdiText, UnprintableBytesDrawAsQuestionMark) {
  Canvas a(12, 8), b(12, 8);
  TextOutA(a.dc, 0, 0, "\xe9\x07", 2);
  TextOutA(b.dc, 0, 0, "??", 2);
  EXPECT_EQ(a.surface, b.surface);
  SIZE size{};
  EXPECT_TRUE(GetTextExtentPoint32A(a.dc, "abc", -1, &size));
  EXPECT_EQ(size.cx, 3 * FONT_CELL_WIDTH);
  EXPECT_EQ(size.cy, FONT_CELL_HEIGHT);
}

// Bounding box of the pixels that are not black.
RECT InkBox(const Surface& s) {
  // The box starts inside out so that the first pixel found sets all four sides; right and bottom
  // are exclusive. A black surface returns the starting values.
  RECT r{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x)
      if (s.Pixel(x, y))
        r = {std::min<LONG>(r.left, x), std::min<LONG>(r.top, y), std::max<LONG>(r.right, x + 1),
             std::max<LONG>(r.bottom, y + 1)};
  return r;
}

TEST(GdiText, DrawTextLayout) {
  struct Case {
    const char* name;
    const char* text;
    RECT rect;
    UINT format;
    int height;
    RECT ink;  // opaque cells drawn
  };
  // With 6 by 8 cells, "ab" is 12 wide: centred in 20 by 12 it starts at (20 - 12) / 2 = 4 and (12
  // - 8) / 2 = 2. "aa bb" takes exactly 30 pixels and still fits, so "cc" alone wraps. The height
  // returned ignores the cut made by the box: the last case returns 8 but draws 4 rows.
  const Case cases[] = {
      {"centred single line", "ab", {0, 0, 20, 12}, DT_CENTER | DT_VCENTER | DT_SINGLELINE, 8, {4, 2, 16, 10}},
      {"right, bottom", "ab", {0, 0, 20, 12}, DT_RIGHT | DT_BOTTOM | DT_SINGLELINE, 8, {8, 4, 20, 12}},
      {"two lines", "ab\r\ncde", {1, 1, 40, 30}, DT_LEFT, 16, {1, 1, 19, 17}},
      {"newline ignored on one line", "ab\ncd", {0, 0, 40, 30}, DT_SINGLELINE, 8, {0, 0, 24, 8}},
      {"word wrap", "aa bb cc", {0, 0, 30, 30}, DT_WORDBREAK, 16, {0, 0, 30, 16}},
      {"clipped to the box", "abcdefgh", {2, 2, 10, 6}, DT_LEFT, 8, {2, 2, 10, 6}},
  };
  for (const Case& c : cases) {
    Surface s(40, 30);
    HDC dc = CreateSurfaceDC(&s);
    SetBkColor(dc, kFill);
    RECT rect = c.rect;
    EXPECT_EQ(DrawTextA(dc, c.text, -1, &rect, c.format), c.height) << c.name;
    const RECT ink = InkBox(s);
    EXPECT_EQ((std::vector<LONG>{ink.left, ink.top, ink.right, ink.bottom}),
              (std::vector<LONG>{c.ink.left, c.ink.top, c.ink.right, c.ink.bottom}))
        << c.name;
    DeleteDC(dc);
  }
}

TEST(GdiText, CalcRectMeasuresWithoutDrawing) {
  Surface s(40, 30);
  HDC dc = CreateSurfaceDC(&s);
  RECT r{3, 4, 100, 100};
  EXPECT_EQ(DrawTextA(dc, "ab\ncde", -1, &r, DT_CALCRECT), 16);
  // DT_CALCRECT keeps the left and top sides and sets the other two: three cells of 6 and two
  // lines of 8.
  EXPECT_EQ(r.right, 3 + 18);
  EXPECT_EQ(r.bottom, 4 + 16);
  RECT wrap{0, 0, 30, 0};
  EXPECT_EQ(DrawTextA(dc, "aa bb cc", -1, &wrap, DT_CALCRECT | DT_WORDBREAK), 16);
  EXPECT_EQ(wrap.right, 30);
  EXPECT_EQ(s, Surface(40, 30));
  DeleteDC(dc);
}

}  // namespace
