// The driver side of the wave devices.
//
// The wave layer keeps the blocks queued on an open device in a BlockQueue
// and hands them back to the caller. A driver opens a DeviceStream that moves
// sound between its device and that queue, usually on a device thread of its
// own. One driver is active at a time: the one installed with SetWaveDriver,
// otherwise the one KELPIX_WAVE_DRIVER names ("alsa", the default, or "sim").
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/wave/wave.h"

namespace kelpix::wave {

enum class Direction { kCapture, kPlayback };

// Bytes per sample frame of a format; 0 when the format is not usable PCM.
std::size_t FrameBytes(const WAVEFORMATEX& format);

// Blocks queued on one device, in order. Thread-safe. A block leaves the
// queue only through `done`, which the owner gives at construction; it is
// called with the queue's lock held, so blocks are handed back in order.
class BlockQueue {
 public:
  using Done = std::function<void(WAVEHDR* hdr)>;
  explicit BlockQueue(Done done);

  void Push(WAVEHDR* hdr);  // the wave layer adds a block (flags already set)
  std::size_t Count() const;

  // Capture: copies recorded bytes into the blocks in order; each block that
  // becomes full goes back. Returns the bytes taken; the rest had no block.
  std::size_t Capture(const void* data, std::size_t n);
  // Capture: hands back the first block when it holds any bytes.
  void ReturnPartial();
  // Capture: hands back the first block whatever it holds; false when none is queued.
  bool ReturnFirst();

  // Playback: copies up to n bytes of queued sound not yet taken, in order.
  std::size_t TakePlayback(void* out, std::size_t n);
  bool HasUnsent() const;
  // Playback: the device has played n more of the bytes taken; each block
  // whose every byte has been played goes back (an empty block as soon as
  // everything before it has been played).
  void Played(std::size_t n);
  // Playback: bytes still to be played before the first block can go back,
  // or -1 when the first block has not been taken whole yet (or none is queued).
  std::int64_t BytesToNextReturn() const;

  // Hands back every block, in order, and forgets what was taken and played.
  void ReturnAll();

 private:
  struct Entry {
    WAVEHDR* hdr;
    std::size_t taken;  // playback: bytes taken so far
    std::uint64_t end;  // playback: stream position of its last byte, once taken whole
  };
  void ReturnFront();  // lock held

  Done done_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t takenWhole_ = 0;  // leading entries taken whole
  std::uint64_t takenTotal_ = 0;
  std::uint64_t playedTotal_ = 0;
};

// One open device of a driver. The wave layer serialises the calls on one
// stream and destroys it only when no block is queued; the destructor
// releases the device.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;
  // Checks on a header before it is prepared, unprepared or queued; a
  // non-zero result refuses the call.
  virtual MMRESULT Prepare(WAVEHDR*) { return MMSYSERR_NOERROR; }
  virtual MMRESULT Unprepare(WAVEHDR*) { return MMSYSERR_NOERROR; }
  virtual MMRESULT Queue(WAVEHDR*) { return MMSYSERR_NOERROR; }
  // A block has joined the queue.
  virtual void Queued() = 0;
  // Capture only: start, and stop. After a stop, what the device captured
  // up to it still goes into the blocks queued then or later; the block
  // holding the last of it comes back not full (empty when nothing was
  // left) and marks the end; blocks queued after it stay.
  virtual MMRESULT Start() = 0;
  virtual MMRESULT Stop() = 0;
  // Stops the sound; every queued block has been handed back when it returns.
  virtual MMRESULT Reset() = 0;
  // The wave layer is about to close the device; a non-zero result keeps it open.
  virtual MMRESULT Close() { return MMSYSERR_NOERROR; }
};

class WaveDriver {
 public:
  virtual ~WaveDriver() = default;
  virtual UINT DeviceCount(Direction dir) = 0;
  // Opens the device for the format, moving sound through `queue` (which
  // outlives the stream). With queryOnly, checks the format and opens nothing.
  virtual MMRESULT Open(Direction dir, const WAVEFORMATEX& format, BlockQueue& queue, bool queryOnly,
                        std::unique_ptr<DeviceStream>* stream) = 0;
};

// Installs the driver for devices opened from now on (null: back to the one
// the settings choose). Devices already open keep theirs.
void SetWaveDriver(std::shared_ptr<WaveDriver> driver);
std::shared_ptr<WaveDriver> GetWaveDriver();

}  // namespace kelpix::wave
