// Wave devices on ALSA. Every device is the one PCM named by
// KELPIX_ALSA_DEVICE (default "default", which on a desktop routes to the
// sound server). Each open handle has a device thread that moves
// period-sized chunks between the PCM and the queued blocks, waiting on the
// PCM's poll descriptors and an eventfd for control; an underrun or overrun
// is recovered, not reported.
#pragma once

#include <string>

#include "platform/wave/driver.h"

namespace kelpix::wave {

class AlsaWaveDriver : public WaveDriver {
 public:
  // An empty name: KELPIX_ALSA_DEVICE, else "default".
  explicit AlsaWaveDriver(std::string pcmName = {});

  const std::string& pcmName() const { return pcm_; }

  UINT DeviceCount(Direction dir) override;
  MMRESULT Open(Direction dir, const WAVEFORMATEX& format, BlockQueue& queue, bool queryOnly,
                std::unique_ptr<DeviceStream>* stream) override;

 private:
  std::string pcm_;
};

}  // namespace kelpix::wave
