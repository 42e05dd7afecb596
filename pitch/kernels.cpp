/*
 * Builds the same kernel bodies at two vector widths and routes each call to one of the two sets
 * at run time. Both sets come from including kernels_impl.h, the wider one only in x86-64 GCC
 * builds, and each fills a table of function pointers. A public function fetches the table in use
 * through kernels() and forwards its arguments, so the kernels' preconditions fall on the caller
 * unchecked. The processor is examined once, on first need, and select_kernels can replace the
 * choice through one atomic pointer that all threads share.
 */
#include "pitch/kernels.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "pitch/kernels_testing.h"

// GCC's per-function optimisation switch; clang has none (and warns of it).
#if defined(__GNUC__) && !defined(__clang__)
#define PITCH_NO_PREDICTIVE_COMMONING __attribute__((optimize("no-predictive-commoning")))
#else
#define PITCH_NO_PREDICTIVE_COMMONING
#endif

// The four-lane helpers pass 32-byte vectors between inline functions of this
// file only, so the note on their calling convention without AVX is moot.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#endif
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
namespace generic {
// kernels_impl.h has no include guard and sizes its loops from KW: eight lags take 8 / 2 = 4
// vectors here and 2 in the wider set. KW must be undefined again before the second inclusion.
#define KW 2
typedef double kvec __attribute__((vector_size(8 * KW)));
#include "pitch/kernels_impl.h"
#undef KW
}  // namespace generic
}  // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// choose() tests this macro too, so it names the avx2 functions only in builds that compile them.
#define PITCH_KERNELS_AVX2 1
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace {
namespace avx2 {
#define KW 4
typedef double kvec __attribute__((vector_size(8 * KW)));
#include "pitch/kernels_impl.h"
#undef KW
}  // namespace avx2
}  // namespace
#pragma GCC pop_options
#endif

namespace pitch_kernels {
namespace {

// Both tables are filled by position, so a new or moved field needs the same change in baseline
// and in choose(). Neighbours such as autocorrelation2 and autocorrelation4 share a signature, and
// swapping them would still compile.
struct table {
  void (*dot_lags)(const double*, const double*, int, double*, int);
  void (*dot_lags_energy)(const double*, const double*, int, double*, int, double*);
  void (*fir_lanes)(const double*, int, const double*, int, int, float*);
  void (*widen_samples)(const short*, int, float*);
  void (*autocorrelation4)(const double*, int, int, double*);
  void (*weighted_energy4)(const float*, const float*, int, double*);
  void (*dot8_energy)(const double*, int, const int*, int, double*, double*, double*);
  void (*preemphasis_window4)(const float*, const float*, int, double, double*);
  void (*coef_autocorrelation4)(const float*, int, float*, float*);
  void (*preemphasis_energy4)(const float*, const double*, int, double, double*, const double*, double*);
  void (*normalise)(const double*, const double*, int, double, float*);
  void (*normalise_biased)(const double*, const double*, int, double, float*);
  void (*durbin4n)(const float* const*, int, int, float* const*, float* const*);
  void (*widen_less)(const float*, float, int, double*);
  void (*interleave_lines)(const float* const*, int, double*);
  void (*coarse4)(const double*, int, int, int, double*, float*, float*, float*, int*);
  bool (*integer_sum)(const float*, int, double*);
  void (*interleave4)(const float* const*, int, float*);
  void (*autocorrelation2)(const double*, int, int, double*);
  void (*preemphasis_energy2)(const float*, const double*, int, double, double*, const double*, double*);
};

const table baseline = {generic::impl_dot_lags,
                        generic::impl_dot_lags_energy,
                        generic::impl_fir_lanes,
                        generic::impl_widen_samples,
                        generic::impl_autocorrelation4,
                        generic::impl_weighted_energy4,
                        generic::impl_dot8_energy,
                        generic::impl_preemphasis_window4,
                        generic::impl_coef_autocorrelation4,
                        generic::impl_preemphasis_energy4,
                        generic::impl_normalise<false>,
                        generic::impl_normalise<true>,
                        generic::impl_durbin4n,
                        generic::impl_widen_less,
                        generic::impl_interleave_lines,
                        generic::impl_coarse4,
                        generic::impl_integer_sum,
                        generic::impl_interleave4,
                        generic::impl_autocorrelation2,
                        generic::impl_preemphasis_energy2};

table choose() {
#ifdef PITCH_KERNELS_AVX2
  // Fills in the processor data read below, in case a kernel is first called from a static
  // constructor that runs before the compiler runtime's own detection.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return {avx2::impl_dot_lags,
            avx2::impl_dot_lags_energy,
            avx2::impl_fir_lanes,
            avx2::impl_widen_samples,
            avx2::impl_autocorrelation4,
            avx2::impl_weighted_energy4,
            avx2::impl_dot8_energy,
            avx2::impl_preemphasis_window4,
            avx2::impl_coef_autocorrelation4,
            avx2::impl_preemphasis_energy4,
            avx2::impl_normalise<false>,
            avx2::impl_normalise<true>,
            avx2::impl_durbin4n,
            avx2::impl_widen_less,
            avx2::impl_interleave_lines,
            avx2::impl_coarse4,
            avx2::impl_integer_sum,
            avx2::impl_interleave4,
            avx2::impl_autocorrelation2,
            avx2::impl_preemphasis_energy2};
#endif
  return baseline;
}

const table& widest() {
  // Initialised once, even when several threads arrive together, and alive until exit, so
  // select_kernels may keep its address.
  static const table chosen = choose();
  return chosen;
}

// The set in use: the widest unless a test asked for the baseline.
std::atomic<const table*> active{nullptr};

const table& kernels() {
  // Null until select_kernels is called. The acquire pairs with the release there: a thread that
  // gets the address of the chosen table this way skips the guard in widest(), yet still sees the
  // table filled.
  const table* t = active.load(std::memory_order_acquire);
  return t ? *t : widest();
}

}  // namespace

bool select_kernels(bool wide) {
  const table* t = wide ? &widest() : &baseline;
  active.store(t, std::memory_order_release);
  // Compares a function, not the table addresses: without AVX2 the chosen table is a separate copy
  // of baseline. The result is then false even for wide, telling a test that there is no second
  // set to compare.
  return t->dot_lags != baseline.dot_lags;
}

// Any nl works: 45 lags run as blocks of 20, 20 and 5.
void dot_lags(const double* x, const double* y, int len, double* out, int nl) {
  kernels().dot_lags(x, y, len, out, nl);
}

// Takes a single block, so with nl above kMaxBlock no size matches and out stays unwritten.
void dot_lags_energy(const double* x, const double* y, int len, double* out, int nl, double* energy) {
  kernels().dot_lags_energy(x, y, len, out, nl, energy);
}

// Rows are computed in whole blocks of 5 or 10, depending on the set; a count of 12 would write 15
// or 20 rows.
void fir_lanes(const double* f, int taps, const double* lines, int step, int count, float* out) {
  kernels().fir_lanes(f, taps, lines, step, count, out);
}

void widen_samples(const short* in, int n, float* out) { kernels().widen_samples(in, n, out); }

// The wide set takes four offsets a pass and splits a final five into 3 and 2, so 9 offsets run as
// 4, 3, 2. With m zero nothing is written, not even ref.
void dot8_energy(const double* x, int len, const int* offs, int m, double* out, double* energy, double* ref) {
  kernels().dot8_energy(x, len, offs, m, out, energy, ref);
}

void preemphasis_window4(const float* raw, const float* w, int n, double mu, double* x) {
  kernels().preemphasis_window4(raw, w, n, mu, x);
}

// raw and we need n + 1 rows, x only n: the last row serves as the final "next" sample and still
// counts in the energy.
void preemphasis_energy4(const float* raw, const double* w, int n, double mu, double* x, const double* we,
                         double* energy) {
  kernels().preemphasis_energy4(raw, w, n, mu, x, we, energy);
}

// raw is still interleaved by four, and energy still receives four values.
void preemphasis_energy2(const float* raw, const double* w, int n, double mu, double* x, const double* we,
                         double* energy) {
  kernels().preemphasis_energy2(raw, w, n, mu, x, we, energy);
}

// With bias and zero energy the root is 100, so a sum of 50 gives 0.5; without bias, scale *
// eng[i] must be above zero for a finite quotient.
void normalise(const double* sums, const double* eng, int n, double scale, bool bias, float* out) {
  (bias ? kernels().normalise_biased : kernels().normalise)(sums, eng, n, scale, out);
}

void coef_autocorrelation4(const float* a, int p, float* b, float* c) { kernels().coef_autocorrelation4(a, p, b, c); }

void autocorrelation4(const double* x, int n, int p, double* s) { kernels().autocorrelation4(x, n, p, s); }

void autocorrelation2(const double* x, int n, int p, double* s) { kernels().autocorrelation2(x, n, p, s); }

// Needs p from 1 to 100, as the work arrays are fixed; seven groups run as 5 and then 2.
void durbin4n(const float* const* r, int groups, int p, float* const* a, float* const* residual) {
  kernels().durbin4n(r, groups, p, a, residual);
}

// The energy slides from lag to lag, dropping one row and adding another, and is held at 1 or more
// after each step.
void coarse4(const double* x, int size, int start, int nlags, double* sums, float* correl, float* engref,
             float* maxval, int* maxloc) {
  kernels().coarse4(x, size, start, nlags, sums, correl, engref, maxval, maxloc);
}

void interleave_lines(const float* const* in, int rows, double* lines) { kernels().interleave_lines(in, rows, lines); }

void interleave4(const float* const* w, int n, float* raw) { kernels().interleave4(w, n, raw); }

// On false, sum may still have been written and must be ignored; n = 0 gives true and 0.
bool integer_sum(const float* data, int n, double* sum) { return kernels().integer_sum(data, n, sum); }

// Rounding to float before widening keeps later products of these values exact in double, as
// coarse4 and dot8_energy need.
void widen_less(const float* data, float mean, int n, double* out) { kernels().widen_less(data, mean, n, out); }

void weighted_energy4(const float* w, const float* x, int n, double* out) { kernels().weighted_energy4(w, x, n, out); }

}  // namespace pitch_kernels
