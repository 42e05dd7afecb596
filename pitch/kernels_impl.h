// Kernel bodies, included by kernels.cpp once per instruction set inside an
// anonymous namespace, with KW (2 or 4) and kvec (a vector of KW doubles) defined. Every sum
// is accumulated in ascending order of its index; only independent sums run
// side by side, so all instruction sets give the same results.

inline kvec kload(const double* p) {
    kvec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void kstore(double* p, kvec v) { std::memcpy(p, &v, sizeof v); }

#if KW == 4
inline kvec kbroadcast(double x) { return kvec{x, x, x, x}; }
inline kvec kgather(const double* p, int s) { return kvec{p[0], p[s], p[2 * s], p[3 * s]}; }
#else
inline kvec kbroadcast(double x) { return kvec{x, x}; }
inline kvec kgather(const double* p, int s) { return kvec{p[0], p[s]}; }
#endif

// out[l] = sum over j < len of x[j] * y[j + l], for l < B; with energy, also
// the sum of y[j]^2.
template <int B, bool Energy>
void dot_block(const double* x, const double* y, int len, double* out, double* energy) {
    constexpr int V = B / KW, R = B % KW;
    kvec acc[V > 0 ? V : 1];
    for (int b = 0; b < V; b++)
        acc[b] = kbroadcast(0.0);
    double rest[R > 0 ? R : 1] = {};
    double e = 0.0;
    for (int j = 0; j < len; j++) {
        const double xj = x[j];
        const kvec xv = kbroadcast(xj);
        const double* yy = y + j;
#pragma GCC unroll 16
        for (int b = 0; b < V; b++)
            acc[b] += xv * kload(yy + KW * b);
#pragma GCC unroll 4
        for (int r = 0; r < R; r++)
            rest[r] += xj * yy[KW * V + r];
        if (Energy)
            e += yy[0] * yy[0];
    }
    for (int b = 0; b < V; b++)
        kstore(out + KW * b, acc[b]);
    for (int r = 0; r < R; r++)
        out[KW * V + r] = rest[r];
    if (Energy)
        *energy = e;
}

constexpr int kBlock = 20;

template <bool Energy, int B = kBlock>
void dot_dispatch(const double* x, const double* y, int len, double* out, int nl, double* energy) {
    if constexpr (B > 0) {
        if (nl == B)
            dot_block<B, Energy>(x, y, len, out, energy);
        else
            dot_dispatch<Energy, B - 1>(x, y, len, out, nl, energy);
    } else if (Energy) {
        double e = 0.0;
        for (int j = 0; j < len; j++)
            e += y[j] * y[j];
        *energy = e;
    }
}

void impl_dot_lags(const double* x, const double* y, int len, double* out, int nl) {
    int l = 0;
    for (; nl - l > kBlock; l += kBlock)
        dot_block<kBlock, false>(x, y + l, len, out + l, nullptr);
    dot_dispatch<false>(x, y + l, len, out + l, nl - l, nullptr);
}

void impl_dot_lags_energy(const double* x, const double* y, int len, double* out, int nl,
                          double* energy) {
    dot_dispatch<true>(x, y, len, out, nl, energy);
}

void impl_fir_outputs(const double* f, int taps, const double* line, int step, int count,
                      double* out) {
    constexpr int G = 8 / KW;  // vectors per group of 8 outputs
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        kvec acc[G];
        for (int b = 0; b < G; b++)
            acc[b] = kbroadcast(0.0);
        const double* base = line + j * step;
        for (int k = 0; k < taps; k++) {
            const kvec fk = kbroadcast(f[k]);
#pragma GCC unroll 4
            for (int b = 0; b < G; b++)
                acc[b] += fk * kgather(base + (KW * b) * step + k, step);
        }
        for (int b = 0; b < G; b++)
            kstore(out + j + KW * b, acc[b]);
    }
    for (; j < count; j++) {
        double y = 0.0;
        const double* base = line + j * step;
        for (int k = 0; k < taps; k++)
            y += f[k] * base[k];
        out[j] = y;
    }
}
