// DC defaults, object selection and deletion rules, the double-buffered
// paint sequence, and objects made and dropped on several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/gdi/gdi.h"

namespace {

// Checks the life of GDI objects: what a new memory DC holds, how SelectObject swaps objects, and
// when DeleteObject and DeleteDC refuse. A selected object cannot be deleted, so objects are
// selected, replaced and then deleted, in that order. Paint runs the whole sequence of a
// double-buffered window, first once on its own and then repeatedly on four threads.
TEST(GdiObjects, MemoryDcDefaultsAndSelectReturnsPrevious) {
  HDC mem = CreateCompatibleDC(nullptr);
  ASSERT_NE(mem, nullptr);
  Surface* initial = GetDCSurface(mem);
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->Width(), 1);
  EXPECT_EQ(initial->Height(), 1);

  HBITMAP bmp = CreateCompatibleBitmap(mem, 5, 4);
  HGDIOBJ firstBitmap = SelectObject(mem, bmp);
  // The first SelectObject returns the DC's own 1 by 1 bitmap, which is kept because it must go
  // back in before bmp can be deleted.
  EXPECT_EQ(GetBitmapSurface(static_cast<HBITMAP>(firstBitmap)), initial);
  EXPECT_EQ(GetDCSurface(mem), GetBitmapSurface(bmp));

  // Default pen: black, one pixel; default brush: white.
  Surface& px = *GetBitmapSurface(bmp);
  // Neither the default pen nor the default brush makes this grey, so pixels still holding it were
  // not drawn. The rectangle covers columns 0 to 3 and rows 0 to 2, leaving (4,0) and (0,3) grey.
  px.Fill(RGB(9, 9, 9));
  Rectangle(mem, 0, 0, 4, 3);
  EXPECT_EQ(px.Pixel(0, 0), RGB(0, 0, 0));
  EXPECT_EQ(px.Pixel(3, 2), RGB(0, 0, 0));
  EXPECT_EQ(px.Pixel(1, 1), RGB(255, 255, 255));
  EXPECT_EQ(px.Pixel(2, 1), RGB(255, 255, 255));
  EXPECT_EQ(px.Pixel(4, 0), RGB(9, 9, 9));
  EXPECT_EQ(px.Pixel(0, 3), RGB(9, 9, 9));

  HPEN pen = CreatePen(PS_SOLID, 2, RGB(1, 2, 3));
  HPEN pen2 = CreatePen(PS_SOLID, 1, RGB(4, 5, 6));
  HBRUSH brush = CreateSolidBrush(RGB(7, 8, 9));
  EXPECT_EQ(SelectObject(mem, pen), GetStockObject(BLACK_PEN));
  EXPECT_EQ(SelectObject(mem, pen2), pen);
  EXPECT_EQ(SelectObject(mem, brush), GetStockObject(WHITE_BRUSH));
  EXPECT_EQ(GetCurrentObject(mem, GdiObject::Kind::Pen), pen2);

  // Still selected: refused and kept alive. Not selected: deleted once.
  EXPECT_FALSE(DeleteObject(pen2));
  EXPECT_FALSE(DeleteObject(brush));
  EXPECT_FALSE(DeleteObject(bmp));
  EXPECT_TRUE(DeleteObject(pen));
  EXPECT_FALSE(DeleteObject(pen));
  EXPECT_EQ(SelectObject(mem, pen), nullptr);  // a deleted handle is refused

  // Each call puts a default back and returns the object it releases, after which the deletions
  // refused above succeed.
  EXPECT_EQ(SelectObject(mem, firstBitmap), bmp);
  EXPECT_EQ(SelectObject(mem, GetStockObject(BLACK_PEN)), pen2);
  EXPECT_EQ(SelectObject(mem, GetStockObject(WHITE_BRUSH)), brush);
  EXPECT_TRUE(DeleteObject(pen2));
  EXPECT_TRUE(DeleteObject(brush));
  EXPECT_TRUE(DeleteObject(bmp));
  EXPECT_FALSE(DeleteObject(firstBitmap));               // belongs to the DC
  EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_PEN)));  // stock: no effect
  EXPECT_NE(SelectObject(mem, GetStockObject(BLACK_PEN)), nullptr);
  EXPECT_TRUE(DeleteDC(mem));
}

TEST(GdiObjects, BitmapLivesInOneMemoryDcAtATime) {
  HDC a = CreateCompatibleDC(nullptr), b = CreateCompatibleDC(nullptr);
  Surface screen(4, 4);
  HDC sdc = CreateSurfaceDC(&screen);
  HBITMAP bmp = CreateCompatibleBitmap(a, 2, 2);
  HGDIOBJ oldA = SelectObject(a, bmp);
  ASSERT_NE(oldA, nullptr);
  EXPECT_EQ(SelectObject(b, bmp), nullptr);
  EXPECT_EQ(SelectObject(sdc, bmp), nullptr);  // a window DC takes no bitmap
  EXPECT_EQ(SelectObject(b, oldA), nullptr);   // nor another DC's initial bitmap
  EXPECT_EQ(SelectObject(a, bmp), bmp);        // already there
  // Deleting the DC releases its selection.
  EXPECT_TRUE(DeleteDC(a));
  EXPECT_NE(SelectObject(b, bmp), nullptr);
  EXPECT_FALSE(DeleteDC(a));
  // Deleting b while bmp is selected in it releases the bitmap, so the DeleteObject below
  // succeeds.
  EXPECT_TRUE(DeleteDC(b));
  EXPECT_TRUE(DeleteObject(bmp));
  EXPECT_TRUE(DeleteDC(sdc));
}

TEST(GdiObjects, CreationLimits) {
  EXPECT_EQ(CreatePen(3, 1, 0), nullptr);  // dashed styles are not offered
  HPEN thin = CreatePen(PS_SOLID, 0, 0);
  EXPECT_EQ(thin->width, 1);
  DeleteObject(thin);
  EXPECT_EQ(CreateCompatibleBitmap(nullptr, -1, 5), nullptr);
  // 100000 by 100000 is 10000000000 pixels, more than a 32-bit count holds; the request must be
  // refused, not wrapped to a smaller size.
  EXPECT_EQ(CreateCompatibleBitmap(nullptr, 100000, 100000), nullptr);
  // One zero side is enough to give a 1 by 1 bitmap; the 300 is not kept.
  HBITMAP empty = CreateCompatibleBitmap(nullptr, 0, 300);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GetBitmapSurface(empty)->Width(), 1);
  EXPECT_EQ(GetBitmapSurface(empty)->Height(), 1);
  DeleteObject(empty);
  EXPECT_EQ(GetStockObject(99), nullptr);
  EXPECT_EQ(CreateSurfaceDC(nullptr), nullptr);
}

// The double-buffered paint: draw into a memory bitmap of the client size,
// copy it in one block, release everything in reverse order.
void Paint(Surface& window, COLORREF bg, COLORREF fg) {
  HDC paint = CreateSurfaceDC(&window);
  const int w = window.Width(), h = window.Height();
  HDC mem = CreateCompatibleDC(paint);
  HBITMAP bmp = CreateCompatibleBitmap(paint, w, h);
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  HBRUSH brush = CreateSolidBrush(bg);
  HGDIOBJ oldBrush = SelectObject(mem, brush);
  Rectangle(mem, 0, 0, w, h);
  // The brush has to leave the DC first, since DeleteObject refuses a selected one; the pen and
  // the bitmap below follow the same order.
  SelectObject(mem, oldBrush);
  DeleteObject(brush);
  HPEN pen = CreatePen(PS_SOLID, 2, fg);
  HGDIOBJ oldPen = SelectObject(mem, pen);
  MoveToEx(mem, 0, h / 2, nullptr);
  // The end point is not drawn, so the line runs to w to cover the last column, w - 1.
  LineTo(mem, w, h / 2);
  SelectObject(mem, oldPen);
  ASSERT_TRUE(DeleteObject(pen));
  // The copy must come before the bitmap leaves mem, which would otherwise hold its 1 by 1 bitmap
  // again.
  BitBlt(paint, 0, 0, w, h, mem, 0, 0, SRCCOPY);
  SelectObject(mem, oldBmp);
  ASSERT_TRUE(DeleteObject(bmp));
  ASSERT_TRUE(DeleteDC(mem));
  ASSERT_TRUE(DeleteDC(paint));
}

TEST(GdiObjects, DoubleBufferedPaint) {
  Surface window(20, 10);
  Paint(window, RGB(0, 0, 100), RGB(255, 0, 0));
  EXPECT_EQ(window.Pixel(0, 0), RGB(0, 0, 0));  // border, default pen
  EXPECT_EQ(window.Pixel(19, 9), RGB(0, 0, 0));
  EXPECT_EQ(window.Pixel(5, 2), RGB(0, 0, 100));
  EXPECT_EQ(window.Pixel(5, 4), RGB(255, 0, 0));  // width-2 stroke at y = 5 covers 4 and 5
  EXPECT_EQ(window.Pixel(19, 5), RGB(255, 0, 0));
  EXPECT_EQ(window.Pixel(5, 6), RGB(0, 0, 100));
}

TEST(GdiObjects, ObjectsMadeAndDroppedOnManyThreads) {
  constexpr int kThreads = 4;
  // Built in full before any thread starts, since each thread keeps a reference to the vector and
  // paints its own element.
  std::vector<Surface> windows(kThreads, Surface(16, 8));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&windows, t] {
      for (int n = 0; n < 200; ++n)
        Paint(windows[static_cast<std::size_t>(t)], RGB(0, 0, static_cast<BYTE>(t)), RGB(static_cast<BYTE>(n), 0, 0));
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(windows[static_cast<std::size_t>(t)].Pixel(3, 1), RGB(0, 0, static_cast<BYTE>(t)));
    // The last of the 200 rounds has n = 199, and with a height of 8 the width-2 stroke covers
    // rows 3 and 4.
    EXPECT_EQ(windows[static_cast<std::size_t>(t)].Pixel(3, 4), RGB(199, 0, 0));
  }
}

}  // namespace
