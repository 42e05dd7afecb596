// Windows, windowed energy, LPC analysis and the Itakura distance over
// 32-bit float frames. The routines that cache windows or scratch arrays keep
// them in the analysis state they are given.
#pragma once

struct pitch_state;

// Window types.
enum { WINDOW_RECTANGULAR = 0, WINDOW_HAMMING = 1, WINDOW_COS4 = 2, WINDOW_HANNING = 3 };

// Windows n samples of in into out (with preemphasis != 0 it reads n + 1
// inputs). Returns 1, or 0 for an unknown type or a failed cache allocation.
int window(pitch_state* ps, const float* in, float* out, int n, double preemphasis, int type);
int window_rectangular(const float* in, float* out, int n, double preemphasis);
int window_hamming(pitch_state* ps, const float* in, float* out, int n, double preemphasis);
int window_cos4(pitch_state* ps, const float* in, float* out, int n, double preemphasis);
int window_hanning(pitch_state* ps, const float* in, float* out, int n, double preemphasis);

// The cached weights the shaped window type applies to n samples; null for
// the rectangular type or when the cache cannot be had.
const float* window_weights(pitch_state* ps, int n, int type);

// Writes the n weights of the window type. Returns 1, or 0 on failure.
int get_window(pitch_state* ps, float* out, int n, int type);

// RMS of the windowed frame; 0.0 when its scratch cannot be allocated.
float wind_energy(pitch_state* ps, const float* frame, int n, int type);

// The window wind_energy applies to frames of n samples (shaped on first use
// for that length); null when it cannot be had.
const float* wind_energy_weights(pitch_state* ps, int n, int type);

// The autocorrelation scaling of lpc's noise floor: 1 / (1 + 10^(-dB / 20)).
double lpc_stabilisation_factor(double stabilisation_db);

// LPC analysis of order p (at most 100). Outputs may be null. Returns 1, or 0
// when refused.
int lpc(pitch_state* ps, int p, double stabilisation_db, int n, const float* frame, float* predictor,
        float* autocorrelation, float* reflection, float* normalised_residual, float* rms, double preemphasis,
        int type);
void frame_autocorrelation(pitch_state* ps, int n, const float* frame, int p, float* r, float* rms);
void durbin_recursion(const float* r, float* k, float* a, int p, float* residual);
void coef_autocorrelation(const float* a, float* b, float* c, int p);
float itakura_distance(int p, const float* b, const float* c, const float* r, const float* gain);

// Frees the window, energy, LPC and correlation scratch arrays; with
// keep_weights, the windows' weights stay (they depend on the lengths alone).
void release_frame_scratch(pitch_state* ps, bool keep_weights = false);
