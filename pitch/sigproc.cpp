/*
 * Shapes float frames with a window, measures their energy and fits a linear predictor to them.
 * Window weights are computed once per length and kept in the pitch_state, so repeated frames of
 * one length cost a single multiply pass. lpc chains the steps: window into scratch,
 * autocorrelate, optionally scale the lags down, then run the Durbin recursion.
 * coef_autocorrelation and itakura_distance then compare such a predictor with the autocorrelation
 * of another frame. Scratch arrays are shared by every call on the same state, so pointers handed
 * out last only until that array is reshaped or released.
 */
#include "pitch/sigproc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "pitch/candidates.h"
#include "pitch/kernels.h"
#include "pitch/pitch_state.h"

namespace {

constexpr double kWindowTwoPi = 6.2831854;
// Bounds the stack arrays of lpc and durbin_recursion; frame_autocorrelation goes to the heap
// above it.
constexpr int kMaxLpcOrder = 100;

// The autocorrelation one lag at a time (also used when no scratch can be had).
void plain_autocorrelation(int n, const float* frame, int p, double* s) {
  for (int i = 0; i <= p; i++) {
    double sum = 0.0;
    for (int j = 0; j < n - i; j++) sum += static_cast<double>(frame[j]) * frame[j + i];
    s[i] = sum;
  }
}

// Same sums, several lags per pass over the frame.
void blocked_autocorrelation(sigproc_state& st, int n, const float* frame, int p, double* s) {
  // The scratch only grows. Its old contents are not needed, so it is freed before the new
  // allocation, and a failure leaves length 0 so that the next call tries again.
  if (st.acf_scratch_n < n) {
    std::free(st.acf_scratch);
    st.acf_scratch = static_cast<double*>(std::malloc(sizeof(double) * n));
    st.acf_scratch_n = st.acf_scratch ? n : 0;
    if (!st.acf_scratch) {
      plain_autocorrelation(n, frame, p, s);
      return;
    }
  }
  double* x = st.acf_scratch;
  for (int i = 0; i < n; i++) x[i] = frame[i];
  using pitch_kernels::kMaxBlock;
  for (int l0 = 0; l0 <= p; l0 += kMaxBlock) {
    const int nl = p + 1 - l0 < kMaxBlock ? p + 1 - l0 : kMaxBlock;
    // The longest lag of a block has the fewest terms, so the kernel sums that many for every lag
    // and the loop below adds the rest. With n = 10 and lags 0 to 3, common is 7: lag 0 still
    // needs terms 7, 8 and 9, lag 3 none.
    int common = n - (l0 + nl - 1);  // terms every lag of the block has
    if (common < 0) common = 0;
    pitch_kernels::dot_lags(x, x + l0, common, s + l0, nl);
    for (int l = l0; l < l0 + nl; l++)
      for (int j = common; j < n - l; j++) s[l] += x[j] * x[j + l];
  }
}

// RMS of each window's weights, indexed by the WINDOW_* values, so the order must follow that
// enum. For Hanning it is sqrt(0.25 + 0.125) = 0.612372.
const float kLpcCorrection[4] = {1.0f, 0.630397f, 0.443149f, 0.612372f};

// Sampling at i + 0.5 makes the window symmetric with no zero end points: Hanning with n = 4 gives
// about 0.146, 0.854, 0.854, 0.146.
double weight_of(int type, double theta, int i) {
  double c = std::cos(theta * (i + 0.5));
  switch (type) {
    case WINDOW_HAMMING:
      return 0.54 - 0.46 * c;
    case WINDOW_COS4: {
      double h = 0.5 * (1.0 - c);
      return h * h * h * h;
    }
    default:
      return 0.5 - 0.5 * c;
  }
}

// Makes the cache hold the n weights of the type; 0 when it cannot.
int ensure_weights(weight_cache& cache, int n, int type, const char* name) {
  // Only the length is compared, not the type, so each cache must serve a single window type.
  if (cache.n == n && cache.w) return 1;
  float* w = static_cast<float*>(std::realloc(cache.w, sizeof(float) * n));
  // A failed realloc leaves the old block allocated; it is dropped here so that the pointer and
  // the length stay in step.
  if (!w) {
    std::free(cache.w);
    cache.w = nullptr;
    cache.n = 0;
    std::fprintf(stderr, "Can't allocate scratch memory in %s()\n", name);
    return 0;
  }
  cache.w = w;
  cache.n = n;
  double theta = kWindowTwoPi / n;
  for (int i = 0; i < n; i++) w[i] = static_cast<float>(weight_of(type, theta, i));
  return 1;
}

typedef double pair_d __attribute__((vector_size(16)));

int apply_weights(const float* in, float* out, int n, double preemphasis, const float* w) {
  if (preemphasis != 0.0) {
    // Two samples at a time; each is computed exactly as the scalar formula.
    const pair_d mu = {preemphasis, preemphasis};
    int i = 0;
    // The last pair reads in[i + 2], which is at most in[n], the same extra sample the scalar
    // formula needs. An odd n leaves one sample for the loop after this one.
    for (; i + 2 <= n; i += 2) {
      const pair_d next = {in[i + 1], in[i + 2]};
      const pair_d cur = {in[i], in[i + 1]};
      const pair_d wt = {w[i], w[i + 1]};
      const pair_d v = (next - mu * cur) * wt;
      out[i] = static_cast<float>(v[0]);
      out[i + 1] = static_cast<float>(v[1]);
    }
    for (; i < n; i++) out[i] = static_cast<float>((in[i + 1] - preemphasis * in[i]) * w[i]);
  } else {
    for (int i = 0; i < n; i++) out[i] = in[i] * w[i];
  }
  return 1;
}

int shaped_window(weight_cache& cache, int type, const char* name, const float* in, float* out, int n,
                  double preemphasis) {
  if (n < 1) return 1;
  if (!ensure_weights(cache, n, type, name)) return 0;
  return apply_weights(in, out, n, preemphasis, cache.w);
}

}  // namespace

int window_rectangular(const float* in, float* out, int n, double preemphasis) {
  if (preemphasis != 0.0) {
    for (int i = 0; i < n; i++) out[i] = static_cast<float>(in[i + 1] - preemphasis * in[i]);
  } else if (n > 0) {
    // memmove lets in and out overlap or be the same array.
    std::memmove(out, in, sizeof(float) * n);
  }
  return 1;
}

int window_hamming(pitch_state* ps, const float* in, float* out, int n, double preemphasis) {
  return shaped_window(ps->sig.hamming, WINDOW_HAMMING, "window_hamming", in, out, n, preemphasis);
}

int window_cos4(pitch_state* ps, const float* in, float* out, int n, double preemphasis) {
  return shaped_window(ps->sig.cos4, WINDOW_COS4, "window_cos4", in, out, n, preemphasis);
}

int window_hanning(pitch_state* ps, const float* in, float* out, int n, double preemphasis) {
  return shaped_window(ps->sig.hanning, WINDOW_HANNING, "window_hanning", in, out, n, preemphasis);
}

// The pointer leads into the cache itself: asking for the same type at another length reallocates
// and refills it, so callers should not hold it across such a call.
const float* window_weights(pitch_state* ps, int n, int type) {
  sigproc_state& st = ps->sig;
  if (n < 1) return nullptr;
  switch (type) {
    case WINDOW_HAMMING:
      return ensure_weights(st.hamming, n, type, "window_hamming") ? st.hamming.w : nullptr;
    case WINDOW_COS4:
      return ensure_weights(st.cos4, n, type, "window_cos4") ? st.cos4.w : nullptr;
    case WINDOW_HANNING:
      return ensure_weights(st.hanning, n, type, "window_hanning") ? st.hanning.w : nullptr;
    default:
      return nullptr;
  }
}

int window(pitch_state* ps, const float* in, float* out, int n, double preemphasis, int type) {
  switch (type) {
    case WINDOW_RECTANGULAR:
      return window_rectangular(in, out, n, preemphasis);
    case WINDOW_HAMMING:
      return window_hamming(ps, in, out, n, preemphasis);
    case WINDOW_COS4:
      return window_cos4(ps, in, out, n, preemphasis);
    case WINDOW_HANNING:
      return window_hanning(ps, in, out, n, preemphasis);
    default:
      std::fprintf(stderr, "Unknown window type (%d) requested in window()\n", type);
      return 0;
  }
}

// Windowing an array of ones without preemphasis leaves the bare weights in out. The ones are
// refilled only when a longer array is needed.
int get_window(pitch_state* ps, float* out, int n, int type) {
  sigproc_state& st = ps->sig;
  if (n > st.ones_n) {
    std::free(st.ones);
    st.ones = static_cast<float*>(std::malloc(sizeof(float) * n));
    if (!st.ones) {
      st.ones_n = 0;
      std::fprintf(stderr, "Allocation problems in get_window()\n");
      return 0;
    }
    st.ones_n = n;
    for (int i = 0; i < n; i++) st.ones[i] = 1.0f;
  }
  return window(ps, st.ones, out, n, 0.0, type);
}

const float* wind_energy_weights(pitch_state* ps, int n, int type) {
  sigproc_state& st = ps->sig;
  if (n < 1) return nullptr;
  // energy_alloc is the capacity and energy_len the length the weights are currently shaped for. A
  // shorter n keeps the block but still reshapes it, since the weights depend on n.
  if (st.energy_alloc < n) {
    float* w = static_cast<float*>(std::realloc(st.energy_window, sizeof(float) * n));
    if (!w) {
      std::free(st.energy_window);
      st.energy_window = nullptr;
      st.energy_alloc = st.energy_len = 0;
      std::fprintf(stderr, "Can't allocate scratch memory in wind_energy()\n");
      return nullptr;
    }
    st.energy_window = w;
    st.energy_alloc = n;
  }
  if (st.energy_len != n) {
    if (!get_window(ps, st.energy_window, n, type)) {
      // Zero matches no valid n, so the next call shapes the window again instead of using a
      // half-written one.
      st.energy_len = 0;
      return nullptr;
    }
    st.energy_len = n;
  }
  return st.energy_window;
}

float wind_energy(pitch_state* ps, const float* frame, int n, int type) {
  const float* w = wind_energy_weights(ps, n, type);
  if (!w) return 0.0f;
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    double f = static_cast<double>(w[i]) * frame[i];
    sum += f * f;
  }
  return static_cast<float>(std::sqrt(sum / n));
}

// Writes p + 1 values to r, normalised so that r[0] is 1. A silent frame, or a failed allocation,
// gives 1 followed by zeros and an rms of 1, which keeps durbin_recursion from dividing by zero.
void frame_autocorrelation(pitch_state* ps, int n, const float* frame, int p, float* r, float* rms) {
  if (p < 0) p = 0;
  double small[kMaxLpcOrder + 1];
  double* sums = p <= kMaxLpcOrder ? small : static_cast<double*>(std::malloc(sizeof(double) * (p + 1)));
  if (sums) blocked_autocorrelation(ps->sig, n, frame, p, sums);
  const double energy = sums ? sums[0] : 0.0;
  r[0] = 1.0f;
  if (!sums || energy == 0.0) {
    *rms = 1.0f;
    for (int i = 1; i <= p; i++) r[i] = 0.0f;
  } else {
    *rms = static_cast<float>(std::sqrt(energy / n));
    // The gain is rounded to float before it multiplies the sums. analyse_windows in the
    // stationarity code repeats this rounding to get the same values, so change both together.
    float g = static_cast<float>(1.0 / energy);
    for (int i = 1; i <= p; i++) r[i] = static_cast<float>(g * sums[i]);
  }
  if (sums != small) std::free(sums);
}

void durbin_recursion(const float* r, float* k, float* a, int p, float* residual) {
  float b[kMaxLpcOrder];
  k[0] = -r[1] / r[0];
  a[0] = k[0];
  float e = static_cast<float>(r[0] * (1.0 - k[0] * k[0]));
  for (int i = 1; i < p; i++) {
    double s = 0.0;
    for (int j = 0; j < i; j++) s -= static_cast<double>(a[j]) * r[i - j];
    s -= r[i + 1];
    k[i] = a[i] = static_cast<float>(s / e);
    // The update mixes each coefficient with its mirror image, so it needs the values from before
    // this step.
    for (int j = 0; j <= i; j++) b[j] = a[j];
    for (int j = 0; j < i; j++) a[j] += k[i] * b[i - 1 - j];
    e = static_cast<float>(e * (1.0 - k[i] * k[i]));
  }
  *residual = e;
}

// Takes a without its leading 1, which accounts for the starting values 1.0 and a[i - 1]. Lags are
// doubled because each occurs on both sides of zero. For a = -0.4, -0.2: c = 1.2 and b = -0.64,
// -0.4.
void coef_autocorrelation(const float* a, float* b, float* c, int p) {
  double s = 1.0;
  for (int i = 0; i < p; i++) s += static_cast<double>(a[i]) * a[i];
  *c = static_cast<float>(s);
  for (int i = 1; i <= p; i++) {
    double t = a[i - 1];
    for (int j = 0; j < p - i; j++) t += static_cast<double>(a[j]) * a[j + i];
    b[i - 1] = static_cast<float>(2.0 * t);
  }
}

// r starts at lag 1; c stands for the lag 0 term, as r[0] is 1. With the b and c above and r =
// 0.5, 0.4 the sum is 1.2 - 0.32 - 0.16 = 0.72, equal to that frame's own residual, so a perfect
// match gives 1.
float itakura_distance(int p, const float* b, const float* c, const float* r, const float* gain) {
  double s = *c;
  for (int i = 0; i < p; i++) s += static_cast<double>(b[i]) * r[i];
  return static_cast<float>(s / *gain);
}

// Shrinking the lags above 0 has the effect of raising r[0], as added white noise would. 30 dB
// gives 1 / 1.0316, about 0.969.
double lpc_stabilisation_factor(double stabilisation_db) {
  return 1.0 / (1.0 + std::pow(10.0, -stabilisation_db / 20.0));
}

int lpc(pitch_state* ps, int p, double stabilisation_db, int n, const float* frame, float* predictor,
        float* autocorrelation, float* reflection, float* normalised_residual, float* rms, double preemphasis,
        int type) {
  if (n < 1 || !frame || p > kMaxLpcOrder || p < 1) return 0;
  sigproc_state& st = ps->sig;
  if (st.lpc_scratch_n != n || !st.lpc_scratch) {
    float* s = static_cast<float*>(std::realloc(st.lpc_scratch, sizeof(float) * n));
    if (!s) {
      std::free(st.lpc_scratch);
      st.lpc_scratch = nullptr;
      st.lpc_scratch_n = 0;
      std::fprintf(stderr, "Can't allocate scratch memory in lpc()\n");
      return 0;
    }
    st.lpc_scratch = s;
    st.lpc_scratch_n = n;
  }
  // An unknown type has no correction factor and leaves the scratch unwindowed.
  if (!window(ps, frame, st.lpc_scratch, n, preemphasis, type)) return 0;

  float r_local[kMaxLpcOrder + 1], rho[kMaxLpcOrder + 1];
  float k_local[kMaxLpcOrder], a_local[kMaxLpcOrder + 1];
  float* r = autocorrelation ? autocorrelation : r_local;
  float* k = reflection ? reflection : k_local;
  float* a = predictor ? predictor : a_local;

  float energy_rms;
  frame_autocorrelation(ps, n, st.lpc_scratch, p, r, &energy_rms);
  // Values up to 1.0 dB switch the scaling off. When it is on, a caller asking for the
  // autocorrelation gets the scaled lags, those the predictor was fitted to.
  if (stabilisation_db > 1.0) {
    const double f = lpc_stabilisation_factor(stabilisation_db);
    rho[0] = r[0];
    for (int i = 1; i <= p; i++) rho[i] = static_cast<float>(f * r[i]);
    r = rho;
    if (autocorrelation) std::memcpy(autocorrelation, rho, sizeof(float) * (p + 1));
  }
  float residual;
  // The recursion fills a from index 1, so predictor needs room for p + 1 values.
  durbin_recursion(r, k, a + 1, p, &residual);
  a[0] = 1.0f;
  float correction = kLpcCorrection[type];
  // Dividing by the window's own RMS undoes the level the window took away.
  if (rms) *rms = energy_rms / correction;
  if (normalised_residual) *normalised_residual = residual;
  return 1;
}

// Each pointer is cleared together with its length, so later calls allocate afresh and a second
// release does no harm to these arrays.
void release_frame_scratch(pitch_state* ps, bool keep_weights) {
  sigproc_state& st = ps->sig;
  if (!keep_weights) {
    std::free(st.ones);
    st.ones = nullptr;
    st.ones_n = 0;
    for (weight_cache* c : {&st.hamming, &st.cos4, &st.hanning}) {
      std::free(c->w);
      c->w = nullptr;
      c->n = 0;
    }
    std::free(st.energy_window);
    st.energy_window = nullptr;
    st.energy_alloc = st.energy_len = 0;
  }
  std::free(st.lpc_scratch);
  st.lpc_scratch = nullptr;
  st.lpc_scratch_n = 0;
  std::free(st.acf_scratch);
  st.acf_scratch = nullptr;
  st.acf_scratch_n = 0;
  release_correlation_scratch(ps);
}
