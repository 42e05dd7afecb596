// Dynamic-programming pitch tracker: per-frame hypotheses, transition costs,
// a ring of recent frames and the report of settled frames.
#pragma once

#include "pitch/candidates.h"
#include "pitch/pitch_params.h"

struct pitch_state;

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
int prepare_dp_tracker(pitch_state* ps, double rate, const pitch_params* par, int* buffer_len, int* advance);
// Processes one buffer. On success (0) count values are valid in each output
// array, newest frame first. Returns 1 on failure.
int dp_f0(pitch_state* ps, const float* buffer, int valid, int advance, double rate, const pitch_params* par,
          float** f0p, float** vuvp, float** rms_speech, float** acpkp, int* count, int last);
// Frees the tracker's and the stationarity measure's state.
void release_dp_state(pitch_state* ps);
