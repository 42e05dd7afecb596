// Device contexts, drawing objects, lines, rectangles and block copies.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/gdi/dc_internal.h"

namespace {

// Live objects and DCs. Every create, select and delete goes through here, so
// handles of deleted or foreign objects are refused instead of freed twice.
struct ObjectInfo {
  // DeleteObject refuses while this is above zero. A memory DC's initial bitmap starts at 1,
  // because it is already selected when it is registered.
  int selected = 0;                      // number of DCs it is selected into
  // When set, DeleteObject refuses the bitmap and SelectObject refuses it for a different DC; it
  // is freed together with its DC.
  const DeviceContext* owner = nullptr;  // the memory DC owning its initial bitmap
};

// The mutex guards both containers and the counts. Drawing calls read the DC record without taking
// it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const GdiObject*, ObjectInfo> objects;
  std::unordered_set<const DeviceContext*> dcs;
};

Registry& Objects() {
  static Registry registry;
  return registry;
}

// Sizes the stock array, so NULL_PEN must stay the highest index filled below.
constexpr int kStockCount = NULL_PEN + 1;

// Built on first use and owned by this array. Stock objects are not entered in the registry, which
// is why select and delete test for them separately.
const std::array<std::unique_ptr<GdiObject>, kStockCount>& StockObjects() {
  static const std::array<std::unique_ptr<GdiObject>, kStockCount> stock = [] {
    std::array<std::unique_ptr<GdiObject>, kStockCount> s;
    s[WHITE_BRUSH] = std::make_unique<GdiBrush>(false, RGB(255, 255, 255));
    s[LTGRAY_BRUSH] = std::make_unique<GdiBrush>(false, RGB(192, 192, 192));
    s[GRAY_BRUSH] = std::make_unique<GdiBrush>(false, RGB(128, 128, 128));
    s[DKGRAY_BRUSH] = std::make_unique<GdiBrush>(false, RGB(64, 64, 64));
    s[BLACK_BRUSH] = std::make_unique<GdiBrush>(false, RGB(0, 0, 0));
    s[NULL_BRUSH] = std::make_unique<GdiBrush>(true, RGB(0, 0, 0));
    s[WHITE_PEN] = std::make_unique<GdiPen>(PS_SOLID, 1, RGB(255, 255, 255));
    s[BLACK_PEN] = std::make_unique<GdiPen>(PS_SOLID, 1, RGB(0, 0, 0));
    s[NULL_PEN] = std::make_unique<GdiPen>(PS_NULL, 1, RGB(0, 0, 0));
    return s;
  }();
  return stock;
}

// Compares addresses only and takes no lock, so it can be called with the registry mutex held or
// with a handle that is no longer valid.
bool IsStock(const GdiObject* obj) {
  for (const auto& s : StockObjects())
    if (s.get() == obj) return true;
  return false;
}

// Caller holds the registry lock. Stock objects are not counted.
void CountSelection(Registry& reg, const GdiObject* obj, int delta) {
  // Null is expected here: a surface DC has no bitmap, yet DeleteDC passes the field anyway.
  if (!obj || IsStock(obj)) return;
  auto it = reg.objects.find(obj);
  if (it != reg.objects.end()) it->second.selected += delta;
}

// Sets the fields directly because stock objects carry no selection count that would need raising.
void InitDefaults(DeviceContext& dc) {
  dc.pen = static_cast<GdiPen*>(GetStockObject(BLACK_PEN));
  dc.brush = static_cast<GdiBrush*>(GetStockObject(WHITE_BRUSH));
}

// Hands the DC over to the caller as a raw handle, to be freed by DeleteDC. An initial bitmap is
// entered as selected once and tied to this DC before the handle becomes visible.
HDC Register(std::unique_ptr<DeviceContext> dc, std::unique_ptr<GdiBitmap> own) {
  Registry& reg = Objects();
  std::lock_guard lock(reg.mutex);
  if (own) {
    ObjectInfo info;
    info.selected = 1;
    info.owner = dc.get();
    reg.objects.emplace(own.get(), info);
    dc->ownBitmap = dc->bitmap = own.release();
  }
  reg.dcs.insert(dc.get());
  return dc.release();
}

template <class T>
T* RegisterObject(std::unique_ptr<T> obj) {
  Registry& reg = Objects();
  std::lock_guard lock(reg.mutex);
  // Entered before release, so the unique_ptr still frees the object if the insertion throws.
  reg.objects.emplace(obj.get(), ObjectInfo{});
  return obj.release();
}

// ---- Lines ----------------------------------------------------------------

// Walks the thin line from (x0, y0) towards (x1, y1), end point excluded, and
// plots each pixel whose stroke can reach the clip box. Step i of `major`
// steps is at major offset i and minor offset k(i) = floor((2 i minor +
// major - 1) / (2 major)), i.e. i * minor / major rounded, halves down.
template <bool XMajor, bool Wide>
void WalkLine(Surface& s, const Box& clip, Coord m0, Coord n0, int sMaj, int sMin, Coord major, Coord minor, Coord iBeg,
              Coord iEnd, int width, COLORREF color) {
  // With major 5 and minor 2, k runs 0, 0, 1, 1, 2 for i = 0 to 4. The division is replaced by a
  // running remainder: k is the quotient and rem the remainder of (2 i minor + major - 1) by 2
  // major.
  const Coord twoMaj = 2 * major;
  const Coord twoMin = 2 * minor;
  Coord k;
  Coord rem;
  if (iBeg == 0) {
    k = 0;
    rem = major - 1;
  } else {
    // Starts directly at step iBeg instead of walking the steps outside the clip. The product
    // needs 128 bits because coordinate differences can exceed 32 bits.
    const __int128 num = static_cast<__int128>(2) * iBeg * minor + major - 1;
    k = static_cast<Coord>(num / twoMaj);
    rem = static_cast<Coord>(num % twoMaj);
  }
  DWORD* data = s.Data();
  const Coord stride = s.Width();
  // The stroke is a square around the line's pixel; for even widths the extra pixel lies on the
  // low side. Width 4 covers p - 2 to p + 1, width 3 covers p - 1 to p + 1.
  const Coord lo = width / 2;
  for (Coord i = iBeg; i < iEnd; ++i) {
    const Coord pm = m0 + sMaj * i;
    const Coord pn = n0 + sMin * k;
    const Coord x = XMajor ? pm : pn;
    const Coord y = XMajor ? pn : pm;
    if constexpr (Wide) {
      FillBox(s, clip, {x - lo, y - lo, x - lo + width, y - lo + width}, color);
    } else {
      // The step range was cut along the major axis only, so the minor coordinate can still lie
      // outside the clip and must be tested per pixel.
      if (x >= clip.x0 && x < clip.x1 && y >= clip.y0 && y < clip.y1) data[y * stride + x] = color;
    }
    rem += twoMin;
    // One subtraction is enough: minor is at most major, so a step adds no more than twoMaj.
    if (rem >= twoMaj) {
      rem -= twoMaj;
      ++k;
    }
  }
}

// Line in surface coordinates with the DC's pen, any width, clipped.
[[gnu::noinline]] void DrawSegmentClipped(const DeviceContext& dc, Surface* s, Coord x0, Coord y0, Coord x1, Coord y1) {
  // DrawSegment has already ruled out a null pen, a PS_NULL pen and a null surface.
  const GdiPen* pen = dc.pen;
  const Coord dx = x1 - x0;
  const Coord dy = y1 - y0;
  const Coord adx = dx < 0 ? -dx : dx;
  const Coord ady = dy < 0 ? -dy : dy;
  const bool xMajor = adx >= ady;
  const Coord major = xMajor ? adx : ady;
  const Coord minor = xMajor ? ady : adx;
  // The end point is excluded, so a line of zero length has no pixels, whatever the pen width.
  if (major == 0) return;
  const int width = pen->width;
  const COLORREF c = pen->color;
  const Box clip = dc.ClipBox();
  if (clip.Empty()) return;
  const Coord lo = width / 2;
  // Pixels painted on the high side of p. For width 4, lo is 2 and hi is 1, so a clip of [10, 20)
  // gives a reach of [9, 22): p = 9 still paints column 10 and p = 21 still paints column 19.
  const Coord hi = width - 1 - lo;
  // A pixel p can paint the clip box when clip.x0 - hi <= p < clip.x1 + lo (same for y).
  const Box reach{clip.x0 - hi, clip.y0 - hi, clip.x1 + lo, clip.y1 + lo};
  if (std::max(x0, x1) < reach.x0 || std::min(x0, x1) >= reach.x1 || std::max(y0, y1) < reach.y0 ||
      std::min(y0, y1) >= reach.y1)
    return;
  const Coord m0 = xMajor ? x0 : y0;
  const Coord n0 = xMajor ? y0 : x0;
  const int sMaj = (xMajor ? dx : dy) < 0 ? -1 : 1;
  const int sMin = (xMajor ? dy : dx) < 0 ? -1 : 1;
  const Coord a = xMajor ? reach.x0 : reach.y0;
  const Coord b = xMajor ? reach.x1 : reach.y1;
  // Solves a <= m0 + sMaj * i < b for i. Going backwards from m0 = 50 with a = 0 and b = 10 gives
  // steps 41 up to but not including 51, which are the pixels 9 down to 0.
  Coord iBeg = sMaj > 0 ? a - m0 : m0 - b + 1;
  Coord iEnd = sMaj > 0 ? b - m0 : m0 - a + 1;
  iBeg = std::max<Coord>(iBeg, 0);
  // Capping at major keeps the end point out even when it lies inside the reach.
  iEnd = std::min(iEnd, major);
  if (iBeg >= iEnd) return;
  // Axis and width are fixed as template arguments, so the pixel loop does not have to decide them
  // again.
  if (width > 1) {
    if (xMajor)
      WalkLine<true, true>(*s, clip, m0, n0, sMaj, sMin, major, minor, iBeg, iEnd, width, c);
    else
      WalkLine<false, true>(*s, clip, m0, n0, sMaj, sMin, major, minor, iBeg, iEnd, width, c);
  } else {
    if (xMajor)
      WalkLine<true, false>(*s, clip, m0, n0, sMaj, sMin, major, minor, iBeg, iEnd, 1, c);
    else
      WalkLine<false, false>(*s, clip, m0, n0, sMaj, sMin, major, minor, iBeg, iEnd, 1, c);
  }
}

// Line in surface coordinates with the DC's pen. The common case, a thin
// line with both ends on an unclipped surface, steps a pointer without checks.
inline void DrawSegment(const DeviceContext& dc, Coord x0, Coord y0, Coord x1, Coord y1) {
  const GdiPen* pen = dc.pen;
  Surface* s = dc.Target();
  if (!pen || pen->style == PS_NULL || !s) return;
  const auto w = static_cast<std::uint64_t>(s->Width()), h = static_cast<std::uint64_t>(s->Height());
  // The unsigned cast turns a negative coordinate into a huge value, so one comparison covers both
  // bounds. The loops below write without checks and depend on both ends passing this test.
  if (pen->width != 1 || dc.clipped || static_cast<std::uint64_t>(x0) >= w || static_cast<std::uint64_t>(x1) >= w ||
      static_cast<std::uint64_t>(y0) >= h || static_cast<std::uint64_t>(y1) >= h) {
    DrawSegmentClipped(dc, s, x0, y0, x1, y1);
    return;
  }
  const Coord dx = x1 - x0, dy = y1 - y0;
  const Coord adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  const bool xMajor = adx >= ady;
  const Coord major = xMajor ? adx : ady, minor = xMajor ? ady : adx;
  const std::ptrdiff_t stride = s->Width();
  const std::ptrdiff_t sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -stride : stride;
  const std::ptrdiff_t stepMaj = xMajor ? sx : sy, stepMin = xMajor ? sy : sx;
  // From here the position is a single pointer: a step in x moves it by 1, a step in y by a whole
  // row. After the last step it rests on the end point, still inside the surface.
  DWORD* p = s->Data() + y0 * stride + x0;
  const COLORREF c = pen->color;
  if (minor == 0) {  // straight runs, such as a waveform's vertical strokes
    for (Coord i = 0; i < major; ++i, p += stepMaj) *p = c;
    return;
  }
  const Coord twoMaj = 2 * major, twoMin = 2 * minor;
  // The same starting remainder as WalkLine at step 0, so a line sets the same pixels whether or
  // not it takes the clipped route. Change the rounding in both places or neither.
  Coord rem = major - 1;
  for (Coord i = 0; i < major; ++i) {
    *p = c;
    rem += twoMin;
    const bool step = rem >= twoMaj;  // branch-free: the minor steps follow no pattern
    rem -= step ? twoMaj : 0;
    p += stepMaj + (step ? stepMin : 0);
  }
}

// Limits of one bitmap, so a wild size fails instead of exhausting memory.
constexpr int kMaxBitmapSide = 32768;
// 67,108,864 pixels: 8192 x 8192 just fits, while 32768 x 2049 is refused although both sides are
// within the side limit.
constexpr long long kMaxBitmapPixels = 1LL << 26;

}  // namespace

// ---- Device contexts ------------------------------------------------------

HDC CreateSurfaceDC(Surface* surface) {
  // The DC keeps only the pointer and does not own the surface, which must outlive the DC's use.
  // DeleteDC leaves it alone.
  if (!surface) return nullptr;
  auto dc = std::make_unique<DeviceContext>();
  dc->target = surface;
  InitDefaults(*dc);
  return Register(std::move(dc), nullptr);
}

// For a memory DC the result follows the selected bitmap, so it changes when another one is
// selected.
Surface* GetDCSurface(HDC hdc) { return hdc ? hdc->Target() : nullptr; }

// The argument is ignored. The 1x1 bitmap gives the new DC a valid target until the caller selects
// a real one.
HDC CreateCompatibleDC(HDC) {
  auto dc = std::make_unique<DeviceContext>();
  dc->memory = true;
  InitDefaults(*dc);
  return Register(std::move(dc), std::make_unique<GdiBitmap>(1, 1));
}

BOOL DeleteDC(HDC hdc) {
  if (!hdc) return FALSE;
  GdiBitmap* own = nullptr;
  {
    Registry& reg = Objects();
    std::lock_guard lock(reg.mutex);
    // Looks up the pointer value without reading through it, so deleting the same handle again
    // returns FALSE.
    if (!reg.dcs.erase(hdc)) return FALSE;
    CountSelection(reg, hdc->pen, -1);
    CountSelection(reg, hdc->brush, -1);
    CountSelection(reg, hdc->bitmap, -1);
    // The initial bitmap goes with the DC even when another bitmap is selected. That other bitmap
    // merely loses its selection and stays with its creator.
    if (hdc->ownBitmap) {
      reg.objects.erase(hdc->ownBitmap);
      own = hdc->ownBitmap;
    }
  }
  delete own;
  delete hdc;
  return TRUE;
}

// Affects how later logical coordinates are placed. An existing clip rectangle is held in surface
// coordinates and does not move with the origin.
BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* prev) {
  if (!hdc) return FALSE;
  if (prev) *prev = {static_cast<LONG>(hdc->orgX), static_cast<LONG>(hdc->orgY)};
  hdc->orgX = x;
  hdc->orgY = y;
  return TRUE;
}

BOOL IntersectClipRect(HDC hdc, int l, int t, int r, int b) {
  if (!hdc) return FALSE;
  // Converted with the origin in force now. The corners are not swapped, so a reversed rectangle
  // gives an empty clip and nothing is drawn.
  const Box box{l + hdc->orgX, t + hdc->orgY, r + hdc->orgX, b + hdc->orgY};
  hdc->clip = hdc->clipped ? hdc->clip.Intersect(box) : box;
  hdc->clipped = true;
  return TRUE;
}

// ---- Objects --------------------------------------------------------------

HPEN CreatePen(int style, int width, COLORREF color) {
  // Other styles are refused with null; a width below 1 becomes 1.
  if (style != PS_SOLID && style != PS_NULL) return nullptr;
  return RegisterObject(std::make_unique<GdiPen>(style, width < 1 ? 1 : width, color));
}

HBRUSH CreateSolidBrush(COLORREF color) { return RegisterObject(std::make_unique<GdiBrush>(false, color)); }

HBITMAP CreateCompatibleBitmap(HDC, int w, int h) {
  if (w < 0 || h < 0 || w > kMaxBitmapSide || h > kMaxBitmapSide || static_cast<long long>(w) * h > kMaxBitmapPixels)
    return nullptr;
  // If either side is zero the whole bitmap becomes 1x1, so 0 x 50 does not give 1 x 50.
  if (w == 0 || h == 0) w = h = 1;
  return RegisterObject(std::make_unique<GdiBitmap>(w, h));
}

Surface* GetBitmapSurface(HBITMAP bitmap) { return bitmap ? &bitmap->surface : nullptr; }

HGDIOBJ GetStockObject(int which) {
  if (which < 0 || which >= kStockCount) return nullptr;
  return StockObjects()[static_cast<std::size_t>(which)].get();
}

// Returns the object that was replaced, so the caller can select it back later; null means nothing
// changed. A handle is looked up in the registry before its kind is read, so a deleted one is not
// dereferenced.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj) {
  if (!hdc || !obj) return nullptr;
  Registry& reg = Objects();
  std::lock_guard lock(reg.mutex);
  if (!reg.dcs.count(hdc)) return nullptr;
  const bool stock = IsStock(obj);
  ObjectInfo* info = nullptr;
  if (!stock) {
    auto it = reg.objects.find(obj);
    if (it == reg.objects.end()) return nullptr;
    info = &it->second;
  }
  HGDIOBJ prev = nullptr;
  switch (obj->kind) {
    case GdiObject::Kind::Pen:
      prev = hdc->pen;
      hdc->pen = static_cast<GdiPen*>(obj);
      break;
    case GdiObject::Kind::Brush:
      prev = hdc->brush;
      hdc->brush = static_cast<GdiBrush*>(obj);
      break;
    case GdiObject::Kind::Bitmap:
      if (!hdc->memory) return nullptr;
      // Must come before the in-use test, which would refuse the current bitmap because of its own
      // count of 1. The stock array holds no bitmaps, so info is set in this case.
      if (obj == hdc->bitmap) return obj;
      // A bitmap lives in one DC at a time; a DC's initial bitmap only in its own.
      if (info->selected > 0 || (info->owner && info->owner != hdc)) return nullptr;
      prev = hdc->bitmap;
      hdc->bitmap = static_cast<GdiBitmap*>(obj);
      break;
  }
  if (prev == obj) return prev;
  CountSelection(reg, obj, +1);
  CountSelection(reg, prev, -1);
  return prev;
}

HGDIOBJ GetCurrentObject(HDC hdc, GdiObject::Kind kind) {
  if (!hdc) return nullptr;
  switch (kind) {
    case GdiObject::Kind::Pen:
      return hdc->pen;
    case GdiObject::Kind::Brush:
      return hdc->brush;
    case GdiObject::Kind::Bitmap:
      return hdc->bitmap;
  }
  return nullptr;
}

BOOL DeleteObject(HGDIOBJ obj) {
  if (!obj) return FALSE;
  // Reports success but frees nothing, since the stock array keeps ownership.
  if (IsStock(obj)) return TRUE;
  {
    Registry& reg = Objects();
    std::lock_guard lock(reg.mutex);
    auto it = reg.objects.find(obj);
    if (it == reg.objects.end() || it->second.selected > 0 || it->second.owner) return FALSE;
    // Once the entry is gone, SelectObject no longer finds the object, so the memory can be freed
    // after the lock is dropped.
    reg.objects.erase(it);
  }
  delete obj;
  return TRUE;
}

// ---- Drawing --------------------------------------------------------------

BOOL MoveToEx(HDC hdc, int x, int y, POINT* prev) {
  if (!hdc) return FALSE;
  if (prev) *prev = {static_cast<LONG>(hdc->posX), static_cast<LONG>(hdc->posY)};
  hdc->posX = x;
  hdc->posY = y;
  return TRUE;
}

BOOL GetCurrentPositionEx(HDC hdc, POINT* pos) {
  if (!hdc || !pos) return FALSE;
  *pos = {static_cast<LONG>(hdc->posX), static_cast<LONG>(hdc->posY)};
  return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
  if (!hdc) return FALSE;
  // The end point is not painted but becomes the current position, so a following LineTo starts by
  // painting it. The position moves even if nothing was visible.
  DrawSegment(*hdc, hdc->posX + hdc->orgX, hdc->posY + hdc->orgY, x + hdc->orgX, y + hdc->orgY);
  hdc->posX = x;
  hdc->posY = y;
  return TRUE;
}

// Neither reads nor changes the current position. The last point stays unpainted unless an earlier
// segment covers it, as in a closed outline.
BOOL Polyline(HDC hdc, const POINT* pts, int count) {
  if (!hdc || !pts || count < 2) return FALSE;
  for (int i = 1; i < count; ++i)
    DrawSegment(*hdc, pts[i - 1].x + hdc->orgX, pts[i - 1].y + hdc->orgY, pts[i].x + hdc->orgX, pts[i].y + hdc->orgY);
  return TRUE;
}

BOOL Rectangle(HDC hdc, int l, int t, int r, int b) {
  if (!hdc) return FALSE;
  Surface* s = hdc->Target();
  if (!s) return FALSE;
  Coord x0 = l + hdc->orgX, x1 = r + hdc->orgX, y0 = t + hdc->orgY, y1 = b + hdc->orgY;
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  const Box clip = hdc->ClipBox();
  const GdiPen* pen = hdc->pen;
  // The border lies wholly inside the box. For 10 x 6 with pen width 2, the top takes rows 0-1,
  // the bottom rows 4-5, the sides columns 0-1 and 8-9 of rows 2-3, and the brush fills the rest.
  // Without a visible pen, w is 0 and the brush covers the full box.
  const Coord w = (pen && pen->style != PS_NULL) ? pen->width : 0;
  if (w > 0) {
    const COLORREF c = pen->color;
    // The min and max limits keep a pen thicker than the box from painting outside it; the side
    // strips and the interior then come out empty and FillBox skips them.
    FillBox(*s, clip, {x0, y0, x1, std::min(y0 + w, y1)}, c);
    FillBox(*s, clip, {x0, std::max(y1 - w, y0), x1, y1}, c);
    FillBox(*s, clip, {x0, y0 + w, std::min(x0 + w, x1), y1 - w}, c);
    FillBox(*s, clip, {std::max(x1 - w, x0), y0 + w, x1, y1 - w}, c);
  }
  const GdiBrush* brush = hdc->brush;
  if (brush && !brush->hollow) FillBox(*s, clip, {x0 + w, y0 + w, x1 - w, y1 - w}, brush->color);
  return TRUE;
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  if (!hdc || !rect || !brush) return 0;
  Surface* s = hdc->Target();
  if (!s) return 0;
  // A hollow brush counts as success with nothing to paint, and so does a reversed rectangle,
  // whose corners are not swapped as they are in Rectangle.
  if (brush->hollow) return 1;
  FillBox(*s, hdc->ClipBox(),
          {rect->left + hdc->orgX, rect->top + hdc->orgY, rect->right + hdc->orgX, rect->bottom + hdc->orgY},
          brush->color);
  return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  if (!hdc || !rect || !brush) return 0;
  Surface* s = hdc->Target();
  if (!s) return 0;
  const Coord x0 = rect->left + hdc->orgX, x1 = rect->right + hdc->orgX;
  const Coord y0 = rect->top + hdc->orgY, y1 = rect->bottom + hdc->orgY;
  if (x0 >= x1 || y0 >= y1 || brush->hollow) return 1;
  const Box clip = hdc->ClipBox();
  const COLORREF c = brush->color;
  // The frame is one pixel wide inside the rectangle, in the brush's colour; the DC's pen plays no
  // part. The side strips leave out the corner rows, which the top and bottom strips already
  // paint.
  FillBox(*s, clip, {x0, y0, x1, y0 + 1}, c);
  FillBox(*s, clip, {x0, y1 - 1, x1, y1}, c);
  FillBox(*s, clip, {x0, y0 + 1, x0 + 1, y1 - 1}, c);
  FillBox(*s, clip, {x1 - 1, y0 + 1, x1, y1 - 1}, c);
  return 1;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  if (!hdc) return CLR_INVALID;
  Surface* s = hdc->Target();
  const Box clip = hdc->ClipBox();
  const Coord px = x + hdc->orgX, py = y + hdc->orgY;
  // Without a target the clip box is empty, so the point is refused. Inside the box the
  // coordinates fit the surface, which makes the narrowing casts lossless.
  if (!s || px < clip.x0 || px >= clip.x1 || py < clip.y0 || py >= clip.y1) return CLR_INVALID;
  s->SetPixel(static_cast<int>(px), static_cast<int>(py), color);
  return color;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  if (!hdc) return CLR_INVALID;
  const Surface* s = hdc->Target();
  // Reading obeys the clip as well: a pixel outside it gives CLR_INVALID even if the surface has
  // it.
  const Box clip = hdc->ClipBox();
  const Coord px = x + hdc->orgX, py = y + hdc->orgY;
  if (!s || px < clip.x0 || px >= clip.x1 || py < clip.y0 || py >= clip.y1) return CLR_INVALID;
  return s->Pixel(static_cast<int>(px), static_cast<int>(py));
}

BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop) {
  if (!dst || w < 0 || h < 0) return FALSE;
  Surface* ds = dst->Target();
  if (!ds) return FALSE;
  const Coord dx0 = x + dst->orgX, dy0 = y + dst->orgY;
  Box box = Box{dx0, dy0, dx0 + w, dy0 + h}.Intersect(dst->ClipBox());
  // These two fills need no source, so src may be null here.
  if (rop == BLACKNESS || rop == WHITENESS) {
    FillBox(*ds, box, box, rop == BLACKNESS ? RGB(0, 0, 0) : RGB(255, 255, 255));
    return TRUE;
  }
  if (rop != SRCCOPY || !src) return FALSE;
  const Surface* ss = src->Target();
  if (!ss) return FALSE;
  // Source surface placed in destination coordinates.
  const Coord offX = dx0 - (sx + src->orgX), offY = dy0 - (sy + src->orgY);
  // Destination pixels with no source pixel behind them keep their value. With dx0 = 5 and sx = 2,
  // offX is 3, so destination column 5 reads source column 2 and nothing left of column 3 can be
  // written.
  box = box.Intersect({offX, offY, offX + ss->Width(), offY + ss->Height()});
  if (box.Empty()) return TRUE;
  const std::size_t n = static_cast<std::size_t>(box.x1 - box.x0) * sizeof(DWORD);
  const Coord dStride = ds->Width(), sStride = ss->Width();
  DWORD* dData = ds->Data();
  const DWORD* sData = ss->Data();
  // When a surface is copied onto itself 3 rows lower, going top first would overwrite row 3
  // before it is read for row 6. Overlap within a row is handled by memmove.
  const bool upward = ss == ds && offY > 0;  // rows moving down: copy bottom row first
  for (Coord r = 0; r < box.y1 - box.y0; ++r) {
    const Coord yd = upward ? box.y1 - 1 - r : box.y0 + r;
    std::memmove(dData + yd * dStride + box.x0, sData + (yd - offY) * sStride + (box.x0 - offX), n);
  }
  return TRUE;
}

// ---- Text state -------------------------------------------------------------

COLORREF SetTextColor(HDC hdc, COLORREF color) {
  if (!hdc) return CLR_INVALID;
  const COLORREF prev = hdc->textColor;
  hdc->textColor = color;
  return prev;
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
  if (!hdc) return CLR_INVALID;
  const COLORREF prev = hdc->bkColor;
  hdc->bkColor = color;
  return prev;
}

int SetBkMode(HDC hdc, int mode) {
  // An unknown mode is refused with 0 and the current mode stays in force.
  if (!hdc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  const int prev = hdc->bkMode;
  hdc->bkMode = mode;
  return prev;
}
