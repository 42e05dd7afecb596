// The built-in 5x7 bitmap font (internal to platform/gdi).
#pragma once

constexpr int kFontGlyphColumns = 5;
constexpr int kFontGlyphRows = 7;

// Seven rows of the glyph for ch, top first; bit 4 is the leftmost column.
// Bytes outside printable ASCII give the glyph of '?'.
const unsigned char* FontGlyph(unsigned char ch);
