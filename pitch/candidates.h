// Pitch-period candidates of one frame: a coarse normalised cross-correlation
// search on the decimated signal, refined at the full rate around each peak.
#pragma once

struct pitch_params;
struct pitch_state;

struct frame_correlation {
  float max_value;  // largest correlation of the last search stage
  short first_lag;  // lag that correl[0] stands for
  float* correl;    // lag_count values
};

// NCCF of a window of size samples at data against lags start ... start + nlags - 1.
void crossf(pitch_state* ps, const float* data, int size, int start, int nlags, float* engref, int* maxloc,
            float* maxval, float* correl);
// NCCF at the full rate, only in width-lag neighbourhoods around the given lags
// of the range start ... start + nlags - 1; the other lags get 0.0.
void crossfi(pitch_state* ps, const float* data, int size, int start, int nlags, int width, float* engref, int* maxloc,
             float* maxval, float* correl, const int* locs, int nlocs);
// Local maxima of cp->correl[1 ... nlags - 3] above max_value x threshold.
void pick_correlation_peaks(const frame_correlation* cp, float* peaks, int* locs, int nlags, int* count,
                            double threshold);
// Vertex of the parabola through y[0], y[1], y[2], as an offset from y[1].
void parabolic_peak(const float* y, float* offset, float* value);
// Candidates of frame i: peaks[0 ... count - 1] and their full-rate lags in locs.
void find_frame_candidates(pitch_state* ps, const float* signal, const float* decimated, int i, int frame_hop,
                           int corr_window, int decimation, int min_lag, int lag_count, float* engref, int* maxloc,
                           float* maxval, frame_correlation* cp, float* peaks, int* locs, int* count,
                           const pitch_params* par);
// The coarse search of find_frame_candidates for frames 0 ... frames - 1 at
// once, each exactly as crossf: frame f's values at correl[f * nlags ...]
// (nlags = lag_count / decimation + 1), its results in results[f]. The
// state keeps both arrays until the next call.
struct coarse_search {
  float engref, maxval;
  int maxloc;
};
void coarse_searches(pitch_state* ps, const float* decimated, int frames, int frame_hop, int corr_window,
                     int decimation, int min_lag, int lag_count, const float** correl, const coarse_search** results);
// find_frame_candidates from frame i's coarse search (values and results).
void refine_frame_candidates(pitch_state* ps, const float* signal, int i, int frame_hop, int corr_window,
                             int decimation, int min_lag, int lag_count, const float* coarse_correl,
                             const coarse_search& coarse, float* engref, int* maxloc, float* maxval,
                             frame_correlation* cp, float* peaks, int* locs, int* count, const pitch_params* par);
// With count >= max_candidates, keeps the max_candidates - 1 largest values
// in descending order (bubble passes; equal values keep their order).
void prune_candidates(float* peaks, int* locs, int* count, int max_candidates);
// Frees the scratch arrays of crossf and crossfi.
void release_correlation_scratch(pitch_state* ps);
