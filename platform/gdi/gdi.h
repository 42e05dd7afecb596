// Drawing layer: device contexts over 32-bit pixel surfaces, pens, brushes,
// bitmaps, block copies, a small bitmap font and PNG files.
//
// Pixel rules (all coordinates are pixels, y grows downwards):
// - A line from the current position to (x, y) sets the pixels of an integer
//   Bresenham walk along the major axis; the minor coordinate of step i is
//   round(i * minor / major) with halves rounded towards the start point.
//   The end point itself is not drawn. A pen of width w > 1 paints, at every
//   pixel (px, py) of that thin walk, the square [px - w/2, px - w/2 + w) x
//   [py - w/2, py - w/2 + w). Width 0 or less counts as 1.
// - Rectangle(l, t, r, b) covers [l, r) x [t, b) (corners in any order): the
//   pen's outline is a band of its width lying inside that area (none for a
//   null pen), the brush fills what remains.
// - FillRect covers [left, right) x [top, bottom) with the brush, no outline.
// - Everything is clipped to the target surface and the DC's clip rectangle.
//
// Threads: a DC and the objects selected into it are used by one thread at a
// time; objects and DCs may be created and deleted from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"

// A block of 32-bit pixels, each a COLORREF 0x00BBGGRR, rows top to bottom,
// no padding between rows (stride = width).
class Surface {
 public:
  Surface() = default;
  Surface(int w, int h);  // negative sizes count as 0; pixels start as 0 (black)

  // New size; the overlapping top-left part is kept, new pixels are 0.
  void Resize(int w, int h);
  int Width() const { return m_nWidth; }
  int Height() const { return m_nHeight; }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < m_nWidth && y < m_nHeight; }

  // Pixel access; Pixel returns 0 and SetPixel does nothing outside the surface.
  COLORREF Pixel(int x, int y) const { return Contains(x, y) ? m_pixels[Index(x, y)] : 0; }
  void SetPixel(int x, int y, COLORREF c) {
    if (Contains(x, y)) m_pixels[Index(x, y)] = c;
  }
  void Fill(COLORREF c);

  DWORD* Data() { return m_pixels.data(); }
  const DWORD* Data() const { return m_pixels.data(); }

  // Copies src with its top-left corner at (dx, dy), clipped to this surface.
  void CopyFrom(const Surface& src, int dx, int dy);

  bool operator==(const Surface& o) const = default;

 private:
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(m_nWidth) + static_cast<std::size_t>(x);
  }
  int m_nWidth = 0;
  int m_nHeight = 0;
  std::vector<DWORD> m_pixels;
};

// ---- Basic records -------------------------------------------------------

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct POINT {
  LONG x;
  LONG y;
};

struct SIZE {
  LONG cx;
  LONG cy;
};

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

// ---- Objects and handles -------------------------------------------------

// Drawing objects. Handles are pointers to these; only this layer creates and
// deletes them.
struct GdiObject {
  enum class Kind { Pen, Brush, Bitmap };
  const Kind kind;
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  virtual ~GdiObject() = default;

 protected:
  explicit GdiObject(Kind k) : kind(k) {}
};

struct GdiPen final : GdiObject {
  GdiPen(int style, int width, COLORREF color) : GdiObject(Kind::Pen), style(style), width(width), color(color) {}
  const int style;  // PS_SOLID or PS_NULL
  const int width;  // >= 1
  const COLORREF color;
};

struct GdiBrush final : GdiObject {
  GdiBrush(bool hollow, COLORREF color) : GdiObject(Kind::Brush), hollow(hollow), color(color) {}
  const bool hollow;  // NULL_BRUSH: paints nothing
  const COLORREF color;
};

struct GdiBitmap final : GdiObject {
  GdiBitmap(int w, int h) : GdiObject(Kind::Bitmap), surface(w, h) {}
  Surface surface;
};

struct DeviceContext;  // defined by the implementation

using HGDIOBJ = GdiObject*;
using HPEN = GdiPen*;
using HBRUSH = GdiBrush*;
using HBITMAP = GdiBitmap*;
using HDC = DeviceContext*;

// Pen styles.
constexpr int PS_SOLID = 0;
constexpr int PS_NULL = 5;

// Stock objects.
constexpr int WHITE_BRUSH = 0;
constexpr int LTGRAY_BRUSH = 1;
constexpr int GRAY_BRUSH = 2;
constexpr int DKGRAY_BRUSH = 3;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int HOLLOW_BRUSH = NULL_BRUSH;
constexpr int WHITE_PEN = 6;
constexpr int BLACK_PEN = 7;
constexpr int NULL_PEN = 8;

// Raster operations understood by BitBlt.
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD BLACKNESS = 0x00000042;
constexpr DWORD WHITENESS = 0x00FF0062;

// ---- Device contexts -----------------------------------------------------

// A DC drawing onto *surface, which the caller owns and keeps alive (it may be
// resized meanwhile). Default pen: black solid width 1; default brush: white.
HDC CreateSurfaceDC(Surface* surface);
// The surface a DC draws on: the window surface, or the bitmap selected into
// a memory DC. Null for a null DC.
Surface* GetDCSurface(HDC hdc);

// A memory DC with its own 1x1 bitmap selected; hdc may be null.
HDC CreateCompatibleDC(HDC hdc);
// Deletes a DC of either kind; selected objects stay alive (delete them after).
BOOL DeleteDC(HDC hdc);

// Sets the point of the surface where logical (0, 0) lies.
BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* prev);
// Narrows the clip rectangle to [l, r) x [t, b) (logical coordinates).
BOOL IntersectClipRect(HDC hdc, int l, int t, int r, int b);

// ---- Objects ---------------------------------------------------------------

// PS_SOLID or PS_NULL; any other style gives null.
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
// A bitmap of w x h pixels, all 0 (black); a zero side gives a 1x1 bitmap;
// negative or excessive sizes give null.
HBITMAP CreateCompatibleBitmap(HDC hdc, int w, int h);
// Pixels of a bitmap (null for a null handle).
Surface* GetBitmapSurface(HBITMAP bitmap);

// Stock objects live for the whole process; deleting them does nothing.
HGDIOBJ GetStockObject(int which);

// Selects a pen, brush or bitmap and returns the previous object of its kind,
// or null on failure (unknown handle; a bitmap into a surface DC; a bitmap
// already selected into another DC).
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj);
// The object of that kind currently selected.
HGDIOBJ GetCurrentObject(HDC hdc, GdiObject::Kind kind);
// Frees an object. FALSE for an unknown handle or one still selected into a
// DC (it then stays alive); TRUE and no effect for stock objects.
BOOL DeleteObject(HGDIOBJ obj);

// ---- Drawing ---------------------------------------------------------------

BOOL MoveToEx(HDC hdc, int x, int y, POINT* prev);
BOOL GetCurrentPositionEx(HDC hdc, POINT* pos);
BOOL LineTo(HDC hdc, int x, int y);
BOOL Polyline(HDC hdc, const POINT* pts, int count);
BOOL Rectangle(HDC hdc, int l, int t, int r, int b);
int FillRect(HDC hdc, const RECT* rect, HBRUSH brush);
// Outline of [left, right) x [top, bottom), one pixel wide, in the brush's colour.
int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
// CLR_INVALID outside the surface.
COLORREF GetPixel(HDC hdc, int x, int y);
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// Copies a w x h block of src at (sx, sy) to dst at (x, y) (SRCCOPY), or fills
// it (BLACKNESS, WHITENESS; src unused). Pixels outside either surface are
// left alone. Overlapping copies within one surface are handled.
BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop);

// ---- Text ------------------------------------------------------------------
// A fixed font of 5x7 glyphs in 6x8 cells, printable ASCII; other bytes draw as '?'.

constexpr int FONT_CELL_WIDTH = 6;
constexpr int FONT_CELL_HEIGHT = 8;

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

COLORREF SetTextColor(HDC hdc, COLORREF color);  // default black
COLORREF SetBkColor(HDC hdc, COLORREF color);    // default white
int SetBkMode(HDC hdc, int mode);                // default OPAQUE

// Text of len bytes (len < 0: up to the terminator) with its cell's top-left at (x, y).
BOOL TextOutA(HDC hdc, int x, int y, const char* text, int len);
BOOL GetTextExtentPoint32A(HDC hdc, const char* text, int len, SIZE* size);

constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_WORDBREAK = 0x0010;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_CALCRECT = 0x0400;

// Draws text inside *rect, clipped to it: lines break at '\n' (unless
// DT_SINGLELINE, which drops line breaks) and, with DT_WORDBREAK, at spaces
// before the right edge; a word wider than the box keeps a line of its own.
// DT_VCENTER / DT_BOTTOM place the whole block of lines. Returns the height
// of the text; DT_CALCRECT only measures and sets rect->right/bottom.
int DrawTextA(HDC hdc, const char* text, int len, RECT* rect, UINT format);

// ---- PNG -------------------------------------------------------------------

// 8-bit RGB PNG files of a surface (the unused top byte is not written).
bool WriteSurfacePng(const Surface& surface, const std::string& path);
std::vector<unsigned char> EncodeSurfacePng(const Surface& surface);  // empty on failure
// Reads any PNG (alpha is composited over black). False, and out unchanged,
// on failure, including images of more than 2^26 pixels.
bool ReadPng(const std::string& path, Surface& out);
bool DecodePng(const unsigned char* data, std::size_t size, Surface& out);
