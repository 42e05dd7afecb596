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
// acc + a * b for products that are exact (floats widened to double): the
// one rounding of the fused form is that of the addition alone.
inline kvec kmadd(kvec acc, kvec a, kvec b) { return (kvec)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)acc); }
#else
inline kvec kbroadcast(double x) { return kvec{x, x}; }
inline kvec kmadd(kvec acc, kvec a, kvec b) { return acc + a * b; }
#endif

// out[l] = sum over j < len of x[j] * y[j + l], for l < B; with energy, also
// the sum of y[j]^2.
template <int B, bool Energy>
void dot_block(const double* x, const double* y, int len, double* out, double* energy) {
  constexpr int V = B / KW, R = B % KW;
  kvec acc[V > 0 ? V : 1];
  for (int b = 0; b < V; b++) acc[b] = kbroadcast(0.0);
  double rest[R > 0 ? R : 1] = {};
  double e = 0.0;
  for (int j = 0; j < len; j++) {
    const double xj = x[j];
    const kvec xv = kbroadcast(xj);
    const double* yy = y + j;
#pragma GCC unroll 16
    for (int b = 0; b < V; b++) acc[b] += xv * kload(yy + KW * b);
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) rest[r] += xj * yy[KW * V + r];
    if (Energy) e += yy[0] * yy[0];
  }
  for (int b = 0; b < V; b++) kstore(out + KW * b, acc[b]);
  for (int r = 0; r < R; r++) out[KW * V + r] = rest[r];
  if (Energy) *energy = e;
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
    for (int j = 0; j < len; j++) e += y[j] * y[j];
    *energy = e;
  }
}

void impl_dot_lags(const double* x, const double* y, int len, double* out, int nl) {
  int l = 0;
  for (; nl - l > kBlock; l += kBlock) dot_block<kBlock, false>(x, y + l, len, out + l, nullptr);
  dot_dispatch<false>(x, y + l, len, out + l, nl - l, nullptr);
}

void impl_dot_lags_energy(const double* x, const double* y, int len, double* out, int nl, double* energy) {
  dot_dispatch<true>(x, y, len, out, nl, energy);
}

// Rows j0 ... j0 + R - 1 of the decimating filter's four lanes: tap k of
// row j is line row j * step + k. With the lines 32-byte aligned every load
// is a whole aligned vector (none split across cache lines). The filter
// and the lines hold floats widened to double, so the multiply-adds are
// fused.
template <int R>
void fir_rows(const double* f, int taps, const double* lines, int step, float* out) {
  constexpr int V = 4 / KW;  // vectors per row
  kvec acc[R * V];
  for (int b = 0; b < R * V; b++) acc[b] = kbroadcast(0.0);
  for (int k = 0; k < taps; k++) {
    const kvec fk = kbroadcast(f[k]);
    const double* src = lines + 4 * k;
#pragma GCC unroll 10
    for (int b = 0; b < R; b++)
#pragma GCC unroll 2
      for (int v = 0; v < V; v++) acc[b * V + v] = kmadd(acc[b * V + v], fk, kload(src + 4 * b * step + KW * v));
  }
  // y + 0.5 or y - 0.5 by its sign, as a float.
#if KW == 4
  const __m256d zero = _mm256_setzero_pd(), up = _mm256_set1_pd(0.5), down = _mm256_set1_pd(-0.5);
  for (int b = 0; b < R * V; b++) {
    const __m256d y = (__m256d)acc[b];
    const __m256d half = _mm256_blendv_pd(down, up, _mm256_cmp_pd(y, zero, _CMP_GE_OQ));
    _mm_storeu_ps(out + KW * b, _mm256_cvtpd_ps(_mm256_add_pd(y, half)));
  }
#else
  for (int b = 0; b < R * V; b++)
    for (int v = 0; v < KW; v++) {
      const double y = acc[b][v];
      out[KW * b + v] = static_cast<float>(y + (y >= 0.0 ? 0.5 : -0.5));
    }
#endif
}

void impl_fir_lanes(const double* f, int taps, const double* lines, int step, int count, float* out) {
  // Accumulators that stay in registers; with the fused form, enough of them
  // to hide its latency.
  constexpr int R = KW == 4 ? 10 : 5;
  static_assert(pitch_kernels::kFirRows % R == 0, "blocks across the rows");
  for (int j = 0; j < count; j += R) fir_rows<R>(f, taps, lines + 4 * j * step, step, out + 4 * j);
}

// lines[4 * i + l] = in[l][i] for i < rows.
void impl_interleave_lines(const float* const* in, int rows, double* lines) {
  int i = 0;
#if KW == 4
  // Four rows at a time: each line's four widened, then a 4 x 4 transpose.
  for (; i + 4 <= rows; i += 4) {
    const __m256d v0 = _mm256_cvtps_pd(_mm_loadu_ps(in[0] + i)), v1 = _mm256_cvtps_pd(_mm_loadu_ps(in[1] + i));
    const __m256d v2 = _mm256_cvtps_pd(_mm_loadu_ps(in[2] + i)), v3 = _mm256_cvtps_pd(_mm_loadu_ps(in[3] + i));
    const __m256d t0 = _mm256_unpacklo_pd(v0, v1), t1 = _mm256_unpackhi_pd(v0, v1);
    const __m256d t2 = _mm256_unpacklo_pd(v2, v3), t3 = _mm256_unpackhi_pd(v2, v3);
    _mm256_storeu_pd(lines + 4 * i, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(lines + 4 * i + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(lines + 4 * i + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(lines + 4 * i + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
  }
#endif
  for (; i < rows; i++)
    for (int l = 0; l < 4; l++) lines[4 * i + l] = in[l][i];
}

// out[i] = in[i] for i < n.
void impl_widen_samples(const short* in, int n, float* out) {
  int i = 0;
#if KW == 4
  for (; i + 16 <= n; i += 16) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(s))));
    _mm256_storeu_ps(out + i + 8, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(s, 1))));
  }
#endif
  for (; i < n; i++) out[i] = in[i];
}

// raw[4 * i + f] = w[f][i] for i < n.
void impl_interleave4(const float* const* w, int n, float* raw) {
  int i = 0;
#if KW == 4
  // Eight rows at a time: the four windows' eight samples transposed in
  // registers, two rows to a store.
  for (; i + 8 <= n; i += 8) {
    const __m256 r0 = _mm256_loadu_ps(w[0] + i), r1 = _mm256_loadu_ps(w[1] + i);
    const __m256 r2 = _mm256_loadu_ps(w[2] + i), r3 = _mm256_loadu_ps(w[3] + i);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);  // rows 0 and 4, 1 and 5
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);  // rows 2 and 6, 3 and 7
    _mm256_storeu_ps(raw + 4 * i, _mm256_permute2f128_ps(u0, u1, 0x20));
    _mm256_storeu_ps(raw + 4 * i + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
    _mm256_storeu_ps(raw + 4 * i + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
    _mm256_storeu_ps(raw + 4 * i + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
  }
#elif defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    __m128 r0 = _mm_loadu_ps(w[0] + i), r1 = _mm_loadu_ps(w[1] + i);
    __m128 r2 = _mm_loadu_ps(w[2] + i), r3 = _mm_loadu_ps(w[3] + i);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(raw + 4 * i, r0);
    _mm_storeu_ps(raw + 4 * i + 4, r1);
    _mm_storeu_ps(raw + 4 * i + 8, r2);
    _mm_storeu_ps(raw + 4 * i + 12, r3);
  }
#endif
  for (; i < n; i++)
    for (int f = 0; f < 4; f++) raw[4 * i + f] = w[f][i];
}

bool impl_integer_sum(const float* data, int n, double* sum) {
  if (n > 511) return false;
  int acc = 0;
  bool exact = true;
  int j = 0;
#if KW == 4
  const __m256 lo = _mm256_set1_ps(-4194304.0f), hi = _mm256_set1_ps(4194304.0f);
  __m256i acc8 = _mm256_setzero_si256();
  __m256 ok8 = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  for (; j + 8 <= n; j += 8) {
    const __m256 v = _mm256_loadu_ps(data + j);
    const __m256 in_range = _mm256_and_ps(_mm256_cmp_ps(v, lo, _CMP_GT_OQ), _mm256_cmp_ps(v, hi, _CMP_LT_OQ));
    const __m256i iv = _mm256_and_si256(_mm256_cvttps_epi32(v), _mm256_castps_si256(in_range));
    ok8 = _mm256_and_ps(ok8, _mm256_and_ps(in_range, _mm256_cmp_ps(_mm256_cvtepi32_ps(iv), v, _CMP_EQ_OQ)));
    acc8 = _mm256_add_epi32(acc8, iv);
  }
  int lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc8);
  for (int k = 0; k < 8; k++) acc += lanes[k];
  exact = _mm256_movemask_ps(ok8) == 0xff;
#elif defined(__SSE2__)
  const __m128 lo = _mm_set1_ps(-4194304.0f), hi = _mm_set1_ps(4194304.0f);
  __m128i acc4 = _mm_setzero_si128();
  __m128 ok4 = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; j + 4 <= n; j += 4) {
    const __m128 v = _mm_loadu_ps(data + j);
    const __m128 in_range = _mm_and_ps(_mm_cmpgt_ps(v, lo), _mm_cmplt_ps(v, hi));
    const __m128i iv = _mm_and_si128(_mm_cvttps_epi32(v), _mm_castps_si128(in_range));
    ok4 = _mm_and_ps(ok4, _mm_and_ps(in_range, _mm_cmpeq_ps(_mm_cvtepi32_ps(iv), v)));
    acc4 = _mm_add_epi32(acc4, iv);
  }
  int lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc4);
  acc = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  exact = _mm_movemask_ps(ok4) == 0xf;
#endif
  for (; j < n; j++) {
    const float v = data[j];
    const bool in_range = v > -4194304.0f && v < 4194304.0f;
    const int iv = in_range ? static_cast<int>(v) : 0;
    exact &= in_range & (static_cast<float>(iv) == v);
    acc += iv;
  }
  *sum = acc;
  return exact;
}

void impl_widen_less(const float* data, float mean, int n, double* out) {
  for (int j = 0; j < n; j++) out[j] = static_cast<double>(data[j] - mean);
}

// Four frames side by side, one per lane: every lane goes through exactly the
// operations the one-frame routines perform, in the same order.
typedef double quad_d __attribute__((vector_size(32)));
typedef float quad_f __attribute__((vector_size(16)));

inline quad_d qload(const double* p) {
  quad_d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline quad_f qloadf(const float* p) {
  quad_f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void qstore(double* p, quad_d v) { std::memcpy(p, &v, sizeof v); }
inline void qstoref(float* p, quad_f v) { std::memcpy(p, &v, sizeof v); }
#if KW == 4
// One instruction each way (the generic conversion is split in halves).
inline quad_d qwiden(quad_f v) { return (quad_d)_mm256_cvtps_pd((__m128)v); }
inline quad_f qnarrow(quad_d v) { return (quad_f)_mm256_cvtpd_ps((__m256d)v); }
// acc + a * b where the product is exact (both factors are floats widened to
// double: 24-bit significands give at most 48 bits), so that the one rounding
// of the fused form is the rounding of the addition alone: the same bits as a
// multiplication followed by an addition. Only for such products, and only
// where enough sums run side by side to hide its longer latency.
inline quad_d qmadd(quad_d acc, quad_d a, quad_d b) {
  return (quad_d)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)acc);
}
inline quad_d qsqrt(quad_d v) { return (quad_d)_mm256_sqrt_pd((__m256d)v); }
#else
inline quad_d qsqrt(quad_d v) {
  for (int k = 0; k < 4; k++) v[k] = std::sqrt(v[k]);
  return v;
}
inline quad_d qwiden(quad_f v) { return __builtin_convertvector(v, quad_d); }
inline quad_f qnarrow(quad_d v) { return __builtin_convertvector(v, quad_f); }
inline quad_d qmadd(quad_d acc, quad_d a, quad_d b) { return acc + a * b; }
#endif

constexpr int kAcfBlock = 12;  // most lags per pass
constexpr int kMaxDurbinOrder = 100;

// Lags l0 ... l0 + B - 1, each accumulated over j in ascending order. The
// loads of x[j + l] are left to the multiplications (no value carried from
// one j to the next), which keeps every accumulator in a register.
template <int B>
PITCH_NO_PREDICTIVE_COMMONING void acf4_block(const double* x, int n, int l0, double* s) {
  quad_d acc[B];
  for (int b = 0; b < B; b++) acc[b] = quad_d{0.0, 0.0, 0.0, 0.0};
  const int common = n - (l0 + B - 1);  // terms every lag of the block has
  if (common < 0) {  // windows shorter than the lags
    for (int b = 0; b < B; b++) {
      const int l = l0 + b;
      for (int j = 0; j < n - l; j++) acc[b] += qload(x + 4 * j) * qload(x + 4 * (j + l));
      qstore(s + 4 * l, acc[b]);
    }
    return;
  }
  if (l0 == 0) {
    // Lag 0 squares the row already loaded: one load a row fewer.
    for (int j = 0; j < common; j++) {
      const quad_d xj = qload(x + 4 * j);
      acc[0] = qmadd(acc[0], xj, xj);
#pragma GCC unroll 16
      for (int b = 1; b < B; b++) acc[b] = qmadd(acc[b], xj, qload(x + 4 * (j + b)));
    }
  } else {
    for (int j = 0; j < common; j++) {
      const quad_d xj = qload(x + 4 * j);
      const double* y = x + 4 * (j + l0);
#pragma GCC unroll 16
      for (int b = 0; b < B; b++) acc[b] = qmadd(acc[b], xj, qload(y + 4 * b));
    }
  }
  // The rest row by row, unrolled so that the sums stay in registers: lag
  // l0 + b has B - 1 - b terms more, rows common ... common + B - 2 - b.
#pragma GCC unroll 16
  for (int t = 0; t < B - 1; t++) {
    const quad_d xj = qload(x + 4 * (common + t));
    const double* y = x + 4 * (common + t + l0);
#pragma GCC unroll 16
    for (int b = 0; b < B - 1 - t; b++) acc[b] += xj * qload(y + 4 * b);
  }
  for (int b = 0; b < B; b++) qstore(s + 4 * (l0 + b), acc[b]);
}

// f(std::integral_constant<int, n>{}) for 0 < n <= Max: a block's size as a
// constant, so that its accumulators stay in registers.
template <int Max, typename F>
inline void with_block_size(int n, F&& f) {
  if constexpr (Max > 0) {
    if (n == Max)
      f(std::integral_constant<int, Max>{});
    else
      with_block_size<Max - 1>(n, f);
  }
}

void acf4_exact(const double* x, int n, int l0, int nl, double* s) {
  with_block_size<kAcfBlock>(nl, [&](auto b) { acf4_block<decltype(b)::value>(x, n, l0, s); });
}

void impl_autocorrelation4(const double* x, int n, int p, double* s) {
  // Blocks of equal size: as many accumulators as stay in registers.
  const int blocks = (p + kAcfBlock) / kAcfBlock;
  const int size = (p + 1 + blocks - 1) / blocks;
  for (int l0 = 0; l0 <= p; l0 += size) acf4_exact(x, n, l0, p + 1 - l0 < size ? p + 1 - l0 : size, s);
}

// Two frames in rows of two (x[2 i + f]), two lags to a vector: accumulator
// k holds lags l0 + 2 k and l0 + 2 k + 1 of both frames, every term of
// each in order of j. The lags up to p are stored in four lanes, the last
// two repeating the second frame.
template <int K>
PITCH_NO_PREDICTIVE_COMMONING void acf2_block(const double* x, int n, int l0, int p, double* s) {
  quad_d acc[K];
  for (int k = 0; k < K; k++) acc[k] = quad_d{0.0, 0.0, 0.0, 0.0};
  int common = n - (l0 + 2 * K - 1);  // terms every lag of the block has
  if (common < 0) common = 0;
  if (l0 == 0) {
    // Row j's two frames are the first half of lag 0's load: one load a row fewer.
    for (int j = 0; j < common; j++) {
      const quad_d y0 = qload(x + 2 * j);
#if KW == 4
      const quad_d xj = (quad_d)_mm256_permute2f128_pd((__m256d)y0, (__m256d)y0, 0x00);
#else
      const quad_d xj = {y0[0], y0[1], y0[0], y0[1]};
#endif
      acc[0] = qmadd(acc[0], xj, y0);
#pragma GCC unroll 16
      for (int k = 1; k < K; k++) acc[k] = qmadd(acc[k], xj, qload(x + 2 * j + 4 * k));
    }
  } else {
    for (int j = 0; j < common; j++) {
      const quad_d xj = {x[2 * j], x[2 * j + 1], x[2 * j], x[2 * j + 1]};
      const double* y = x + 2 * (j + l0);
#pragma GCC unroll 16
      for (int k = 0; k < K; k++) acc[k] = qmadd(acc[k], xj, qload(y + 4 * k));
    }
  }
#pragma GCC unroll 16
  for (int k = 0; k < K; k++) {
    const int l = l0 + 2 * k;
    quad_d v = acc[k];
    int j = common;
    for (; j < n - l - 1; j++) {
      const quad_d xj = {x[2 * j], x[2 * j + 1], x[2 * j], x[2 * j + 1]};
      v += xj * qload(x + 2 * (j + l));
    }
    double even[2] = {v[0], v[1]};
    if (j < n - l)  // the last term of the even lag alone
      for (int f = 0; f < 2; f++) even[f] += x[2 * j + f] * x[2 * (j + l) + f];
    if (l <= p) qstore(s + 4 * l, quad_d{even[0], even[1], even[1], even[1]});
    if (l + 1 <= p) qstore(s + 4 * (l + 1), quad_d{v[2], v[3], v[3], v[3]});
  }
}

constexpr int kAcfPairs = 10;  // most lag pairs per pass

void acf2_exact(const double* x, int n, int l0, int pairs, int p, double* s) {
  with_block_size<kAcfPairs>(pairs, [&](auto k) { acf2_block<decltype(k)::value>(x, n, l0, p, s); });
}

void impl_autocorrelation2(const double* x, int n, int p, double* s) {
  const int pairs = p / 2 + 1;
  const int blocks = (pairs + kAcfPairs - 1) / kAcfPairs;
  const int size = (pairs + blocks - 1) / blocks;
  for (int k0 = 0; k0 < pairs; k0 += size) acf2_exact(x, n, 2 * k0, pairs - k0 < size ? pairs - k0 : size, p, s);
}

// The recursion of N groups of four frames, statement by statement side by
// side so that their dependency chains overlap; each as durbin_recursion. The
// autocorrelations are widened once and the predictor is kept widened beside
// its floats; each step updates it in place, a[j] and a[i - 1 - j] together.
constexpr int kDurbinGroups = 5;  // most groups at once
template <int N>
void durbin_groups(const float* const* r, int p, float* const* a, float* const* residual) {
  quad_d rw[N][kMaxDurbinOrder + 1], aw[N][kMaxDurbinOrder];
  quad_f af[N][kMaxDurbinOrder], e[N];
  for (int q = 0; q < N; q++) {
    for (int k = 0; k <= p; k++) rw[q][k] = qwiden(qloadf(r[q] + 4 * k));
    const quad_f r0 = qloadf(r[q]);
    const quad_f k0 = -qloadf(r[q] + 4) / r0;
    af[q][0] = k0;
    aw[q][0] = qwiden(k0);
    e[q] = qnarrow(rw[q][0] * (1.0 - qwiden(k0 * k0)));
  }
  for (int i = 1; i < p; i++) {
    quad_d s[N];
    for (int q = 0; q < N; q++) s[q] = quad_d{0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < i; j++)
      for (int q = 0; q < N; q++) s[q] -= aw[q][j] * rw[q][i - j];
    quad_f ki[N];
    for (int q = 0; q < N; q++) {
      s[q] -= rw[q][i + 1];
      ki[q] = qnarrow(s[q] / qwiden(e[q]));
    }
    for (int j = 0, k = i - 1; j < k; j++, k--)
      for (int q = 0; q < N; q++) {
        const quad_f lo = af[q][j], hi = af[q][k];
        af[q][j] = lo + ki[q] * hi;
        af[q][k] = hi + ki[q] * lo;
        aw[q][j] = qwiden(af[q][j]);
        aw[q][k] = qwiden(af[q][k]);
      }
    for (int q = 0; q < N; q++) {
      if (i & 1) {
        const int m = i / 2;
        af[q][m] = af[q][m] + ki[q] * af[q][m];
        aw[q][m] = qwiden(af[q][m]);
      }
      af[q][i] = ki[q];
      aw[q][i] = qwiden(ki[q]);
      e[q] = qnarrow(qwiden(e[q]) * (1.0 - qwiden(ki[q] * ki[q])));
    }
  }
  for (int q = 0; q < N; q++) {
    for (int j = 0; j < p; j++) qstoref(a[q] + 4 * j, af[q][j]);
    qstoref(residual[q], e[q]);
  }
}

void impl_durbin4n(const float* const* r, int groups, int p, float* const* a, float* const* residual) {
  for (int g = 0; g < groups; g += kDurbinGroups)
    with_block_size<kDurbinGroups>(groups - g < kDurbinGroups ? groups - g : kDurbinGroups, [&](auto n) {
      durbin_groups<decltype(n)::value>(r + g, p, a + g, residual + g);
    });
}

void impl_weighted_energy4(const float* w, const float* x, int n, double* out) {
  quad_d sum = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < n; i++) {
    const quad_d f = static_cast<double>(w[i]) * qwiden(qloadf(x + 4 * i));
    sum += f * f;
  }
  qstore(out, sum);
}

// Lags l0 ... l0 + B - 1 of coarse4's sums: s[4 l + f] = sum over j < len of
// x_f[j] * x_f[start + j + l], in order of j. As in acf4_block, no loaded
// value is carried from one j to the next (that spills the accumulators).
template <int B>
PITCH_NO_PREDICTIVE_COMMONING void xcorr4_block(const double* x, int len, int start, int l0, double* s) {
  quad_d acc[B];
  for (int b = 0; b < B; b++) acc[b] = quad_d{0.0, 0.0, 0.0, 0.0};
  for (int j = 0; j < len; j++) {
    const quad_d xj = qload(x + 4 * j);
    const double* y = x + 4 * (j + start + l0);
#pragma GCC unroll 16
    for (int b = 0; b < B; b++) acc[b] = qmadd(acc[b], xj, qload(y + 4 * b));
  }
  for (int b = 0; b < B; b++) qstore(s + 4 * (l0 + b), acc[b]);
}

void xcorr4_exact(const double* x, int len, int start, int l0, int nl, double* s) {
  with_block_size<kAcfBlock>(nl, [&](auto b) { xcorr4_block<decltype(b)::value>(x, len, start, l0, s); });
}

void impl_coarse4(const double* x, int size, int start, int nlags, double* sums, float* correl, float* engref,
                  float* maxval, int* maxloc) {
  // The window's energy and that at the first lag, in order.
  quad_d er = {0.0, 0.0, 0.0, 0.0}, ec = {0.0, 0.0, 0.0, 0.0};
  for (int j = 0; j < size; j++) {
    const quad_d a = qload(x + 4 * j), b = qload(x + 4 * (start + j));
    er = qmadd(er, a, a);
    ec = qmadd(ec, b, b);
  }
  const quad_f engr = qnarrow(er);
  qstoref(engref, engr);
  // The lag sums in blocks of equal size.
  const int blocks = (nlags + kAcfBlock - 1) / kAcfBlock;
  const int bsize = (nlags + blocks - 1) / blocks;
  for (int l0 = 0; l0 < nlags; l0 += bsize)
    xcorr4_exact(x, size, start, l0, nlags - l0 < bsize ? nlags - l0 : bsize, sums);
  // The energy at each lag, the quotient and the running maximum.
  const quad_d scale = qwiden(engr), one = {1.0, 1.0, 1.0, 1.0};
  quad_f m = {0.0f, 0.0f, 0.0f, 0.0f};
  typedef int quad_i __attribute__((vector_size(16)));
  quad_i loc = {-1, -1, -1, -1};
  for (int i = 0; i < nlags; i++) {
    const quad_d q = qload(sums + 4 * i) / qsqrt(scale * ec);
    const quad_f t = qnarrow(q);
    qstoref(correl + 4 * i, t);
    const quad_i up = t > m;
    m = up ? t : m;
    loc = up ? quad_i{start + i, start + i, start + i, start + i} : loc;
    const quad_d a = qload(x + 4 * (start + i)), b = qload(x + 4 * (start + i + size));
    ec = ec - a * a + b * b;
    ec = ec < 1.0 ? one : ec;
  }
  qstoref(maxval, m);
  std::memcpy(maxloc, &loc, sizeof loc);
}

// Eight lags at each of G offsets, with the energy at each offset and that of
// x itself. An offset's energy is the first lane of the squares of the
// vector its first lags are read from; the energy of x that of the squares of
// the broadcast x[j]. With Fused, the multiply-adds are fused (x holds floats
// widened to double, so every product is exact): fewer instructions where
// enough sums run side by side to hide the longer latency.
template <int G, bool Ref, bool Fused>
void dot8_group(const double* x, int len, const int* offs, double* out, double* energy, double* ref) {
  constexpr int V = 8 / KW;
  auto madd = [](kvec acc, kvec a, kvec b) { return Fused ? kmadd(acc, a, b) : acc + a * b; };
  kvec acc[G][V], e[G];
  kvec er = kbroadcast(0.0);
  const double* y[G];
  for (int c = 0; c < G; c++) {
    for (int v = 0; v < V; v++) acc[c][v] = kbroadcast(0.0);
    e[c] = kbroadcast(0.0);
    y[c] = x + offs[c];
  }
  for (int j = 0; j < len; j++) {
    const kvec xv = kbroadcast(x[j]);
    if (Ref) er = madd(er, xv, xv);
#pragma GCC unroll 4
    for (int c = 0; c < G; c++) {
      const double* yy = y[c] + j;
      const kvec first = kload(yy);
      e[c] = madd(e[c], first, first);
      acc[c][0] = madd(acc[c][0], xv, first);
#pragma GCC unroll 4
      for (int v = 1; v < V; v++) acc[c][v] = madd(acc[c][v], xv, kload(yy + KW * v));
    }
  }
  for (int c = 0; c < G; c++) {
    for (int v = 0; v < V; v++) kstore(out + 8 * c + KW * v, acc[c][v]);
    energy[c] = e[c][0];
  }
  if (Ref) *ref = er[0];
}

// Offsets per pass: as many as keep their sums in registers.
constexpr int kDotGroup = KW == 4 ? 4 : 2;

// The reference energy comes from the first pass alone. Passes of three or
// more offsets fuse their multiply-adds; fewer would wait on the fused
// form's latency.
template <int G>
void dot8_pass(const double* x, int len, const int* offs, double* out, double* energy, double* ref, bool first) {
  constexpr bool fused = KW == 4 && G >= 3;
  if (first)
    dot8_group<G, true, fused>(x, len, offs, out, energy, ref);
  else
    dot8_group<G, false, fused>(x, len, offs, out, energy, ref);
}

template <int G = kDotGroup>
void dot8_rest(const double* x, int len, const int* offs, int m, double* out, double* energy, double* ref, bool first) {
  if constexpr (G > 0) {
    if (m == G)
      dot8_pass<G>(x, len, offs, out, energy, ref, first);
    else
      dot8_rest<G - 1>(x, len, offs, m, out, energy, ref, first);
  }
}

void impl_dot8_energy(const double* x, int len, const int* offs, int m, double* out, double* energy, double* ref) {
  int c = 0;
  // Whole passes, but a remainder of one joins the last of them as two
  // passes of about half (a single offset's sums are too few to overlap).
  for (; m - c > kDotGroup + 1 || m - c == kDotGroup; c += kDotGroup)
    dot8_pass<kDotGroup>(x, len, offs + c, out + 8 * c, energy + c, ref, c == 0);
  if (m - c == kDotGroup + 1) {
    const int half = (kDotGroup + 2) / 2;
    dot8_rest(x, len, offs + c, half, out + 8 * c, energy + c, ref, c == 0);
    c += half;
  }
  dot8_rest(x, len, offs + c, m - c, out + 8 * c, energy + c, ref, c == 0);
}

void impl_preemphasis_window4(const float* raw, const float* w, int n, double mu, double* x) {
  // Each row of samples is widened once and serves as "next", then as "current".
  quad_d cur = qwiden(qloadf(raw));
  for (int i = 0; i < n; i++) {
    const quad_d next = qwiden(qloadf(raw + 4 * (i + 1)));
    const quad_d v = (next - mu * cur) * static_cast<double>(w[i]);
    qstore(x + 4 * i, qwiden(qnarrow(v)));
    cur = next;
  }
}

// impl_preemphasis_window4 and impl_weighted_energy4 (over n + 1 rows) in
// one pass over the rows, with the weights given in double; the energy's sum
// keeps its order. Rows 4 stores every frame's values (x[4 i + f]), Rows 2
// the first two frames' only, in rows of two (x[2 i + f]).
template <int Rows>
void preemphasis_energy_rows(const float* raw, const double* w, int n, double mu, double* x, const double* we,
                             double* energy) {
  quad_d cur = qwiden(qloadf(raw));
  quad_d sum = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < n; i++) {
    const quad_d next = qwiden(qloadf(raw + 4 * (i + 1)));
    const quad_d v = qwiden(qnarrow((next - mu * cur) * w[i]));
    if constexpr (Rows == 4) {
      qstore(x + 4 * i, v);
    } else {
      x[2 * i] = v[0];
      x[2 * i + 1] = v[1];
    }
    const quad_d f = we[i] * cur;
    sum += f * f;
    cur = next;
  }
  const quad_d f = we[n] * cur;
  sum += f * f;
  qstore(energy, sum);
}

void impl_preemphasis_energy4(const float* raw, const double* w, int n, double mu, double* x, const double* we,
                              double* energy) {
  preemphasis_energy_rows<4>(raw, w, n, mu, x, we, energy);
}

void impl_preemphasis_energy2(const float* raw, const double* w, int n, double mu, double* x, const double* we,
                              double* energy) {
  preemphasis_energy_rows<2>(raw, w, n, mu, x, we, energy);
}

void impl_coef_autocorrelation4(const float* a, int p, float* b, float* c) {
  // The coefficients widened once; their products are exact, so fused.
  quad_d aw[kMaxDurbinOrder];
  quad_d s = {1.0, 1.0, 1.0, 1.0};
  for (int i = 0; i < p; i++) {
    aw[i] = qwiden(qloadf(a + 4 * i));
    s = qmadd(s, aw[i], aw[i]);
  }
  qstoref(c, qnarrow(s));
  for (int i = 1; i <= p; i++) {
    quad_d t = aw[i - 1];
    for (int j = 0; j < p - i; j++) t = qmadd(t, aw[j], aw[j + i]);
    qstoref(b + 4 * (i - 1), qnarrow(2.0 * t));
  }
}

// out[i] = float(sums[i] / sqrt(scale * eng[i] (+ 10000.0 with Bias))), each
// lane exactly the scalar expression (square roots and quotients are
// correctly rounded, vector or not).
template <bool Bias>
void impl_normalise(const double* sums, const double* eng, int n, double scale, float* out) {
  int i = 0;
#if KW == 4
  const __m256d sc = _mm256_set1_pd(scale);
  for (; i + 4 <= n; i += 4) {
    __m256d d = _mm256_mul_pd(sc, _mm256_loadu_pd(eng + i));
    if (Bias) d = _mm256_add_pd(d, _mm256_set1_pd(10000.0));
    const __m256d q = _mm256_div_pd(_mm256_loadu_pd(sums + i), _mm256_sqrt_pd(d));
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(q));
  }
#endif
  for (; i < n; i++) out[i] = static_cast<float>(sums[i] / std::sqrt(Bias ? scale * eng[i] + 10000.0 : scale * eng[i]));
}
