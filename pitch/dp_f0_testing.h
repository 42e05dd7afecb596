// Inspection of the dynamic-programming tracker, for tests.
#pragma once

#include "pitch/dp_f0.h"

// Derived quantities of the state's last preparation.
struct dp_quantities {
  int frame_hop, corr_window, min_lag, max_lag, lag_count, frame_span, peak_capacity;
  int converge_after, force_after, ring_size, frames_per_buffer, frame_pad;
  int buffer_len, advance, decimation;
  float interval, ln2, lag_slope, f0_change_weight;
};
dp_quantities dp_tracker_quantities(const pitch_state* ps);
// Transition costs between hypotheses of consecutive frames, with the
// quantities of the state's last preparation: voiced to voiced by lags,
// unvoiced to voiced (onset) and voiced to unvoiced (offset) by the frame's
// measures.
float dp_voiced_cost(const pitch_state* ps, int lag_to, int lag_from);
// float(log(double(a) / b)) as the voiced cost takes it.
float dp_lag_ratio_log(const pitch_state* ps, int a, int b);
float dp_onset_cost(const pitch_state* ps, float stat, float ratio);
float dp_offset_cost(const pitch_state* ps, float stat, float ratio);
// The best predecessor in prev of each hypothesis of cur (prept) and its
// accumulated cost (dpvals), from cur's lags and local costs and prev's lags
// and accumulated costs, as the tracker links consecutive frames; plain:
// every transition evaluated, in index order.
void dp_link(const pitch_state* ps, const frame_dp* prev, frame_dp* cur, float stat, float ratio, bool plain);
// Indices 0..n-1 of v in increasing (value, index) order into order;
// false (order unset) when a value is NaN.
bool order_by_cost(const float* v, int n, int* order);
