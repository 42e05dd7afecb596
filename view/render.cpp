// Painting of the voice view: the waveform of the display samples, or the
// two pitch contours of the last analysis in compare view mode. Drawn into a
// memory bitmap and copied to the window in one block; the background is
// never erased on its own.
#include <algorithm>
#include <climits>

#include "view/voice_view.h"
#include "view/waveform.h"

namespace {

// Integer of a float, truncated toward zero.
inline int Trunc(float v) { return static_cast<int>(v); }

}  // namespace

BOOL CVoiceView::OnEraseBkgnd(HDC) {
  return 0;  // OnPaint covers the whole client area
}

void CVoiceView::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(&ps);
  RECT rc;
  GetClientRect(&rc);
  const int width = rc.right - rc.left;
  const int height = rc.bottom - rc.top;

  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, width, height);
  HGDIOBJ oldBitmap = mem != nullptr && bitmap != nullptr ? SelectObject(mem, bitmap) : nullptr;
  if (oldBitmap != nullptr) {
    // Without a parent control nothing is drawn and the new bitmap's
    // black is copied.
    IVoiceViewParent* parent = GetParentControl();
    if (parent != nullptr && parent->GetIsCompareViewMode() == 1)
      DrawPitchContours(mem);
    else
      DrawWaveform(mem);
    BitBlt(dc, rc.left, rc.top, width, height, mem, 0, 0, SRCCOPY);
    SelectObject(mem, oldBitmap);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (mem != nullptr) DeleteDC(mem);
  EndPaint(&ps);
}

void CVoiceView::DrawWaveform(HDC dc) {
  RECT rc;
  GetClientRect(&rc);
  IVoiceViewParent* parent = GetParentControl();
  if (parent == nullptr) return;

  HBRUSH brush = CreateSolidBrush(parent->GetColorBG());
  FillRect(dc, &rc, brush);
  DeleteObject(brush);

  HPEN pen = CreatePen(PS_SOLID, 1, parent->GetColorFG());
  HGDIOBJ oldPen = SelectObject(dc, pen);

  const int n = m_pSamples != nullptr ? m_nSamples : 0;
  const short* s = m_pSamples;
  // Wider than 16 bits, so that -32768 counts as 32768.
  int low = 0, high = 0;
  for (int i = 0; i < n; i++) {
    low = std::min(low, static_cast<int>(s[i]));
    high = std::max(high, static_cast<int>(s[i]));
  }
  const int peak = std::max(high, -low);
  const int d = 2 * peak;

  const int mid = (rc.bottom - rc.top) / 2 - 1;
  MoveToEx(dc, rc.left, mid, nullptr);
  LineTo(dc, rc.right, mid);

  if (n > 0) {
    const float xs = static_cast<float>(rc.right - rc.left) / static_cast<float>(n);
    // All samples 0: they lie on the centre line.
    const float ys = d != 0 ? -static_cast<float>(rc.bottom - rc.top) / static_cast<float>(d) : 0.0f;
    DrawWaveStrokes(dc, WaveStrokes{rc.left, mid, xs, ys, s, n});
  }

  SelectObject(dc, oldPen);
  DeleteObject(pen);
}

void CVoiceView::DrawPitchContours(HDC dc) {
  RECT rc;
  GetClientRect(&rc);
  IVoiceViewParent* parent = GetParentControl();
  if (parent == nullptr) return;

  // Black border of the default pen around a background interior.
  HBRUSH brush = CreateSolidBrush(parent->GetColorBG());
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  Rectangle(dc, rc.left, rc.top, rc.right, rc.bottom);
  SelectObject(dc, oldBrush);
  DeleteObject(brush);

  HPEN pen = CreatePen(PS_SOLID, 2, parent->GetColorFG2());
  HGDIOBJ oldPen = SelectObject(dc, pen);

  const int n = m_pMainPitch != nullptr && m_pOtherPitch != nullptr ? m_nMainPitch : 0;
  float top = 0.0f;
  for (int j = 0; j < n; j++) {
    if (m_pMainPitch[j] > top) top = m_pMainPitch[j];
    if (m_pOtherPitch[j] > top) top = m_pOtherPitch[j];
  }
  const double scaled = 1.3 * top;
  const int t = scaled < static_cast<double>(INT_MAX) ? static_cast<int>(scaled) : INT_MAX;

  // A scale top of 0 (no value reaches 1/1.3) has no scale: nothing is drawn.
  if (n == 0 || t == 0) {
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    return;
  }

  const float xs = static_cast<float>(rc.right - rc.left) / static_cast<float>(n);
  const float ys = -static_cast<float>(rc.bottom - rc.top) / static_cast<float>(t);
  auto x = [&](int j) { return rc.left + Trunc(static_cast<float>(j) * xs); };
  auto y = [&](float v) { return rc.bottom + Trunc(ys * v); };
  // Polylines over the runs of voiced frames; 1.0 marks an unvoiced frame.
  auto drawContour = [&](const float* v) {
    MoveToEx(dc, x(0), y(v[0]), nullptr);
    bool drawing = false;
    for (int j = 1; j < n; j++) {
      if (v[j] == 1.0f) {
        MoveToEx(dc, x(j), y(v[j]), nullptr);
        drawing = false;
      } else if (!drawing) {
        MoveToEx(dc, x(j), y(v[j]), nullptr);
        drawing = true;
      } else {
        LineTo(dc, x(j), y(v[j]));
      }
    }
  };

  drawContour(m_pMainPitch);
  SelectObject(dc, oldPen);
  DeleteObject(pen);

  pen = CreatePen(PS_SOLID, 2, parent->GetColorFG());
  oldPen = SelectObject(dc, pen);
  drawContour(m_pOtherPitch);
  SelectObject(dc, oldPen);
  DeleteObject(pen);
}
