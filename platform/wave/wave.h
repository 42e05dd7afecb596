// Wave input and output devices.
//
// A device is opened with a PCM format and, with CALLBACK_THREAD, the id of a
// thread that has a message queue (platform/win/thread.h). Blocks are handed
// to the device with a WAVEHDR each: prepare it, then add it (input) or write
// it (output). The device fills or plays the blocks in the order given and
// hands each one back by posting MM_WIM_DATA / MM_WOM_DONE to that thread,
// wParam = the device handle, lParam = the WAVEHDR. A returned block has
// WHDR_DONE set and WHDR_INQUEUE cleared; an input block comes back full
// (dwBytesRecorded = dwBufferLength) except when waveInStop or waveInReset
// return it early.
//
//   waveInStop   stops capture. What the device captured up to the call still
//                comes, in the blocks queued then or later; the block with the
//                last of it comes back not full (empty when nothing was left)
//                and marks the end; blocks queued after it stay.
//   waveInReset  stops capture; every queued block returns before the call does.
//   waveOutReset ends the sound at once; every queued block returns unplayed,
//                each as its own message, before the call returns.
//   waveXxxClose releases the device; WAVERR_STILLPLAYING while a block is queued.
//
// The sound comes from a driver (platform/wave/driver.h): ALSA by default, or
// the simulated device. KELPIX_WAVE_DRIVER=alsa|sim selects one;
// KELPIX_ALSA_DEVICE names the ALSA PCM (default "default").
//
// All calls are thread-safe; a handle may be used from any thread.
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "platform/base/waveformat.h"
#include "platform/wave/mmresult.h"

using DWORD_PTR = std::uintptr_t;

struct WaveInDevice;
struct WaveOutDevice;
using HWAVEIN = WaveInDevice*;
using HWAVEOUT = WaveOutDevice*;
using LPHWAVEIN = HWAVEIN*;
using LPHWAVEOUT = HWAVEOUT*;

constexpr UINT WAVE_MAPPER = static_cast<UINT>(-1);

// waveInOpen / waveOutOpen flags.
constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
constexpr DWORD CALLBACK_NULL = 0x00000000;      // no notification
constexpr DWORD CALLBACK_THREAD = 0x00020000;    // dwCallback is a thread id
constexpr DWORD WAVE_FORMAT_QUERY = 0x00000001;  // only check the format

struct WAVEHDR {
  char* lpData = nullptr;     // the block's memory
  DWORD dwBufferLength = 0;   // its length in bytes
  DWORD dwBytesRecorded = 0;  // input: bytes filled
  DWORD_PTR dwUser = 0;       // the caller's own value
  DWORD dwFlags = 0;          // WHDR_*
  DWORD dwLoops = 0;          // unused
  WAVEHDR* lpNext = nullptr;  // reserved
  DWORD_PTR reserved = 0;     // reserved
};
using LPWAVEHDR = WAVEHDR*;

constexpr DWORD WHDR_DONE = 0x00000001;
constexpr DWORD WHDR_PREPARED = 0x00000002;
constexpr DWORD WHDR_BEGINLOOP = 0x00000004;
constexpr DWORD WHDR_ENDLOOP = 0x00000008;
constexpr DWORD WHDR_INQUEUE = 0x00000010;

UINT waveInGetNumDevs();
MMRESULT waveInOpen(LPHWAVEIN phwi, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR instance,
                    DWORD flags);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR hdr, UINT cbwh);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR hdr, UINT cbwh);
MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR hdr, UINT cbwh);
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInStop(HWAVEIN hwi);
MMRESULT waveInReset(HWAVEIN hwi);
MMRESULT waveInClose(HWAVEIN hwi);

UINT waveOutGetNumDevs();
MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR hdr, UINT cbwh);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR hdr, UINT cbwh);
MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR hdr, UINT cbwh);
MMRESULT waveOutReset(HWAVEOUT hwo);
MMRESULT waveOutClose(HWAVEOUT hwo);
