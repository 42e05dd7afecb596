// Result codes of the multimedia services: the sound devices (platform/wave)
// and RIFF file I/O (platform/mmio).
#pragma once

#include "platform/base/types.h"

using MMRESULT = UINT;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;         // unspecified error
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;   // device id out of range
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;    // driver failed enable
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;     // device already allocated
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;   // device handle is invalid
constexpr MMRESULT MMSYSERR_NODRIVER = 6;      // no device driver present
constexpr MMRESULT MMSYSERR_NOMEM = 7;         // memory allocation error
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;  // function isn't supported
constexpr MMRESULT MMSYSERR_BADERRNUM = 9;     // no text for this code
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;    // invalid flag passed
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;   // invalid parameter passed
constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;   // the device's thread does not answer in time
constexpr MMRESULT WAVERR_BADFORMAT = 32;      // unsupported wave format
constexpr MMRESULT WAVERR_STILLPLAYING = 33;   // still something playing
constexpr MMRESULT WAVERR_UNPREPARED = 34;     // header not prepared
constexpr MMRESULT WAVERR_SYNC = 35;           // device is synchronous

constexpr UINT MAXERRORLENGTH = 256;
