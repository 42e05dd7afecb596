#include "pitch/decimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pitch/kernels.h"
#include "pitch/pitch_params.h"
#include "pitch/pitch_state.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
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
  const int real = entered < n_in ? entered : n_in;
  // The first outputs are those the last call kept.
  const int kept = st.fir_kept_n < wanted ? st.fir_kept_n : wanted;
  for (int j = 0; j < kept; j++) out[j] = st.fir_kept[j];
  const int count = outputs - kept;
  if (count > 0) {
    using pitch_kernels::kFirRows;
    // The outputs in four lanes of lane_n, each lane over its own stretch
    // of the line, the stretches side by side (lane l's row i at
    // lines[4 * i + l]), for whole blocks of rows.
    const int lane_n = (count + 3) / 4;
    const int lane_rows = (lane_n + kFirRows - 1) / kFirRows * kFirRows;
    const int rows = (lane_rows - 1) * factor + taps;
    const int shift = lane_n * factor;              // from one lane's stretch to the next's
    const int base = kept * factor;                 // the line index of the first lane's first row
    const int work = 4 * rows + 2 * lane_rows + 4;  // the lines, then the outputs (floats)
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
    // Whole 32-byte vectors.
    const auto at = reinterpret_cast<std::uintptr_t>(st.fir_line);
    double* lines = st.fir_line + ((32 - at % 32) % 32) / sizeof(double);
    float* lanes_out = reinterpret_cast<float*>(lines + 4 * rows);
    // Lane l reads the input itself in its rows [from[l], to[l]); all four
    // in [lo, hi).
    int from[4], to[4];
    for (int l = 0; l < 4; l++) {
      const int start = base + l * shift;
      from[l] = std::clamp(h - 1 - start, 0, rows);
      to[l] = std::clamp(h - 1 + real - start, from[l], rows);
    }
    const int lo = from[0];
    const int hi = std::max(to[3], lo);
    if (hi > lo) {
      const float* src[4];
      for (int l = 0; l < 4; l++) src[l] = in + (base + l * shift + lo - (h - 1));
      pitch_kernels::interleave_lines(src, hi - lo, lines + 4 * lo);
    }
    for (int l = 0; l < 4; l++) {
      const int start = base + l * shift;
      for (int i = 0; i < from[l]; i++)
        lines[4 * i + l] = mode == DECIMATE_FIRST ? 0.0 : static_cast<double>(st.fir_history[start + i]);
      for (int i = from[l]; i < std::min(lo, to[l]); i++) lines[4 * i + l] = in[start + i - (h - 1)];
      for (int i = std::max(hi, from[l]); i < to[l]; i++) lines[4 * i + l] = in[start + i - (h - 1)];
      for (int i = to[l]; i < rows; i++) lines[4 * i + l] = 0.0;
    }
    for (int k = 0; k < taps; k++) fd[k] = f[k];
    pitch_kernels::fir_lanes(fd, taps, lines, factor, lane_rows, lanes_out);
    for (int l = 0; l < 4; l++) {
      const int n = std::min(lane_n, count - l * lane_n);
      for (int j = 0; j < n; j++) out[kept + l * lane_n + j] = lanes_out[4 * j + l];
    }
  }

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
