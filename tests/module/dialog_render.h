// What a host does with a modal dialog it is asked to show: draws the
// template (caption bar, static texts, buttons, icon frames) with the
// drawing layer's text font.
#pragma once

#include <string>

#include "platform/gdi/gdi.h"
#include "platform/win/dialog.h"

constexpr int kCaptionBarHeight = FONT_CELL_HEIGHT + 6;

// The pixel rectangle of a control, below the caption bar.
inline RECT ControlRect(const DialogControl& c) {
  RECT r = DialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
  r.top += kCaptionBarHeight;
  r.bottom += kCaptionBarHeight;
  return r;
}

inline Surface RenderDialog(const DialogTemplate& t) {
  RECT frame = DialogUnitsToPixels(0, 0, t.cx, t.cy);
  Surface s(frame.right, frame.bottom + kCaptionBarHeight);
  s.Fill(RGB(240, 240, 240));
  HDC dc = CreateSurfaceDC(&s);
  HBRUSH bar = CreateSolidBrush(RGB(0, 0, 128));
  RECT caption{0, 0, frame.right, kCaptionBarHeight};
  FillRect(dc, &caption, bar);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  TextOutA(dc, 4, 3, t.caption.c_str(), -1);
  SetTextColor(dc, RGB(0, 0, 0));
  HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  for (const DialogControl& c : t.controls) {
    RECT r = ControlRect(c);
    if (c.className == "BUTTON") {
      FrameRect(dc, &r, black);
      DrawTextA(dc, c.text.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    } else if (c.className == "ICON") {
      FrameRect(dc, &r, black);
    } else {
      DrawTextA(dc, c.text.c_str(), -1, &r, DT_WORDBREAK);
    }
  }
  DeleteObject(bar);
  DeleteDC(dc);
  return s;
}

// Whether a static text fits its box in the text font.
inline bool TextFits(const DialogControl& c) {
  Surface scratch(1, 1);
  HDC dc = CreateSurfaceDC(&scratch);
  RECT box = ControlRect(c);
  RECT need = box;
  DrawTextA(dc, c.text.c_str(), -1, &need, DT_WORDBREAK | DT_CALCRECT);
  DeleteDC(dc);
  return need.bottom <= box.bottom && need.right <= box.right;
}
