// The steps of the driver behind f0_tracker::track, for tests.
#pragma once

#include "pitch/track_f0.h"

void init_pitch_params(pitch_state* ps, int lowest_f0, int highest_f0, float frame_interval, float window_dur);
// Runs the analysis on the first call after init_pitch_params; returns the
// next contour value, or -1.0 when there is none left.
float next_f0_value(pitch_state* ps);
int read_sample_block(const pitch_state* ps, float* buffer, int offset, int wanted);
// Frees the tracker's arrays; with keep_weights, the windows' weights stay
// for the next track.
void release_f0_tracker(pitch_state* ps, bool keep_weights = false);
// Input the driver reads (set by track).
void set_f0_input(pitch_state* ps, const short* samples, int n);
// Makes buffer k (from 1) the first of the helper's part whatever the
// thread count and length (0: as they choose); a split beyond the last
// buffer leaves the analysis on one thread. helper_start: 0, the helper
// starts at once; 1, it never starts (the caller takes its part over);
// 2, it starts once the caller has taken over a part of it; 3, it starts at
// once and the caller begins only once the helper has taken over a part of
// the caller's (or ended).
void set_f0_split(pitch_state* ps, int first_helper_buffer, int helper_start = 0);
