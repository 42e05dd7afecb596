/*
 * Implements the waveIn and waveOut calls on top of a replaceable driver. Open checks the request,
 * builds a device from a BlockQueue and a driver stream, and registers it under its own address,
 * which is the caller's handle. Later calls find it there by handle and direction and run under
 * the device's api mutex. A block is prepared, enqueued, handed back through the queue's callback,
 * which can post a message to a thread, and then unprepared or queued again. The registry mutex
 * may be taken while an api mutex is held, never the other way round.
 */
#include "platform/wave/wave.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/messages.h"
#include "platform/wave/alsa/alsa_driver.h"
#include "platform/wave/driver.h"
#include "platform/wave/sim/sim_driver.h"
#include "platform/win/thread.h"

using kelpix::wave::BlockQueue;
using kelpix::wave::DeviceStream;
using kelpix::wave::Direction;
using kelpix::wave::WaveDriver;

// State behind one handle. The stream works on a reference to the queue, so it is declared after
// it and is therefore destroyed first.
struct WaveDeviceBase {
  Direction dir = Direction::kCapture;
  DWORD threadId = 0;
  bool notify = false;
  std::mutex api;  // serialises the calls on this handle
  std::unique_ptr<BlockQueue> queue;
  std::unique_ptr<DeviceStream> stream;
  // Set by Close under api, for calls that had already looked the device up.
  bool closed = false;
};
struct WaveInDevice : WaveDeviceBase {};
struct WaveOutDevice : WaveDeviceBase {};

namespace kelpix::wave {

namespace {
// The driver and device state is never destroyed: sound threads may still
// be closing their devices while the process exits.
std::mutex& gDriverMutex = *new std::mutex;
std::shared_ptr<WaveDriver>& gInstalled = *new std::shared_ptr<WaveDriver>;
// Made on first need and then kept, so removing an installed driver brings back this same object
// and the environment is read only once.
std::shared_ptr<WaveDriver>& gDefault = *new std::shared_ptr<WaveDriver>;
}  // namespace

void SetWaveDriver(std::shared_ptr<WaveDriver> driver) {
  std::lock_guard<std::mutex> lock(gDriverMutex);
  gInstalled = std::move(driver);
}

std::shared_ptr<WaveDriver> GetWaveDriver() {
  std::lock_guard<std::mutex> lock(gDriverMutex);
  if (gInstalled) return gInstalled;
  if (!gDefault) {
    const char* name = std::getenv("KELPIX_WAVE_DRIVER");
    if (name != nullptr && std::strcmp(name, "sim") == 0) {
      auto sim = std::make_shared<SimWaveDriver>();
      // Nothing here calls Advance, so at manual pace queued blocks would not move.
      sim->SetPace(SimWaveDriver::Pace::kRealTime);
      gDefault = sim;
    } else {
      gDefault = std::make_shared<AlsaWaveDriver>();
    }
  }
  return gDefault;
}

}  // namespace kelpix::wave

namespace {

std::mutex& gRegistryMutex = *new std::mutex;
std::unordered_map<const void*, std::shared_ptr<WaveDeviceBase>>& gDevices =
    *new std::unordered_map<const void*, std::shared_ptr<WaveDeviceBase>>;

// Returns a shared owner, so the device outlives a Close running on another thread. A handle of
// the other direction counts as unknown.
std::shared_ptr<WaveDeviceBase> Find(const void* handle, Direction dir) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto it = gDevices.find(handle);
  if (it == gDevices.end() || it->second->dir != dir) return nullptr;
  return it->second;
}

template <class Device>
MMRESULT Open(Device** out, Direction dir, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback, DWORD flags) {
  if (format == nullptr) return MMSYSERR_INVALPARAM;
  const bool query = (flags & WAVE_FORMAT_QUERY) != 0;
  if (!query && out == nullptr) return MMSYSERR_INVALPARAM;
  // Cleared before the remaining checks, so a later failure leaves the caller a null handle.
  if (out != nullptr) *out = nullptr;
  const DWORD type = flags & CALLBACK_TYPEMASK;
  if (type != CALLBACK_NULL && type != CALLBACK_THREAD) return MMSYSERR_INVALFLAG;

  std::shared_ptr<WaveDriver> driver = kelpix::wave::GetWaveDriver();
  const UINT count = driver->DeviceCount(dir);
  if (count == 0) return MMSYSERR_NODRIVER;
  if (deviceId != WAVE_MAPPER && deviceId >= count) return MMSYSERR_BADDEVICEID;

  const std::size_t frame = kelpix::wave::FrameBytes(*format);
  // The block alignment must equal the computed frame: 16-bit stereo needs 2 * 2 = 4 bytes.
  if (format->wFormatTag != WAVE_FORMAT_PCM || frame == 0 || format->nBlockAlign != frame ||
      format->nSamplesPerSec == 0)
    return WAVERR_BADFORMAT;

  auto dev = std::make_shared<Device>();
  dev->dir = dir;
  // For CALLBACK_THREAD the callback argument is a thread id, not a function.
  dev->threadId = static_cast<DWORD>(callback);
  dev->notify = type == CALLBACK_THREAD;
  const UINT message = dir == Direction::kCapture ? MM_WIM_DATA : MM_WOM_DONE;
  Device* handle = dev.get();
  WaveDeviceBase* base = dev.get();
  // The callback captures raw pointers because the device owns the queue; a shared_ptr here would
  // form a cycle and keep the device alive forever. Without notify, the header flags are the only
  // sign that a block is back.
  dev->queue = std::make_unique<BlockQueue>([base, handle, message](WAVEHDR* hdr) {
    if (base->notify)
      ::PostThreadMessage(base->threadId, message, reinterpret_cast<WPARAM>(handle), reinterpret_cast<LPARAM>(hdr));
  });
  MMRESULT rc = driver->Open(dir, *format, *dev->queue, query, &dev->stream);
  // A query or a failed open ends here, and the unregistered device goes with its last reference.
  if (rc != MMSYSERR_NOERROR || query) return rc;
  if (!dev->stream) return MMSYSERR_ERROR;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    // Registered only once the stream exists, so calls that find a device can use d.stream
    // unchecked.
    gDevices[handle] = dev;
  }
  *out = handle;
  return MMSYSERR_NOERROR;
}

// Runs op on the open device behind the handle, with its calls serialised.
template <class Op>
MMRESULT WithDevice(const void* handle, Direction dir, Op op) {
  std::shared_ptr<WaveDeviceBase> dev = Find(handle, dir);
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> lock(dev->api);
  // Close may have finished between Find and taking the lock, leaving stream null.
  if (dev->closed) return MMSYSERR_INVALHANDLE;
  return op(*dev);
}

// A null data pointer is accepted only for a block of length zero.
bool BadHeader(const WAVEHDR* hdr, UINT cbwh) {
  return hdr == nullptr || cbwh < sizeof(WAVEHDR) || (hdr->lpData == nullptr && hdr->dwBufferLength > 0);
}

MMRESULT Prepare(const void* h, Direction dir, WAVEHDR* hdr, UINT cbwh) {
  if (BadHeader(hdr, cbwh)) return MMSYSERR_INVALPARAM;
  return WithDevice(h, dir, [&](WaveDeviceBase& d) {
    // Preparing twice succeeds without asking the driver again.
    if (hdr->dwFlags & WHDR_PREPARED) return MMSYSERR_NOERROR;
    MMRESULT rc = d.stream->Prepare(hdr);
    if (rc == MMSYSERR_NOERROR) hdr->dwFlags |= WHDR_PREPARED;
    return rc;
  });
}

MMRESULT Unprepare(const void* h, Direction dir, WAVEHDR* hdr, UINT cbwh) {
  if (hdr == nullptr || cbwh < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  return WithDevice(h, dir, [&](WaveDeviceBase& d) {
    // A queued block is still in the device's hands, so it has to come back before it can be
    // unprepared. A header that was not prepared counts as success.
    if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (!(hdr->dwFlags & WHDR_PREPARED)) return MMSYSERR_NOERROR;
    MMRESULT rc = d.stream->Unprepare(hdr);
    if (rc == MMSYSERR_NOERROR) hdr->dwFlags &= ~WHDR_PREPARED;
    return rc;
  });
}

MMRESULT Enqueue(const void* h, Direction dir, WAVEHDR* hdr, UINT cbwh) {
  if (BadHeader(hdr, cbwh)) return MMSYSERR_INVALPARAM;
  return WithDevice(h, dir, [&](WaveDeviceBase& d) {
    if (!(hdr->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // The driver is asked before anything changes, so a refused block keeps its flags and stays
    // out of the queue.
    MMRESULT rc = d.stream->Queue(hdr);
    if (rc != MMSYSERR_NOERROR) return rc;
    // Flags and byte count must be set before Push. From then on a device thread may fill the
    // block and hand it back, and a later write here would wipe out its WHDR_DONE or recorded
    // length.
    hdr->dwFlags = (hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    if (dir == Direction::kCapture) hdr->dwBytesRecorded = 0;
    d.queue->Push(hdr);
    // Comes after Push, so that the stream finds the block when it looks at the queue.
    d.stream->Queued();
    return MMSYSERR_NOERROR;
  });
}

template <class Device>
MMRESULT Close(Device* h, Direction dir) {
  // This reference is declared before the lock, so the mutex still exists when the lock is
  // released, even after the registry entry is gone.
  std::shared_ptr<WaveDeviceBase> dev = Find(h, dir);
  if (!dev) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> lock(dev->api);
  if (dev->closed) return MMSYSERR_INVALHANDLE;
  // Blocks still queued belong to the caller and would be lost, so the close is refused; a reset
  // hands them back first.
  if (dev->queue->Count() > 0) return WAVERR_STILLPLAYING;
  // If the driver refuses, the device stays registered and usable, and the caller can try again.
  MMRESULT rc = dev->stream->Close();
  if (rc != MMSYSERR_NOERROR) return rc;
  dev->stream.reset();
  dev->closed = true;
  std::lock_guard<std::mutex> reg(gRegistryMutex);
  gDevices.erase(h);
  return MMSYSERR_NOERROR;
}

}  // namespace

// Counting devices also creates the default driver when none is installed.
UINT waveInGetNumDevs() { return kelpix::wave::GetWaveDriver()->DeviceCount(Direction::kCapture); }
UINT waveOutGetNumDevs() { return kelpix::wave::GetWaveDriver()->DeviceCount(Direction::kPlayback); }

MMRESULT waveInOpen(LPHWAVEIN phwi, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR /*instance*/, DWORD flags) {
  return Open(phwi, Direction::kCapture, deviceId, format, callback, flags);
}
MMRESULT waveInPrepareHeader(HWAVEIN h, LPWAVEHDR hdr, UINT cbwh) { return Prepare(h, Direction::kCapture, hdr, cbwh); }
MMRESULT waveInUnprepareHeader(HWAVEIN h, LPWAVEHDR hdr, UINT cbwh) {
  return Unprepare(h, Direction::kCapture, hdr, cbwh);
}
MMRESULT waveInAddBuffer(HWAVEIN h, LPWAVEHDR hdr, UINT cbwh) { return Enqueue(h, Direction::kCapture, hdr, cbwh); }
MMRESULT waveInStart(HWAVEIN h) {
  return WithDevice(h, Direction::kCapture, [](WaveDeviceBase& d) { return d.stream->Start(); });
}
MMRESULT waveInStop(HWAVEIN h) {
  return WithDevice(h, Direction::kCapture, [](WaveDeviceBase& d) { return d.stream->Stop(); });
}
// Hands back the queued blocks when the driver accepts, which clears the way for waveInClose.
MMRESULT waveInReset(HWAVEIN h) {
  return WithDevice(h, Direction::kCapture, [](WaveDeviceBase& d) { return d.stream->Reset(); });
}
MMRESULT waveInClose(HWAVEIN h) { return Close(h, Direction::kCapture); }

MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR /*instance*/, DWORD flags) {
  return Open(phwo, Direction::kPlayback, deviceId, format, callback, flags);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT h, LPWAVEHDR hdr, UINT cbwh) {
  return Prepare(h, Direction::kPlayback, hdr, cbwh);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, LPWAVEHDR hdr, UINT cbwh) {
  return Unprepare(h, Direction::kPlayback, hdr, cbwh);
}
// Shares Enqueue with waveInAddBuffer; the direction decides whether dwBytesRecorded is cleared.
MMRESULT waveOutWrite(HWAVEOUT h, LPWAVEHDR hdr, UINT cbwh) { return Enqueue(h, Direction::kPlayback, hdr, cbwh); }
MMRESULT waveOutReset(HWAVEOUT h) {
  return WithDevice(h, Direction::kPlayback, [](WaveDeviceBase& d) { return d.stream->Reset(); });
}
MMRESULT waveOutClose(HWAVEOUT h) { return Close(h, Direction::kPlayback); }
