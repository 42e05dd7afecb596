// Pixel surfaces.
#include <algorithm>
#include <cstring>

#include "platform/gdi/gdi.h"

// The sizes are clamped before m_pixels uses them, as members initialise in declaration order.
Surface::Surface(int w, int h)
    : m_nWidth(std::max(w, 0)),
      m_nHeight(std::max(h, 0)),
      m_pixels(static_cast<std::size_t>(m_nWidth) * static_cast<std::size_t>(m_nHeight), 0) {}

// A real change of size replaces the pixel storage, so pointers taken from Data() before it are
// stale.
void Surface::Resize(int w, int h) {
  w = std::max(w, 0);
  h = std::max(h, 0);
  if (w == m_nWidth && h == m_nHeight) return;
  Surface resized(w, h);
  resized.CopyFrom(*this, 0, 0);
  *this = std::move(resized);
}

void Surface::Fill(COLORREF c) { std::fill(m_pixels.begin(), m_pixels.end(), c); }

void Surface::CopyFrom(const Surface& src, int dx, int dy) {
  if (&src == this) {
    // Rows are copied with memcpy, which must not overlap, so a self-copy reads from a duplicate.
    const Surface copy = src;
    CopyFrom(copy, dx, dy);
    return;
  }
  // Intersection of src placed at (dx, dy) with this surface, in 64 bits.
  const long long x0 = std::max<long long>(dx, 0);
  const long long y0 = std::max<long long>(dy, 0);
  // Example: a source 4 wide at dx = -1 on a surface 10 wide gives x0 = 0 and x1 = 3, so three
  // pixels are read from source column 1 on.
  const long long x1 = std::min<long long>(static_cast<long long>(dx) + src.m_nWidth, m_nWidth);
  const long long y1 = std::min<long long>(static_cast<long long>(dy) + src.m_nHeight, m_nHeight);
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t n = static_cast<std::size_t>(x1 - x0);
  for (long long y = y0; y < y1; ++y) {
    const DWORD* from = src.m_pixels.data() + src.Index(static_cast<int>(x0 - dx), static_cast<int>(y - dy));
    std::memcpy(m_pixels.data() + Index(static_cast<int>(x0), static_cast<int>(y)), from, n * sizeof(DWORD));
  }
}
