// The waveform's strokes: the polyline through one vertex per sample,
// (left + trunc(i x xs), mid + trunc(ys x s[i])) for i < n, drawn with the
// DC's pen as a move to vertex 0 and a line to each next vertex. Either way
// the current position ends on the last vertex.
#pragma once

#include "platform/gdi/gdi.h"

struct WaveStrokes {
  int left, mid;
  float xs, ys;
  const short* samples;
  int n;
};

// The same pixels as the plain drawing with far fewer lines: within each
// column the lines between its vertices cover exactly the span between the
// column's lowest and highest vertex, so a column becomes one vertical line
// plus the line across to the next column.
void DrawWaveStrokes(HDC dc, const WaveStrokes& w);

// One line per sample.
void DrawWaveStrokesPlain(HDC dc, const WaveStrokes& w);
