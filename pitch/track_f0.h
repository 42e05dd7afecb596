// Pitch tracking of a buffer of 16-bit samples, read as 16,000 samples per
// second: one F0 value per 160-sample frame, 0 for unvoiced frames and for
// estimates below 50 Hz. Module-level state; calls must not overlap.
#pragma once

#include "pitch/pitch_params.h"

constexpr int F0_STORE_CAPACITY = 4096;  // initial size of the contour store

// Writes the contour of samples[0 ... n - 1] to out (room for
// floor((n - 481) / 160) values) and returns the number written. Fewer than
// 641 samples give an empty contour. Prints "done" before the last buffer.
int track_f0(const short* samples, int n, float* out);

// The driver behind track_f0.
void init_pitch_params(int lowest_f0, int highest_f0, float frame_interval, float window_dur);
// Runs the analysis on the first call after init_pitch_params; returns the
// next contour value, or -1.0 when there is none left.
float next_f0_value();
int read_sample_block(float* buffer, int offset, int wanted);
void release_f0_tracker();
// Input the driver reads (set by track_f0).
void set_f0_input(const short* samples, int n);
