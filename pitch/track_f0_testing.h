// The steps of the driver behind f0_tracker::track, for tests.
#pragma once

#include "pitch/track_f0.h"

void init_pitch_params(pitch_state* ps, int lowest_f0, int highest_f0, float frame_interval, float window_dur);
// Runs the analysis on the first call after init_pitch_params; returns the
// next contour value, or -1.0 when there is none left.
float next_f0_value(pitch_state* ps);
int read_sample_block(const pitch_state* ps, float* buffer, int offset, int wanted);
void release_f0_tracker(pitch_state* ps);
// Input the driver reads (set by track).
void set_f0_input(pitch_state* ps, const short* samples, int n);
