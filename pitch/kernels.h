// Multi-lag dot products for the correlation and filter loops. Every sum is
// accumulated in double in ascending order of its index, exactly as the
// straightforward one-lag-at-a-time loop does; only independent sums run side
// by side, so the results are identical to that loop on every instruction set.
#pragma once

namespace pitch_kernels {

// Most lags one pass handles; the autocorrelation takes its lags in blocks of this.
constexpr int kMaxBlock = 20;

// out[l] = sum over j < len of x[j] * y[j + l], for l < nl.
void dot_lags(const double* x, const double* y, int len, double* out, int nl);
// As dot_lags for nl <= kMaxBlock, also returning the sum of y[j]^2, j < len.
void dot_lags_energy(const double* x, const double* y, int len, double* out, int nl, double* energy);
// Decimating FIR over four stretches of a delay line side by side, value i
// of stretch l at lines[4 * i + l]: with y the sum over k < taps of
// f[k] * lines[4 * (j * step + k) + l], in order of k, out[4 * j + l] is
// the float of y + 0.5 (y - 0.5 when y is below zero or NaN), for j < count
// and l < 4. count must be a multiple of kFirRows (lines then holds
// (count - 1) * step + taps rows); lines is best 32-byte aligned (whole
// vectors). The filter and the lines must hold floats widened to double
// (the products are then exact).
constexpr int kFirRows = 10;
void fir_lanes(const double* f, int taps, const double* lines, int step, int count, float* out);
// lines[4 * i + l] = in[l][i], widened, for i < rows and l < 4.
void interleave_lines(const float* const* in, int rows, double* lines);
// out[i] = in[i] for i < n: samples as floats.
void widen_samples(const short* in, int n, float* out);

// For each of m offsets o = offs[c]: out[8 * c + l] = sum over j < len of
// x[j] * x[o + j + l] for l < 8, and energy[c] = sum over j < len of
// x[o + j]^2, each in order of j; with m > 0, *ref = sum over j < len of x[j]^2
// in order. Reads x up to x[o + len + 6]. Every x must be a float widened to
// double (its products are then exact).
void dot8_energy(const double* x, int len, const int* offs, int m, double* out, double* energy, double* ref);

// raw[4 * i + f] = w[f][i] for i < n, f < 4: four windows interleaved.
void interleave4(const float* const* w, int n, float* raw);

// The sum of data[0 ... n - 1] when every value is an integer below 2^22 in
// magnitude (samples are) and n < 512: then every partial sum is an integer
// below 2^31, exact in double, so the sum in order equals this one in any
// order. Returns false (and no sum) otherwise.
bool integer_sum(const float* data, int n, double* sum);

// out[j] = double(data[j] - mean), the difference rounded to float, for j < n.
void widen_less(const float* data, float mean, int n, double* out);

// Four frames at once, frame f's value i stored at index 4 * i + f; each frame
// gets exactly the operations (and order) of the one-frame routines.
// Rows of zeros the autocorrelation input needs past its n rows.
constexpr int kQuadPad = 10;
// s[4 * l + f] = sum over j < n - l of x_f[j] * x_f[j + l], in order of j, for l <= p.
void autocorrelation4(const double* x, int n, int p, double* s);
// autocorrelation4 of two frames given in rows of two (x_f[i] at x[2 * i + f],
// n rows), two lags to a vector; lanes 2 and 3 of s repeat lane 1.
void autocorrelation2(const double* x, int n, int p, double* s);
// Levinson-Durbin recursion of durbin_recursion on r[0 ... p] of each frame
// of groups of four, r[g], a[g], residual[g] for g < groups, several at once:
// a[0 ... p - 1] and the residual energy.
void durbin4n(const float* const* r, int groups, int p, float* const* a, float* const* residual);
// The shaped window with preemphasis of window(): the float
// (x_f[i + 1] - mu * x_f[i]) * w[i], for i < n, stored in double.
void preemphasis_window4(const float* raw, const float* w, int n, double mu, double* x);
// preemphasis_window4 and weighted_energy4(we, raw, n + 1, energy) in one
// pass, with the weights w and we widened to double beforehand.
void preemphasis_energy4(const float* raw, const double* w, int n, double mu, double* x, const double* we,
                         double* energy);
// preemphasis_energy4 storing x of the first two frames only, in rows of two
// (x[2 * i + f]), as autocorrelation2 reads them.
void preemphasis_energy2(const float* raw, const double* w, int n, double mu, double* x, const double* we,
                         double* energy);
// crossf's coarse search of four windows: x holds each window's mean-removed
// span (size + start + nlags values, floats widened), sums has room for
// 4 x nlags values. Writes the normalised correlations (correl[4 * i + f] for
// lag start + i), the window energies, the maxima and their lags (-1 for none
// above 0), each as crossf computes them for a window with energy.
void coarse4(const double* x, int size, int start, int nlags, double* sums, float* correl, float* engref,
             float* maxval, int* maxloc);
// coef_autocorrelation of a[0 ... p - 1] of each frame: b[0 ... p - 1] and c.
void coef_autocorrelation4(const float* a, int p, float* b, float* c);
// Sum over i < n of (w[i] * x_f[i])^2 in double, in order of i.
void weighted_energy4(const float* w, const float* x, int n, double* out);

// out[i] = float(sums[i] / sqrt(scale * eng[i])), with bias
// float(sums[i] / sqrt(scale * eng[i] + 10000.0)), for i < n.
void normalise(const double* sums, const double* eng, int n, double scale, bool bias, float* out);

// Sum over j < len of x[j]^2, in order.
inline double energy(const double* x, int len) {
  double e = 0.0;
  for (int j = 0; j < len; j++) e += x[j] * x[j];
  return e;
}

}  // namespace pitch_kernels
