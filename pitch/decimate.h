// Low-pass FIR decimator that carries its filter history from one buffer of
// a signal to the next, in the analysis state it is given.
#pragma once

struct pitch_state;

enum { DECIMATE_MIDDLE = 0, DECIMATE_FIRST = 1, DECIMATE_LAST = 2 };

// Decimates n_in samples by factor. On entry *n_out is the number of outputs
// wanted; a last call raises it by the tail flush. carry is the index in this
// input where the caller's next buffer begins: the next call's input is this
// one from carry on (with at least the samples this one has past it), and
// the outputs both would compute are kept rather than computed again.
// Returns the state's output array (the input itself for factor 1), or null
// on failure.
const float* downsample(pitch_state* ps, const float* input, int n_in, int carry, double rate, int* n_out, int factor,
                        int first, int last);
int downsamp(pitch_state* ps, const float* input, float* output, int n_in, int* n_out, int carry, int factor,
             int half_len, const float* half_filter, int mode);
void do_fir(pitch_state* ps, const float* input, int n_in, float* output, int* n_out, int carry, int half_len,
            const float* half_filter, int factor, int mode);
// Windowed-sinc low-pass; makes *full_len odd and writes (*full_len + 1) / 2
// values, centre tap first.
int design_lowpass_fir(double cutoff, int* full_len, float* half_filter);
void release_decimator_scratch(pitch_state* ps);
