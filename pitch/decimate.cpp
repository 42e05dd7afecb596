#include "pitch/decimate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pitch/kernels.h"
#include "pitch/pitch_params.h"
#include "pitch/pitch_state.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// y + 0.5 or y - 0.5 by its sign (adding -0.5 is subtracting 0.5); the
// half chosen without a branch, as the signs of a signal are unpredictable.
inline float biased(double y) {
  const double half = y >= 0.0 ? 0.5 : -0.5;
  return static_cast<float>(y + half);
}

}  // namespace

int design_lowpass_fir(double cutoff, int* len, float* h) {
  if (!(*len & 1)) (*len)++;
  int half = (*len + 1) / 2;
  h[0] = static_cast<float>(2.0 * cutoff);
  for (int i = 1; i < half; i++) h[i] = static_cast<float>(std::sin(kTwoPi * cutoff * i) / (kPi * i));
  for (int i = 0; i < half; i++) h[half - 1 - i] *= 0.5 - 0.5 * std::cos(kTwoPi * (i + 0.5) / *len);
  return 1;
}

void do_fir(pitch_state* ps, const float* in, int n_in, float* out, int* n_out, int carry, int h, const float* hfilt,
            int factor, int mode) {
  decimator_state& st = ps->dec;
  if (h > st.fir_alloc_half) {
    std::free(st.fir_coef);
    std::free(st.fir_wide);
    st.fir_coef = static_cast<float*>(std::malloc(sizeof(float) * (2 * h + 2)));
    st.fir_wide = static_cast<double*>(std::malloc(sizeof(double) * (2 * h + 2)));
    if (!st.fir_coef || !st.fir_wide) {
      std::fprintf(stderr, "allocation problems in do_fir()\n");
      std::exit(-1);
    }
    st.fir_alloc_half = h;
  }
  const int taps = 2 * h - 1;
  float* f = st.fir_coef;
  double* fd = st.fir_wide;
  if (mode == DECIMATE_FIRST) {
    f[h - 1] = hfilt[0];
    for (int k = 1; k < h; k++) f[h - 1 - k] = f[h - 1 + k] = hfilt[k];
    st.fir_kept_n = 0;
  }
  if (factor <= 1) return;

  const int wanted = *n_out > 0 ? *n_out : 0;
  int extra = 0;
  if (mode == DECIMATE_LAST) {
    extra = (n_in - wanted * factor) / factor;
    if (extra < 0) extra = 0;
  }
  const int outputs = wanted + extra;
  // History (zeros on a first call), the first h + wanted x factor inputs
  // (zeros past the end of the input), then the zeros of the tail flush.
  const int entered = h + wanted * factor;
  const int line_len = (h - 1) + entered + extra * factor;
  // The line split into its factor phases, phase p holding line[p],
  // line[p + factor], ...: each output's taps are then contiguous runs, and
  // neighbouring outputs neighbouring elements. Then the sums.
  // Each phase row is followed by kFirPad zeros and the sums have as much
  // room to spare: the filter computes its outputs in whole blocks.
  const int phase_rows = (line_len + factor - 1) / factor;
  const int phase_len = phase_rows + pitch_kernels::kFirPad;
  const int work = factor * phase_len + outputs + pitch_kernels::kFirPad;
  if (st.fir_line_n < work) {
    std::free(st.fir_line);
    st.fir_line = static_cast<double*>(std::malloc(sizeof(double) * work));
    if (!st.fir_line) {
      st.fir_line_n = 0;
      std::fprintf(stderr, "allocation problems in do_fir()\n");
      std::exit(-1);
    }
    st.fir_line_n = work;
  }
  double* phases = st.fir_line;
  const int real = entered < n_in ? entered : n_in;
  // The first outputs are those the last call kept; the rows before serve
  // only them.
  const int kept = st.fir_kept_n < wanted ? st.fir_kept_n : wanted;
  for (int j = 0; j < kept; j++) out[j] = st.fir_kept[j];
  auto line_at = [&](int at) -> double {
    if (at < h - 1) return mode == DECIMATE_FIRST ? 0.0 : st.fir_history[at];
    return at < h - 1 + real ? in[at - (h - 1)] : 0.0;
  };
  auto row_at = [&](int i) {
    for (int p = 0; p < factor; p++) phases[p * phase_len + i] = line_at(i * factor + p);
  };
  // Rows first_row ... end_row - 1 come whole from the input.
  const int first_row = (h - 1 + factor - 1) / factor;
  int end_row = (h - 1 + real) / factor;
  if (end_row < first_row) end_row = first_row;
  int i = kept;
  for (; i < phase_rows && i < first_row; i++) row_at(i);
  if (i < end_row) {
    pitch_kernels::split_phases(in + (i * factor - (h - 1)), end_row - i, factor, phases + i, phase_len);
    i = end_row;
  }
  for (; i < phase_rows; i++) row_at(i);
  for (int p = 0; p < factor; p++)
    for (int r = phase_rows; r < phase_len; r++) phases[p * phase_len + r] = 0.0;
  for (int k = 0; k < taps; k++) fd[k] = f[k];

  double* sums = phases + factor * phase_len;
  pitch_kernels::fir_outputs(fd, taps, phases + kept, phase_len, factor, outputs - kept, sums + kept);
  for (int j = kept; j < outputs; j++) out[j] = biased(sums[j]);

  st.fir_kept_n = 0;
  if (mode != DECIMATE_LAST) {
    // The h - 1 samples just before the start of the next buffer.
    for (int k = 0; k < h - 1; k++) {
      int at = carry - h + 1 + k;
      st.fir_history[k] = (at >= 0 && at < n_in) ? in[at] : 0.0f;
    }
    // The outputs from the carry on whose taps all lie in this input (not
    // its history, not the zeros past it) are the next call's first ones.
    if (carry % factor == 0 && carry >= h - 1)
      for (int j = carry / factor; j < outputs && j * factor + h - 1 < real && st.fir_kept_n < kDecimatorMaxKept; j++)
        st.fir_kept[st.fir_kept_n++] = out[j];
    return;
  }
  *n_out += extra;
}

int downsamp(pitch_state* ps, const float* in, float* out, int n_in, int* n_out, int carry, int factor, int h,
             const float* hfilt, int mode) {
  if (!in || !out) {
    std::printf("Bad signal(s) passed to downsamp()\n");
    return 0;
  }
  do_fir(ps, in, n_in, out, n_out, carry, h, hfilt, factor, mode);
  return 1;
}

const float* downsample(pitch_state* ps, const float* in, int n_in, int carry, double rate, int* n_out, int factor,
                        int first, int last) {
  if (!in || n_in <= 0 || factor <= 0 || !n_out || *n_out == 0) {
    std::fprintf(stderr, "Bad parameters passed to downsample()\n");
    return nullptr;
  }
  if (factor == 1) return in;
  decimator_state& st = ps->dec;
  int mode;
  if (first) {
    int len = static_cast<int>(rate * 0.005) | 1;
    if (len / 2 + 1 > kDecimatorMaxHistory + 1) {  // beyond the carried history
      std::fprintf(stderr, "Bad parameters passed to downsample()\n");
      return nullptr;
    }
    int capacity = n_in / factor + 2 * st.full_len;
    std::free(st.foutput);
    st.foutput = static_cast<float*>(std::calloc(capacity, sizeof(float)));
    if (!st.foutput) sps_assert_fail("Can't allocate foutput in downsample");
    st.foutput_capacity = capacity;
    st.full_len = len;
    float cutoff = static_cast<float>(0.5 / factor);
    design_lowpass_fir(cutoff, &st.full_len, st.half_filter);
    st.half_len = st.full_len / 2 + 1;
    mode = DECIMATE_FIRST;
  } else {
    mode = last ? DECIMATE_LAST : DECIMATE_MIDDLE;
  }
  // The outputs, tail flush included, must fit the output array.
  int total = *n_out;
  if (mode == DECIMATE_LAST && (n_in - total * factor) / factor > 0) total += (n_in - total * factor) / factor;
  if (st.foutput && total > st.foutput_capacity) {
    std::fprintf(stderr, "Bad parameters passed to downsample()\n");
    return nullptr;
  }
  if (!downsamp(ps, in, st.foutput, n_in, n_out, carry, factor, st.half_len, st.half_filter, mode)) {
    std::fprintf(stderr, "Problems in downsamp() in downsample()\n");
    return nullptr;
  }
  return st.foutput;
}

void release_decimator_scratch(pitch_state* ps) {
  decimator_state& st = ps->dec;
  std::free(st.foutput);
  st.foutput = nullptr;
  st.foutput_capacity = 0;
  std::free(st.fir_coef);
  std::free(st.fir_wide);
  st.fir_coef = nullptr;
  st.fir_wide = nullptr;
  st.fir_alloc_half = 0;
  std::free(st.fir_line);
  st.fir_line = nullptr;
  st.fir_line_n = 0;
  st.fir_kept_n = 0;
}
