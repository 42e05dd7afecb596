// What the voice view reads of the control that holds it, and the events it
// fires through that control. The view finds it as its parent window; a
// parent window that is not an IVoiceViewParent counts as no parent control.
#pragma once

#include "platform/base/types.h"

class IVoiceViewParent {
 public:
  virtual COLORREF GetColorBG() const = 0;        // background of both drawing modes
  virtual COLORREF GetColorFG() const = 0;        // waveform, centre line, second contour
  virtual COLORREF GetColorFG2() const = 0;       // main contour
  virtual LONG GetRecTime() const = 0;            // recording length in seconds
  virtual BOOL GetIsCompareViewMode() const = 0;  // exactly 1: draw the contours

  virtual void FireEndPlay() = 0;
  virtual void FireEndRec() = 0;
  virtual void FireResultPitch(float result) = 0;

 protected:
  ~IVoiceViewParent() = default;
};
