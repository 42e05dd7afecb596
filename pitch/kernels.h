// Multi-lag dot products for the correlation and filter loops. Every sum is
// accumulated in double in ascending order of its index, exactly as the
// straightforward one-lag-at-a-time loop does; only independent sums run side
// by side, so results are identical to that loop.
#pragma once

#include <cstring>

namespace pitch_kernels {

typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }

// out[l] = sum over j < len of x[j] * y[j + l], for l < B.
template <int B>
inline void dot_block(const double* x, const double* y, int len, double* out) {
    constexpr int V = B / 2;
    v2d acc[V > 0 ? V : 1] = {};
    double odd = 0.0;
    for (int j = 0; j < len; j++) {
        const double xj = x[j];
        const v2d xv = {xj, xj};
        const double* yy = y + j;
#pragma GCC unroll 16
        for (int b = 0; b < V; b++)
            acc[b] += xv * load2(yy + 2 * b);
        if (B & 1)
            odd += xj * yy[B - 1];
    }
    for (int b = 0; b < V; b++)
        store2(out + 2 * b, acc[b]);
    if (B & 1)
        out[B - 1] = odd;
}

// As dot_block, also returning the sum of y[j]^2 over j < len.
template <int B>
inline void dot_block_energy(const double* x, const double* y, int len, double* out, double* energy) {
    constexpr int V = B / 2;
    v2d acc[V > 0 ? V : 1] = {};
    double odd = 0.0, e = 0.0;
    for (int j = 0; j < len; j++) {
        const double xj = x[j];
        const v2d xv = {xj, xj};
        const double* yy = y + j;
#pragma GCC unroll 16
        for (int b = 0; b < V; b++)
            acc[b] += xv * load2(yy + 2 * b);
        if (B & 1)
            odd += xj * yy[B - 1];
        e += yy[0] * yy[0];
    }
    for (int b = 0; b < V; b++)
        store2(out + 2 * b, acc[b]);
    if (B & 1)
        out[B - 1] = odd;
    *energy = e;
}

constexpr int kMaxBlock = 20;

template <int B = kMaxBlock>
inline void dot_dispatch(const double* x, const double* y, int len, double* out, int nl) {
    if constexpr (B > 0) {
        if (nl == B)
            dot_block<B>(x, y, len, out);
        else
            dot_dispatch<B - 1>(x, y, len, out, nl);
    }
}

// out[l] = sum over j < len of x[j] * y[j + l], for l < nl.
inline void dot_lags(const double* x, const double* y, int len, double* out, int nl) {
    int l = 0;
    for (; nl - l > kMaxBlock; l += kMaxBlock)
        dot_block<kMaxBlock>(x, y + l, len, out + l);
    dot_dispatch(x, y + l, len, out + l, nl - l);
}

// Sum over j < len of x[j]^2, in order.
inline double energy(const double* x, int len) {
    double e = 0.0;
    for (int j = 0; j < len; j++)
        e += x[j] * x[j];
    return e;
}

}  // namespace pitch_kernels

namespace pitch_kernels {

template <int B = kMaxBlock>
inline void dot_energy_dispatch(const double* x, const double* y, int len, double* out, int nl,
                                double* energy) {
    if constexpr (B > 0) {
        if (nl == B)
            dot_block_energy<B>(x, y, len, out, energy);
        else
            dot_energy_dispatch<B - 1>(x, y, len, out, nl, energy);
    } else {
        *energy = pitch_kernels::energy(y, len);
    }
}

// dot_lags for nl <= kMaxBlock lags, also returning the sum of y[j]^2, j < len.
inline void dot_lags_energy(const double* x, const double* y, int len, double* out, int nl,
                            double* energy) {
    dot_energy_dispatch(x, y, len, out, nl, energy);
}

// Decimating FIR: out[j] = sum over k < taps of f[k] * line[j * step + k],
// each sum in order of k, for j < count.
inline void fir_outputs(const double* f, int taps, const double* line, int step, int count,
                        double* out) {
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        v2d acc[4] = {};
        const double* base = line + j * step;
        for (int k = 0; k < taps; k++) {
            const v2d fk = {f[k], f[k]};
#pragma GCC unroll 4
            for (int b = 0; b < 4; b++) {
                const v2d v = {base[(2 * b) * step + k], base[(2 * b + 1) * step + k]};
                acc[b] += fk * v;
            }
        }
        for (int b = 0; b < 4; b++)
            store2(out + j + 2 * b, acc[b]);
    }
    for (; j < count; j++) {
        double y = 0.0;
        const double* base = line + j * step;
        for (int k = 0; k < taps; k++)
            y += f[k] * base[k];
        out[j] = y;
    }
}

}  // namespace pitch_kernels
