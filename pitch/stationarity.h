// Per-frame spectral stationarity, RMS and energy ratio of a buffer, with the
// sample history and window statistics carried from one buffer to the next.
#pragma once

struct pitch_state;

struct stationarity_set {
  float* stat;   // stationarity per frame
  float* rms;    // RMS of the frame's Hanning-windowed window
  float* ratio;  // RMS relative to the window 20 ms earlier
  int nframes;   // frames the arrays were sized for
};

constexpr int WINDOW_STATS_LAGS = 101;

// Statistics of one analysed window.
struct window_stats {
  float r[WINDOW_STATS_LAGS];  // normalised autocorrelation
  float residual;              // normalised LPC residual
  float rms;
};

stationarity_set* get_stationarity(pitch_state* ps, const float* buffer, double rate, int valid, int frames,
                                   int frame_hop, int first);
float frame_similarity(pitch_state* ps, int order, int wlen, const float* window_samples, float* rms, float* ratio,
                       int initial);
void push_window_stats(pitch_state* ps, const float* r, int order, double residual, double rms);
void oldest_window_stats(const pitch_state* ps, float* r, int order, float* residual, float* rms);

// The window-statistics history (allocated by the tracker's preparation).
void alloc_window_stats(pitch_state* ps, int count);
void free_window_stats(pitch_state* ps);
int window_stats_count(const pitch_state* ps);
// Frees the stationarity set, the sample history and the batch scratch.
void release_stationarity_state(pitch_state* ps);
