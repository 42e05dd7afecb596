// The texts of the multimedia result codes (platform/base/mmresult.h).
#pragma once

#include "platform/base/mmresult.h"

// Copy the text of `err` into `text` (at most `size` bytes, terminated).
// Unknown codes get a generic text and the call returns MMSYSERR_BADERRNUM.
MMRESULT waveInGetErrorTextA(MMRESULT err, char* text, UINT size);
MMRESULT waveOutGetErrorTextA(MMRESULT err, char* text, UINT size);
