// Text in the built-in 5x7 font.
#include <string>
#include <string_view>

#include "platform/gdi/dc_internal.h"
#include "platform/gdi/font5x7.h"

namespace {

std::string_view TextView(const char* text, int len) {
  if (!text) return {};
  return len < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(len));
}

// One line at surface position (x, y), clipped to clip.
void DrawLine(const DeviceContext& dc, const Box& clip, Coord x, Coord y, std::string_view line) {
  Surface* s = dc.Target();
  if (!s) return;
  for (const char ch : line) {
    // The whole 6x8 cell is painted, including the column and row that the 5x7 glyph leaves free.
    if (dc.bkMode == OPAQUE) FillBox(*s, clip, {x, y, x + FONT_CELL_WIDTH, y + FONT_CELL_HEIGHT}, dc.bkColor);
    const unsigned char* rows = FontGlyph(static_cast<unsigned char>(ch));
    // Bit 4 is the leftmost column: a row byte of 0x11 sets columns 0 and 4.
    for (int r = 0; r < kFontGlyphRows; ++r)
      for (int c = 0; c < kFontGlyphColumns; ++c)
        if (rows[r] & (0x10 >> c)) {
          // The write below goes through Data() without a bounds check, so clip has to lie inside
          // the surface.
          const Coord px = x + c, py = y + r;
          if (px >= clip.x0 && px < clip.x1 && py >= clip.y0 && py < clip.y1)
            s->Data()[py * s->Width() + px] = dc.textColor;
        }
    x += FONT_CELL_WIDTH;
  }
}

// Counts the gap after the last glyph too: "abc" is 18 pixels wide.
Coord LineWidth(std::string_view line) { return static_cast<Coord>(line.size()) * FONT_CELL_WIDTH; }

// Splits text into the lines DrawTextA shows within maxWidth pixels.
std::vector<std::string_view> Layout(std::string_view text, UINT format, Coord maxWidth) {
  std::vector<std::string_view> lines;
  auto addWrapped = [&](std::string_view para) {
    if (!(format & DT_WORDBREAK)) {
      lines.push_back(para);
      return;
    }
    // Greedy: as many whole words as fit; a word wider than the box stays alone.
    while (true) {
      std::size_t end = para.size();
      // With maxWidth 30, fit is 5. In "hello world" the search finds the space at index 5, just
      // past the last fitting character, so "hello" is one line and "world" the next.
      if (LineWidth(para) > maxWidth) {
        std::size_t fit = static_cast<std::size_t>(std::max<Coord>(maxWidth, 0) / FONT_CELL_WIDTH);
        std::size_t cut = para.rfind(' ', fit);
        // With no usable space up to fit, the search goes forward and the overlong word runs on to
        // its own end.
        if (cut == std::string_view::npos || cut == 0) cut = para.find(' ', fit);
        end = cut == std::string_view::npos ? para.size() : cut;
      }
      lines.push_back(para.substr(0, end));
      if (end >= para.size()) return;
      // The spaces at a break are dropped; if nothing else follows, they add no line.
      para.remove_prefix(end);
      while (!para.empty() && para.front() == ' ') para.remove_prefix(1);
      if (para.empty()) return;
    }
  };
  if (format & DT_SINGLELINE) {
    lines.push_back(text);
    return lines;
  }
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view para = text.substr(0, nl);
    if (!para.empty() && para.back() == '\r') para.remove_suffix(1);
    addWrapped(para);
    // Tested after the line is added, so "a\n" gives two lines, the second empty, and empty text
    // gives one.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

BOOL TextOutA(HDC hdc, int x, int y, const char* text, int len) {
  if (!hdc || !text) return FALSE;
  DrawLine(*hdc, hdc->ClipBox(), x + hdc->orgX, y + hdc->orgY, TextView(text, len));
  return TRUE;
}

BOOL GetTextExtentPoint32A(HDC hdc, const char* text, int len, SIZE* size) {
  if (!hdc || !text || !size) return FALSE;
  size->cx = static_cast<LONG>(LineWidth(TextView(text, len)));
  size->cy = FONT_CELL_HEIGHT;
  return TRUE;
}

int DrawTextA(HDC hdc, const char* text, int len, RECT* rect, UINT format) {
  if (!hdc || !text || !rect) return 0;
  std::string_view all = TextView(text, len);
  // Must outlive the lines below, which are views into it when DT_SINGLELINE is set.
  std::string flat;
  if (format & DT_SINGLELINE) {
    // Line breaks are not shown on a single line.
    for (char c : all)
      if (c != '\r' && c != '\n') flat.push_back(c);
    all = flat;
  }
  const Coord boxW = static_cast<Coord>(rect->right) - rect->left;
  const Coord boxH = static_cast<Coord>(rect->bottom) - rect->top;
  const std::vector<std::string_view> lines = Layout(all, format, boxW);
  const Coord height = static_cast<Coord>(lines.size()) * FONT_CELL_HEIGHT;
  // Measuring returns before anything is drawn and keeps left and top.
  if (format & DT_CALCRECT) {
    Coord widest = 0;
    for (auto l : lines) widest = std::max(widest, LineWidth(l));
    rect->right = static_cast<LONG>(rect->left + widest);
    rect->bottom = static_cast<LONG>(rect->top + height);
    return static_cast<int>(height);
  }
  Coord y = rect->top;
  // DT_VCENTER wins over DT_BOTTOM. Two lines (16 pixels) in a box 40 high start 12 down; text
  // taller than the box gets a negative offset and is clipped at both ends.
  if (format & DT_VCENTER)
    y += (boxH - height) / 2;
  else if (format & DT_BOTTOM)
    y += boxH - height;
  // rect is in logical coordinates, while clipping and drawing work in surface coordinates, hence
  // the origin.
  const Box box{rect->left + hdc->orgX, rect->top + hdc->orgY, rect->right + hdc->orgX, rect->bottom + hdc->orgY};
  const Box clip = hdc->ClipBox().Intersect(box);
  for (auto l : lines) {
    Coord x = rect->left;
    // Each line is aligned by its own width; DT_CENTER wins over DT_RIGHT.
    if (format & DT_CENTER)
      x += (boxW - LineWidth(l)) / 2;
    else if (format & DT_RIGHT)
      x += boxW - LineWidth(l);
    DrawLine(*hdc, clip, x + hdc->orgX, y + hdc->orgY, l);
    y += FONT_CELL_HEIGHT;
  }
  return static_cast<int>(height);
}
