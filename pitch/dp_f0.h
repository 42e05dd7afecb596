// Dynamic-programming pitch tracker: per-frame hypotheses, transition costs,
// a ring of recent frames and the report of settled frames.
#pragma once

#include "pitch/candidates.h"
#include "pitch/pitch_params.h"

struct frame_dp {
    short cand_count;  // hypotheses: voiced candidates + 1
    short* locs;       // lag of each hypothesis, -1 for the unvoiced one
    float* pvals;      // correlation value
    float* mpvals;     // local cost
    short* prept;      // best predecessor in the previous frame
    float* dpvals;     // accumulated cost of the best path
};

struct dp_frame {
    frame_correlation* cp;
    frame_dp* dp;
    float rms;
    dp_frame* next;  // newer
    dp_frame* prev;  // older
};

int round_half_away(double x);
int count_frames(int nsamples, int frame_pad, int frame_hop);
dp_frame* alloc_frame(int nlags, int ncands);

// Derives the tracker quantities, builds the ring and the arrays. Returns 0.
int prepare_dp_tracker(double rate, const pitch_params* par, int* buffer_len, int* advance);
// Processes one buffer. On success (0) count values are valid in each output
// array, newest frame first. Returns 1 on failure.
int dp_f0(const float* buffer, int valid, int advance, double rate, const pitch_params* par,
          float** f0p, float** vuvp, float** rms_speech, float** acpkp, int* count, int last);
// Frees the tracker's and the stationarity measure's state.
void release_dp_state();

// Derived quantities of the last preparation (for inspection).
struct dp_quantities {
    int frame_hop, corr_window, min_lag, max_lag, lag_count, frame_span, peak_capacity;
    int converge_after, force_after, ring_size, frames_per_buffer, frame_pad;
    int buffer_len, advance, decimation;
    float interval, ln2, lag_slope, f0_change_weight;
};
dp_quantities dp_tracker_quantities();
// Transition costs between hypotheses of consecutive frames, with the
// quantities of the last preparation: voiced to voiced by lags, unvoiced to
// voiced (onset) and voiced to unvoiced (offset) by the frame's measures.
float dp_voiced_cost(int lag_to, int lag_from);
float dp_onset_cost(float stat, float ratio);
float dp_offset_cost(float stat, float ratio);
