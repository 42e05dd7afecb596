// Everything one pitch analysis keeps between calls: the driver's input and
// contour store, the tracker's derived quantities and frame ring, the
// stationarity history, the decimator's filter and delay line, and the
// scratch arrays of the signal-processing and correlation routines. A
// tracker owns one; the library has no state of its own, so analyses with
// different states run on different threads at once.
#pragma once

#include <cstdio>

#include "pitch/track_f0.h"

struct pitch_params;
struct pitch_state;
struct front_frames;
struct dp_frame;
struct stationarity_set;
struct window_stats;
struct window_job;

struct weight_cache {
  float* w = nullptr;
  int n = 0;
};

// Windows, windowed energy and LPC.
struct sigproc_state {
  weight_cache hamming, cos4, hanning;
  float* ones = nullptr;  // get_window's array of ones
  int ones_n = 0;
  float* energy_window = nullptr;  // wind_energy's cached window
  int energy_alloc = 0;            // elements allocated
  int energy_len = 0;              // length the window was shaped for
  float* lpc_scratch = nullptr;
  int lpc_scratch_n = 0;
  double* acf_scratch = nullptr;  // frame_autocorrelation's frame in double
  int acf_scratch_n = 0;
};

struct coarse_search;

// The normalised cross-correlations.
struct correlation_state {
  double* wide = nullptr;  // the mean-removed span in double and the lag sums of one call
  int wide_n = 0;
  // The coarse searches of a buffer's frames: their spans, sums and
  // energies in double, their values and their results.
  double* batch = nullptr;
  int batch_n = 0;
  float* coarse = nullptr;
  int coarse_n = 0;
  coarse_search* coarse_results = nullptr;
  int coarse_results_n = 0;
};

constexpr int kDecimatorMaxHalfFilter = 2048;
constexpr int kDecimatorMaxHistory = 1000;
constexpr int kDecimatorMaxKept = 64;

struct decimator_state {
  float* foutput = nullptr;
  int foutput_capacity = 0;
  int full_len = 127;  // odd full filter length in effect
  int half_len = 0;
  float half_filter[kDecimatorMaxHalfFilter] = {};
  float* fir_coef = nullptr;   // full symmetric filter
  double* fir_wide = nullptr;  // the filter in double
  int fir_alloc_half = 0;      // half-length the work arrays were made for
  float fir_history[kDecimatorMaxHistory] = {};
  // The delay line unrolled, the same split into phases, and the sums of one call.
  double* fir_line = nullptr;
  int fir_line_n = 0;
  // Outputs of the last call that the next one, its input continuing at the
  // carry, begins with.
  float fir_kept[kDecimatorMaxKept] = {};
  int fir_kept_n = 0;
};

struct stationarity_state {
  stationarity_set* set = nullptr;
  float* mem = nullptr;  // samples before and at the start of the buffer
  window_stats* windstat = nullptr;
  int windstat_count = 0;
  window_job* jobs = nullptr;
  int jobs_n = 0;
  float* copies = nullptr;  // windows taken from the history, which changes meanwhile
  int copies_n = 0;
  double* quad = nullptr;  // the four-frame work arrays
  int quad_n = 0;
  // The window lengths whose weights quad begins with, widened (0: none).
  int quad_shape_n = 0, quad_weights_n = 0;
};

struct frame_correlation;
constexpr int kRingStretches = 7;  // the ring's first frames and its extensions

struct dp_state {
  // Derived quantities.
  int frame_hop = 0, corr_window = 0, min_lag = 0, max_lag = 0, lag_count = 0, frame_span = 0, frame_pad = 0;
  short peak_capacity = 0;
  int converge_after = 0, force_after = 0, ring_size = 0, frames_per_buffer = 0, decimation = 0;
  int buffer_length = 0, buffer_advance = 0, max_cands = 0;
  float interval = 0, ln2 = 0, lag_slope = 0, f0_weight = 0;
  float voicing_cost = 0, energy_cost = 0, spectral_cost = 0, unvoiced_bias = 0, octave_cost = 0;
  // The ring.
  dp_frame* head = nullptr;  // newest analysed frame
  dp_frame* tail = nullptr;  // oldest frame not yet reported
  dp_frame* report_start = nullptr;
  dp_frame* anchor = nullptr;  // first frame allocated
  dp_frame* stretches[kRingStretches] = {};  // each allocated at once
  frame_correlation* fine = nullptr;          // the fine correlations of the frame searched
  int extensions = 0;
  int pending = 0;
  int first_buffer = 1;
  int* pathcands = nullptr;
  double* lag_log = nullptr;  // log of each lag up to max_lag
  int lag_log_n = 0;
  float* peaks = nullptr;
  int* locs = nullptr;
  float* f0p = nullptr;
  float* vuvp = nullptr;
  float* rms_speech = nullptr;
  float* acpkp = nullptr;
  int out_capacity = 0;
};

struct driver_state {
  pitch_params* params = nullptr;
  const short* input = nullptr;
  int input_n = 0;
  int first_call = 1;
  int consumed = 0;
  // Contour store, in time order; grows beyond its initial capacity.
  float store_fixed[F0_STORE_CAPACITY] = {};
  float* f0_store = store_fixed;
  int store_capacity = F0_STORE_CAPACITY;
  int store_count = 0;
  int store_pos = 0;
  // Where "done" goes: standard output as it is at the time, unless a
  // stream was set (null: nowhere).
  bool done_to_stdout = true;
  std::FILE* done_stream = nullptr;
  // Threads an analysis may use; with two, a helper state computes the
  // front end of the later buffers into `ahead` while this one runs the
  // earlier ones and then every buffer's dynamic programming. Both are
  // kept from one analysis to the next (the helper's scratch is not).
  int threads = 1;
  int split = 0;  // (tests) first buffer of the helper's part; 0: chosen by the length
  // (tests) 0: the helper starts at once; 1: never; 2: once the caller took
  // over a part of its run; 3: at once, the caller's own part only once the
  // helper took over a part of it (or ended)
  int helper_start = 0;
  pitch_state* helper = nullptr;
  front_frames* ahead = nullptr;
};

struct pitch_state {
  sigproc_state sig;
  correlation_state corr;
  decimator_state dec;
  stationarity_state stat;
  dp_state dp;
  driver_state drv;

  pitch_state() = default;
  // Frees whatever the state still holds.
  ~pitch_state();
  pitch_state(const pitch_state&) = delete;
  pitch_state& operator=(const pitch_state&) = delete;
};
