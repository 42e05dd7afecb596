// Parameter record of the pitch tracker and its fatal-error helper.
#pragma once

struct pitch_params {
  float peak_threshold;        // candidate peaks exceed this fraction of the frame maximum
  float lag_penalty;           // weight of the penalty on long lags
  float f0_change_weight;      // F0-change cost per second of frame interval
  float voicing_change_cost;   // fixed cost of a voiced/unvoiced change
  float energy_change_cost;    // weight of the energy ratio in a voicing change
  float spectral_change_cost;  // weight of the stationarity in a voicing change
  float unvoiced_cost_bias;    // added to the local cost of the unvoiced hypothesis
  float octave_jump_cost;      // cost of an F0 jump by a factor of 2
  float lowest_f0;             // Hz
  float highest_f0;            // Hz
  float frame_interval;        // s
  float corr_window_dur;       // s
  int max_candidates;          // hypotheses per frame, unvoiced included
};

// Writes "SPS assertion failed: <msg>" to stderr and exits with status 1.
[[noreturn]] void sps_assert_fail(const char* msg);
