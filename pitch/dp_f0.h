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
  float* around;     // 3 per hypothesis: the fine correlations at lag - 1, lag, lag + 1
};

struct dp_frame {
  frame_dp* dp;
  float rms;
  dp_frame* next;  // newer
  dp_frame* prev;  // older
};

int round_half_away(double x);
int count_frames(int nsamples, int frame_pad, int frame_hop);
// count frames of room for ncands hypotheses each, in one allocation that
// free(first) releases; each empty, linked from the first to the last.
dp_frame* alloc_frames(int count, int ncands);

// Derives the tracker quantities, builds the ring and the arrays. Returns 0.
int prepare_dp_tracker(pitch_state* ps, double rate, const pitch_params* par, int* buffer_len, int* advance);
// Processes one buffer. On success (0) count values are valid in each output
// array, newest frame first. Returns 1 on failure.
int dp_f0(pitch_state* ps, const float* buffer, int valid, int advance, double rate, const pitch_params* par,
          float** f0p, float** vuvp, float** rms_speech, float** acpkp, int* count, int last);
// Frees the tracker's and the stationarity measure's state.
void release_dp_state(pitch_state* ps);

// The tracker in two parts. The front end of a buffer (decimation,
// stationarity, coarse and fine correlations, candidates) depends on the
// input samples alone; the decimator and the stationarity measure carry
// their history from one buffer to the next, but that history is input
// too. The dynamic programming and the report depend on every earlier
// frame. The front end of buffer k, computed on another state after that
// state saw buffer k - 1 (warm_front_end), is the one a single state
// computes in turn; dp_f0_from then runs the dynamic programming on it.

// What the dynamic programming takes of each frame of a front end: its
// measures, its candidates, and the fine correlations at and beside each
// candidate's lag (all the report reads of them).
struct front_frames {
  int capacity = 0;   // frames room is made for
  int max_cands = 0;  // candidates room is made for per frame
  float* rms = nullptr;
  float* stat = nullptr;
  float* ratio = nullptr;
  float* maxval = nullptr;  // largest fine correlation
  int* ncand = nullptr;
  float* peaks = nullptr;   // max_cands per frame
  int* locs = nullptr;      // max_cands per frame
  float* around = nullptr;  // 3 x max_cands per frame: the correlations at lag - 1, lag, lag + 1

  front_frames() = default;
  ~front_frames();
  front_frames(const front_frames&) = delete;
  front_frames& operator=(const front_frames&) = delete;
};
// Makes room for `frames` frames of `max_cands` candidates (keeping none).
void reserve_front_frames(front_frames* f, int frames, int max_cands);

// Derives the tracker quantities and makes the front end's arrays, without
// the ring: a state that only runs front ends. Returns 0.
int prepare_front_end(pitch_state* ps, double rate, const pitch_params* par);
// The front end of one buffer, its frames written to frames at, at + 1,
// ... of out. first: the state's first buffer. Returns the frames written,
// or -1 on failure (out too small among them).
int front_end(pitch_state* ps, const float* buffer, int valid, int advance, double rate, const pitch_params* par,
              int first, int last, front_frames* out, int at);
// What the front end of a buffer leaves for the next one (the decimator's
// and the stationarity measure's history), without its candidates: run on
// buffer k - 1 as a first buffer, it readies a fresh state for buffer k.
// Returns 0, or 1 on failure.
int warm_front_end(pitch_state* ps, const float* buffer, int valid, int advance, double rate);
// dp_f0 of a buffer whose front end is frames [from, from + frames) of in.
int dp_f0_from(pitch_state* ps, const front_frames& in, int from, int frames, double rate, float** f0p, float** vuvp,
               float** rms_speech, float** acpkp, int* count, int last);
