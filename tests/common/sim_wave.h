// Driving the simulated sound device from a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "platform/wave/sim/sim_driver.h"

namespace kelpixtest {

// Plays block after block (2000 bytes each) until the playback device has
// closed; each step waits, bounded, for the engine to queue again.
inline void PlaySimToEnd(kelpix::wave::SimWaveDriver& sim) {
  using kelpix::wave::Direction;
  using namespace std::chrono_literals;
  for (int i = 0; i < 10000 && sim.OpenDevices(Direction::kPlayback) > 0; ++i) {
    sim.Advance(Direction::kPlayback, 2000);
    sim.WaitFor([&] { return sim.OpenDevices(Direction::kPlayback) == 0 || sim.Queued(Direction::kPlayback) == 3; },
                2s);
  }
  ASSERT_TRUE(sim.WaitFor([&] { return sim.OpenDevices(Direction::kPlayback) == 0; }, 10s));
}

}  // namespace kelpixtest
