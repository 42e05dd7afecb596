/*
 * Turns a multimedia result code into English text for the recording and playback calls, which
 * share one table and one copy routine.
 */
#include "platform/wave/mmresult.h"

#include <cstring>

namespace {
// The texts are string literals, so the caller never frees them. Null marks a code without an
// entry, which lets Copy tell it from a known one.
const char* TextOf(MMRESULT err) {
  switch (err) {
    case MMSYSERR_NOERROR:
      return "The command completed successfully.";
    case MMSYSERR_ERROR:
      return "The sound device reported an unspecified error.";
    case MMSYSERR_BADDEVICEID:
      return "The sound device identifier is out of range.";
    case MMSYSERR_NOTENABLED:
      return "The sound driver could not be enabled.";
    case MMSYSERR_ALLOCATED:
      return "The sound device is already in use.";
    case MMSYSERR_INVALHANDLE:
      return "The sound device handle is invalid.";
    case MMSYSERR_NODRIVER:
      return "No sound device is available.";
    case MMSYSERR_NOMEM:
      return "Not enough memory for the sound device.";
    case MMSYSERR_NOTSUPPORTED:
      return "The sound device does not support this function.";
    case MMSYSERR_INVALFLAG:
      return "An invalid flag was passed to the sound device.";
    case MMSYSERR_INVALPARAM:
      return "An invalid parameter was passed to the sound device.";
    case MMSYSERR_HANDLEBUSY:
      return "The sound device does not answer.";
    case WAVERR_BADFORMAT:
      return "The sound device does not support this wave format.";
    case WAVERR_STILLPLAYING:
      return "The sound device is still playing.";
    case WAVERR_UNPREPARED:
      return "The block header was not prepared.";
    case WAVERR_SYNC:
      return "The sound device is synchronous.";
    default:
      return nullptr;
  }
}

// Refusing size 0 first keeps the unsigned size - 1 below from wrapping. An unknown code still
// fills the buffer, and only the result differs.
MMRESULT Copy(MMRESULT err, char* text, UINT size) {
  if (text == nullptr || size == 0) return MMSYSERR_INVALPARAM;
  const char* t = TextOf(err);
  MMRESULT rc = MMSYSERR_NOERROR;
  if (t == nullptr) {
    t = "Unknown sound device error.";
    rc = MMSYSERR_BADERRNUM;
  }
  // strncpy adds no terminator when the text is cut, so the last byte is set by hand: size 4 with
  // MMSYSERR_NOERROR yields "The". It also zero-fills a longer buffer, so all size bytes must be
  // writable.
  std::strncpy(text, t, size - 1);
  text[size - 1] = '\0';
  return rc;
}
}  // namespace

MMRESULT waveInGetErrorTextA(MMRESULT err, char* text, UINT size) { return Copy(err, text, size); }
MMRESULT waveOutGetErrorTextA(MMRESULT err, char* text, UINT size) { return Copy(err, text, size); }
