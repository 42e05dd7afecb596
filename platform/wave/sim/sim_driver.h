// A simulated sound device: deterministic and scriptable, for tests.
//
//   auto sim = std::make_shared<kelpix::wave::SimWaveDriver>();
//   kelpix::wave::SetWaveDriver(sim);
//
// Time: with Pace::kManual (the default) nothing happens until Advance moves
// a device on by a number of bytes of sound; with Pace::kRealTime one clock
// of the driver moves every such device on at its format's byte rate times
// `speed`. A device that falls behind catches up at most kMaxCatchUp of sound
// in one tick and drops the rest of the time: it then runs that much behind,
// so the work of a tick stays bounded however late it is.
// A capture device records what the capture source gives for each byte
// offset since it was opened (silence by default). A playback device keeps
// everything it played and everything it was given.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/wave/driver.h"

namespace kelpix::wave {

class SimWaveDriver : public WaveDriver {
 public:
  enum class Pace { kManual, kRealTime };
  enum class Op { kOpen, kPrepare, kUnprepare, kQueue, kStart, kStop, kReset, kClose };
  using Source = std::function<void(std::uint64_t offset, BYTE* out, std::size_t n)>;
  static constexpr std::chrono::milliseconds kMaxCatchUp{20};

  SimWaveDriver();
  ~SimWaveDriver() override;

  // For devices opened from now on.
  void SetPace(Pace pace, double speed = 1.0);
  void SetCaptureSource(Source source);
  // Number of devices; 0 makes an open fail with MMSYSERR_NODRIVER.
  void SetDeviceCount(Direction dir, UINT count);
  // Which formats open; others fail with WAVERR_BADFORMAT. Default: PCM,
  // 8 or 16 bits, 1 or 2 channels, 8000 to 192000 samples per second.
  void SetFormatCheck(std::function<bool(const WAVEFORMATEX&)> check);
  // The calls of `op` in that direction, after `after` more successful ones,
  // fail with `code`, `times` times (-1: always).
  void Fail(Direction dir, Op op, MMRESULT code, int after = 0, int times = 1);
  void ClearFailures();

  // Moves the newest open device of that direction on by `bytes` of sound:
  // capture records them (when started), playback plays what is queued of
  // them. False when no device of that direction is open.
  bool Advance(Direction dir, std::size_t bytes);
  // Waits until pred() holds, re-checking whenever a device changes (and at
  // least every few milliseconds); false on timeout. pred runs unlocked.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  std::size_t Queued(Direction dir) const;       // blocks queued on the newest open device
  bool Started() const;                          // the newest capture device is started
  int OpenDevices(Direction dir) const;          // devices open now
  int Opens(Direction dir) const;                // successful opens so far
  WAVEFORMATEX LastFormat(Direction dir) const;  // format of the last successful open
  std::vector<BYTE> Played() const;              // every byte played, in order
  std::size_t PlayedBytes() const;               // how many bytes were played (no copy)
  std::vector<BYTE> Written() const;             // every byte written, played or not
  void ClearLogs();

  UINT DeviceCount(Direction dir) override;
  MMRESULT Open(Direction dir, const WAVEFORMATEX& format, BlockQueue& queue, bool queryOnly,
                std::unique_ptr<DeviceStream>* stream) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelpix::wave
