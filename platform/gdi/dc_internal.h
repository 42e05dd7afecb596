// Internals shared by the drawing sources: the device context record and
// clipped pixel helpers. Not for use outside platform/gdi.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/gdi/gdi.h"

using Coord = std::int64_t;

// Half-open box [x0, x1) x [y0, y1) in surface pixels.
struct Box {
  Coord x0, y0, x1, y1;
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  Box Intersect(const Box& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
};

struct DeviceContext {
  Surface* target = nullptr;       // surface DC: the caller's surface
  bool memory = false;             // memory DC: draws on the selected bitmap
  GdiBitmap* bitmap = nullptr;     // memory DC: selected bitmap
  GdiBitmap* ownBitmap = nullptr;  // memory DC: its initial 1x1 bitmap
  GdiPen* pen = nullptr;
  GdiBrush* brush = nullptr;
  Coord posX = 0, posY = 0;  // current position, logical
  Coord orgX = 0, orgY = 0;  // surface point of logical (0, 0)
  bool clipped = false;
  Box clip{0, 0, 0, 0};  // surface coordinates, when clipped
  COLORREF textColor = RGB(0, 0, 0);
  COLORREF bkColor = RGB(255, 255, 255);
  int bkMode = OPAQUE;

  Surface* Target() const { return memory ? (bitmap ? &bitmap->surface : nullptr) : target; }

  // Box that drawing may touch: the surface, narrowed by the clip rectangle.
  Box ClipBox() const {
    const Surface* s = Target();
    if (!s) return {0, 0, 0, 0};
    Box b{0, 0, s->Width(), s->Height()};
    return clipped ? b.Intersect(clip) : b;
  }
};

// Fills box b (surface coordinates) intersected with clip.
inline void FillBox(Surface& s, const Box& clip, Box b, COLORREF c) {
  b = b.Intersect(clip);
  if (b.Empty()) return;
  DWORD* data = s.Data();
  const Coord w = s.Width();
  for (Coord y = b.y0; y < b.y1; ++y) std::fill(data + y * w + b.x0, data + y * w + b.x1, c);
}
