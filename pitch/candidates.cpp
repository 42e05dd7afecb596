#include "pitch/candidates.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "pitch/kernels.h"
#include "pitch/pitch_params.h"
#include "pitch/pitch_state.h"

namespace {

double* widen(correlation_state& st, int total, int sums, const char* who) {
  if (st.wide_n < total + sums) {
    std::free(st.wide);
    // On a cache-line boundary: the 32-byte rows written to it then never straddle two lines.
    st.wide = static_cast<double*>(std::aligned_alloc(64, (sizeof(double) * (total + sums) + 63) / 64 * 64));
    if (!st.wide) {
      st.wide_n = 0;
      std::fprintf(stderr, "Allocation failure in %s()\n", who);
      std::exit(-1);
    }
    st.wide_n = total + sums;
  }
  return st.wide;
}

// The mean of data[0 ... size - 1], its sum in order, rounded to float.
float window_mean(const float* data, int size) {
  double sum = 0.0;
  if (!pitch_kernels::integer_sum(data, size, &sum)) {
    sum = 0.0;
    for (int j = 0; j < size; j++) sum += data[j];
  }
  return static_cast<float>(sum / size);
}

// Writes data[0 ... total - 1] less the mean of its first size samples, each
// difference rounded to float, into wide in double.
void remove_mean(const float* data, double* wide, int size, int total) {
  pitch_kernels::widen_less(data, window_mean(data, size), total, wide);
}

// remove_mean of four windows w[f] (means mean[f]) into x4[4 * j + f]: four
// rows of four samples transposed at a time.
void remove_means4(const float* const* w, const float* mean, int total, double* x4) {
  int j = 0;
#if defined(__SSE2__)
  const __m128 m0 = _mm_set1_ps(mean[0]), m1 = _mm_set1_ps(mean[1]);
  const __m128 m2 = _mm_set1_ps(mean[2]), m3 = _mm_set1_ps(mean[3]);
  for (; j + 4 <= total; j += 4) {
    __m128 r0 = _mm_sub_ps(_mm_loadu_ps(w[0] + j), m0), r1 = _mm_sub_ps(_mm_loadu_ps(w[1] + j), m1);
    __m128 r2 = _mm_sub_ps(_mm_loadu_ps(w[2] + j), m2), r3 = _mm_sub_ps(_mm_loadu_ps(w[3] + j), m3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    double* out = x4 + 4 * j;
    for (const __m128 r : {r0, r1, r2, r3}) {
      _mm_storeu_pd(out, _mm_cvtps_pd(r));
      _mm_storeu_pd(out + 2, _mm_cvtps_pd(_mm_movehl_ps(r, r)));
      out += 4;
    }
  }
#endif
  for (; j < total; j++)
    for (int f = 0; f < 4; f++) x4[4 * j + f] = static_cast<double>(w[f][j] - mean[f]);
}

// The energies at the lags of n neighbourhoods of width lags from their
// first ones', each a chain of updates clamped at 1 before use, as crossfi's
// neighbourhood takes them: eng[8 * b + k] for k < width (1.0 up to 8). The
// chains run two at a time (eng and first have room for n rounded up to even).
void energy_chains(const double* x, int size, int width, const int* offs, double* first, int n, double* eng) {
  int b = 0;
#if defined(__SSE2__)
  const __m128d one = _mm_set1_pd(1.0);
  for (; b < n; b += 2) {
    const bool pair = b + 1 < n;
    const double* p0 = x + offs[b];
    const double* p1 = pair ? x + offs[b + 1] : p0;
    double* e0 = eng + 8 * b;
    double* e1 = e0 + 8;
    __m128d e = _mm_set_pd(pair ? first[b + 1] : first[b], first[b]);
    int k = 0;
    for (; k < width; k++) {
      e = _mm_max_pd(one, e);  // e < 1 ? 1 : e, NaN kept
      _mm_storel_pd(e0 + k, e);
      _mm_storeh_pd(e1 + k, e);
      const __m128d a = _mm_set_pd(p1[k], p0[k]), c = _mm_set_pd(p1[k + size], p0[k + size]);
      e = _mm_add_pd(_mm_sub_pd(e, _mm_mul_pd(a, a)), _mm_mul_pd(c, c));
    }
    for (; k < 8; k++) e0[k] = e1[k] = 1.0;
  }
#endif
  for (; b < n; b++) {
    const double* p = x + offs[b];
    double* e = eng + 8 * b;
    double engc = first[b];
    int k = 0;
    for (; k < width; k++) {
      if (engc < 1.0) engc = 1.0;
      e[k] = engc;
      engc = engc - p[k] * p[k] + p[k + size] * p[k + size];
    }
    for (; k < 8; k++) e[k] = 1.0;
  }
}

// The running maximum of crossfi over the values t[8 * b + k], k < counts[b],
// taken in order: *m and *loc change at a value above *m (the first of the
// largest), *loc to offs[b] + k.
void chunk_maximum(const float* t, const int* offs, const int* counts, int n, float* m, int* loc) {
#if defined(__SSE2__)
  const __m128i lanes = _mm_set_epi32(3, 2, 1, 0), four = _mm_set1_epi32(4);
  auto valid = [&](int b, int half) {  // the lanes of half of neighbourhood b's values, others 0
    const __m128i at = half ? _mm_add_epi32(lanes, four) : lanes;
    const __m128 in = _mm_castsi128_ps(_mm_cmplt_epi32(at, _mm_set1_epi32(counts[b])));
    return _mm_and_ps(_mm_loadu_ps(t + 8 * b + 4 * half), in);
  };
  __m128 mv = _mm_set1_ps(*m);
  for (int b = 0; b < n; b++) {
    mv = _mm_max_ps(valid(b, 0), mv);  // t > mv ? t : mv, a NaN never taken
    mv = _mm_max_ps(valid(b, 1), mv);
  }
  mv = _mm_max_ps(mv, _mm_shuffle_ps(mv, mv, _MM_SHUFFLE(1, 0, 3, 2)));
  mv = _mm_max_ps(mv, _mm_shuffle_ps(mv, mv, _MM_SHUFFLE(2, 3, 0, 1)));
  const float top = _mm_cvtss_f32(mv);
  if (!(top > *m)) return;
  for (int b = 0; b < n; b++) {
    const int low = _mm_movemask_ps(_mm_cmpeq_ps(valid(b, 0), mv));
    const int bits = low | _mm_movemask_ps(_mm_cmpeq_ps(valid(b, 1), mv)) << 4;
    if (bits) {
      *m = top;
      *loc = offs[b] + __builtin_ctz(bits);
      return;
    }
  }
#else
  for (int b = 0; b < n; b++)
    for (int k = 0; k < counts[b]; k++)
      if (t[8 * b + k] > *m) {
        *m = t[8 * b + k];
        *loc = offs[b] + k;
      }
#endif
}

}  // namespace

void crossf(pitch_state* ps, const float* data, int size, int start, int nlags, float* engref, int* maxloc,
            float* maxval, float* correl) {
  int total = size + start + nlags;
  double* x = widen(ps->corr, total, 2 * nlags, "crossf");
  remove_mean(data, x, size, total);
  double* sums = x + total;
  double* eng = sums + nlags;
  float engr = static_cast<float>(pitch_kernels::energy(x, size));
  *engref = engr;
  if (engr <= 0.0f) {
    *maxloc = 0;
    *maxval = 0.0f;
    for (int i = 0; i < nlags; i++) correl[i] = 0.0f;
    return;
  }
  double engc = pitch_kernels::energy(x + start, size);
  pitch_kernels::dot_lags(x, x + start, size, sums, nlags);
  // The energy at each lag (a chain of updates), then all the quotients at once.
  for (int i = 0; i < nlags; i++) {
    eng[i] = engc;
    engc = engc - x[start + i] * x[start + i] + x[start + i + size] * x[start + i + size];
    if (engc < 1.0) engc = 1.0;
  }
  pitch_kernels::normalise(sums, eng, nlags, engr, false, correl);
  float m = 0.0f;
  int loc = -1;
  for (int i = 0; i < nlags; i++) {
    const float t = correl[i];
    if (t > m) {
      m = t;
      loc = start + i;
    }
  }
  *maxloc = loc;
  *maxval = m;
}

void crossfi(pitch_state* ps, const float* data, int size, int start, int nlags, int width, float* engref, int* maxloc,
             float* maxval, float* correl, const int* locs, int nlocs) {
  int total = size + start + nlags;
  // The span, zeros the eight-lag sums may read past it, and the sums.
  constexpr int kPad = 8;
  double* x = widen(ps->corr, total + kPad, width > 0 ? width : 0, "crossfi");
  remove_mean(data, x, size, total);
  for (int j = total; j < total + kPad; j++) x[j] = 0.0;
  for (int i = 0; i < nlags; i++) correl[i] = 0.0f;
  double* sums = x + total + kPad;
  const int last_lag = start + nlags - 1;
  auto first_lag = [&](int c, int* count) {
    int lo = locs[c] - width / 2;
    if (lo < start) lo = start;
    *count = last_lag - lo + 1 < width ? last_lag - lo + 1 : width;
    if (*count < 0) *count = 0;
    return lo;
  };
  // With neighbourhoods of at most eight lags, the sums of several come from
  // one pass over the window, which also gives the reference energy.
  constexpr int kChunk = 24;
  // The chunk's neighbourhoods with lags to evaluate, in order (the energy
  // chains run in pairs: room for one more).
  int offs[kChunk + 1], counts[kChunk + 1];
  double chunk_sums[8 * kChunk], energies[kChunk + 1], chunk_eng[8 * (kChunk + 1)];
  float chunk_t[8 * kChunk];
  const bool grouped = width <= 8;
  int busy = 0;
  auto chunk = [&](int c0, double* ref) {
    const int nc = nlocs - c0 < kChunk ? nlocs - c0 : kChunk;
    busy = 0;
    for (int c = 0; c < nc; c++) {
      int count;
      const int lo = first_lag(c0 + c, &count);
      if (count > 0) {
        offs[busy] = lo;
        counts[busy++] = count;
      }
    }
    if (busy > 0) pitch_kernels::dot8_energy(x, size, offs, busy, chunk_sums, energies, ref);
    return busy > 0;
  };
  double ref;
  const bool first_chunk = grouped && nlocs > 0 && chunk(0, &ref);
  float engr = static_cast<float>(first_chunk ? ref : pitch_kernels::energy(x, size));
  *engref = engr;
  float m = 0.0f;
  int loc = -1;
  if (engr <= 0.0f) {
    *maxloc = 0;
    *maxval = 0.0f;
    return;
  }
  // The normalised values of one neighbourhood, from its lag sums and the
  // energy at its first lag, in order.
  auto neighbourhood = [&](int lo, int count, const double* lag_sums, double engc) {
    for (int k = 0; k < count; k++) {
      if (engc < 1.0) engc = 1.0;
      float t = static_cast<float>(lag_sums[k] / std::sqrt(engr * engc + 10000.0));
      correl[lo - start + k] = t;
      engc = engc - x[lo + k] * x[lo + k] + x[lo + k + size] * x[lo + k + size];
      if (t > m) {
        m = t;
        loc = lo + k;
      }
    }
  };
  if (grouped) {
    // As neighbourhood: the energy chains of the chunk first, then all
    // its quotients at once, then the values in order.
    for (int c0 = 0; c0 < nlocs; c0 += kChunk) {
      if (c0 > 0 && !chunk(c0, &ref)) continue;
      energy_chains(x, size, width, offs, energies, busy, chunk_eng);
      pitch_kernels::normalise(chunk_sums, chunk_eng, 8 * busy, engr, true, chunk_t);
      for (int b = 0; b < busy; b++) {
        float* out = correl + (offs[b] - start);
        const float* in = chunk_t + 8 * b;
        const int n = counts[b];
        if (n >= 4) {  // two copies of four, overlapping unless n is 8 (no library call)
          std::memcpy(out, in, 4 * sizeof(float));
          std::memcpy(out + n - 4, in + n - 4, 4 * sizeof(float));
        } else {
          for (int k = 0; k < n; k++) out[k] = in[k];
        }
      }
      chunk_maximum(chunk_t, offs, counts, busy, &m, &loc);
    }
  } else {
    for (int c = 0; c < nlocs; c++) {
      int count;
      const int lo = first_lag(c, &count);
      double engc;
      if (count <= pitch_kernels::kMaxBlock) {
        pitch_kernels::dot_lags_energy(x, x + lo, size, sums, count, &engc);
      } else {
        engc = pitch_kernels::energy(x + lo, size);
        pitch_kernels::dot_lags(x, x + lo, size, sums, count);
      }
      neighbourhood(lo, count, sums, engc);
    }
  }
  *maxloc = loc;
  *maxval = m;
}

#if defined(__SSE2__)
namespace {

// The bits of the peaks at r[p ... p + 3]: above clip and at least their
// neighbours (reads r[p - 1 ... p + 4]).
inline int peak_bits4(const float* r, int p, __m128 clips) {
  const __m128 q = _mm_loadu_ps(r + p);
  return _mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(q, clips), _mm_and_ps(_mm_cmpge_ps(q, _mm_loadu_ps(r + p + 1)),
                                                                       _mm_cmpge_ps(q, _mm_loadu_ps(r + p - 1)))));
}

}  // namespace
#endif

void pick_correlation_peaks(const frame_correlation* cp, float* peaks, int* locs, int nlags, int* count,
                            double threshold) {
  float clip = static_cast<float>(cp->max_value * threshold);
  const float* r = cp->correl;
  int n = 0;
  auto check = [&](int i) {
    float q = r[i];
    if (q > clip && q >= r[i + 1] && q >= r[i - 1]) {
      peaks[n] = q;
      locs[n] = cp->first_lag + i;
      n++;
    }
  };
  const int end = nlags - 2;
  int i = 1;
#if defined(__SSE2__)
  // Four positions at a time; the peaks among them in increasing order.
  const __m128 clips = _mm_set1_ps(clip);
  if (end <= 64) {
    // The peaks as the bits of one word, then taken out in order.
    unsigned long long mask = 0;
    for (; i + 4 <= end; i += 4) mask |= static_cast<unsigned long long>(peak_bits4(r, i, clips)) << i;
    for (; i < end; i++) {
      const float q = r[i];
      mask |= static_cast<unsigned long long>((q > clip) & (q >= r[i + 1]) & (q >= r[i - 1])) << i;
    }
    for (; mask; mask &= mask - 1) {
      const int k = __builtin_ctzll(mask);
      peaks[n] = r[k];
      locs[n++] = cp->first_lag + k;
    }
    *count = n;
    return;
  }
  for (; i + 4 <= end; i += 4) {
    for (int bits = peak_bits4(r, i, clips); bits; bits &= bits - 1) {
      const int k = i + __builtin_ctz(bits);
      peaks[n] = r[k];
      locs[n] = cp->first_lag + k;
      n++;
    }
  }
#endif
  for (; i < end; i++) check(i);
  *count = n;
}

namespace {

// parabolic_peak, inlined where the candidates are refined.
inline void parabola_vertex(const float* y, float* offset, float* value) {
  float a = y[0] - y[2];
  float c = static_cast<float>((y[2] - y[1]) + 0.5 * a);
  if (std::fabs(c) > 0.000001) {
    float x = static_cast<float>(a / (4.0 * c));
    *offset = x;
    *value = y[1] - c * x * x;
  } else {
    *offset = 0.0f;
    *value = y[1];
  }
}

}  // namespace

void parabolic_peak(const float* y, float* offset, float* value) { parabola_vertex(y, offset, value); }

namespace {

constexpr int kMaxNeighbourhoods = 64;
constexpr int kMaxWidth = 8;  // widest neighbourhood

// The index ranges [spans[2 k], spans[2 k + 1]) of correl that crossfi fills
// around the lags, merged where they overlap or touch, in increasing order.
int neighbourhood_spans(const int* locs, int nlocs, int width, int start, int nlags, int* spans) {
  int n = 0;
  for (int c = 0; c < nlocs; c++) {
    int lo = locs[c] - width / 2;
    if (lo < start) lo = start;
    const int count = start + nlags - lo < width ? start + nlags - lo : width;
    if (count <= 0) continue;
    const int a = lo - start, b = a + count;
    int m = n++;  // insertion by start
    for (; m > 0 && spans[2 * (m - 1)] > a; m--) {
      spans[2 * m] = spans[2 * (m - 1)];
      spans[2 * m + 1] = spans[2 * (m - 1) + 1];
    }
    spans[2 * m] = a;
    spans[2 * m + 1] = b;
  }
  int merged = 0;
  for (int k = 0; k < n; k++) {
    if (merged > 0 && spans[2 * k] <= spans[2 * (merged - 1) + 1]) {
      if (spans[2 * k + 1] > spans[2 * (merged - 1) + 1]) spans[2 * (merged - 1) + 1] = spans[2 * k + 1];
    } else {
      spans[2 * merged] = spans[2 * k];
      spans[2 * merged + 1] = spans[2 * k + 1];
      merged++;
    }
  }
  return merged;
}

// pick_correlation_peaks where every value outside the spans is 0.
void pick_peaks_in_spans(const frame_correlation* cp, float* peaks, int* locs, int nlags, const int* spans, int nspans,
                         int* count, double threshold) {
  const float clip = static_cast<float>(cp->max_value * threshold);
  const float* r = cp->correl;
  const int end = nlags - 2;
  // Room for every place of the spans and the writes past the last peak.
  float found[kMaxNeighbourhoods * kMaxWidth + 4];
  int at[kMaxNeighbourhoods * kMaxWidth + 4];
  int n = 0;
  for (int k = 0; k < nspans; k++) {
    const int a = spans[2 * k] > 1 ? spans[2 * k] : 1;
    const int b = spans[2 * k + 1] < end ? spans[2 * k + 1] : end;
    int i = a;
#if defined(__SSE2__)
    // Four positions at a time (reading r[i + 4] at most); the peaks among
    // them in increasing order.
    const __m128 clips = _mm_set1_ps(clip);
    for (; i < b && i + 5 <= nlags; i += 4) {
      const int inside = b - i < 4 ? (1 << (b - i)) - 1 : 15;
      const int bits = peak_bits4(r, i, clips) & inside;
      // Each written at the next place, peak or not (too irregular to branch on).
      for (int l = 0; l < 4; l++) {
        found[n] = r[i + l];
        at[n] = i + l;
        n += bits >> l & 1;
      }
    }
#endif
    for (; i < b; i++) {
      const float q = r[i];
      found[n] = q;
      at[n] = i;
      n += (q > clip) & (q >= r[i + 1]) & (q >= r[i - 1]);
    }
  }
  for (int k = 0; k < n; k++) {
    peaks[k] = found[k];
    locs[k] = cp->first_lag + at[k];
  }
  *count = n;
}

}  // namespace

namespace {

template <typename T>
T* reserve_scratch(T*& p, int& have, int want, const char* who) {
  if (have < want) {
    std::free(p);
    p = static_cast<T*>(std::malloc(sizeof(T) * (want > 0 ? want : 1)));
    if (!p) {
      have = 0;
      std::fprintf(stderr, "Allocation failure in %s()\n", who);
      std::exit(-1);
    }
    have = want;
  }
  return p;
}

}  // namespace

void coarse_searches(pitch_state* ps, const float* decimated, int frames, int frame_hop, int corr_window,
                     int decimation, int min_lag, int lag_count, const float** correl_out,
                     const coarse_search** results_out) {
  const int nlags = lag_count / decimation + 1;
  int start = min_lag / decimation;
  if (start < 1) start = 1;
  const int size = corr_window / decimation + 1;
  const int total = size + start + nlags;
  correlation_state& st = ps->corr;
  // Four frames at a time, one per lane: their spans interleaved, the sums
  // and the values (spare lanes repeat the last frame; dropped).
  double* work = reserve_scratch(st.batch, st.batch_n, 4 * (total + nlags) + 2 * nlags, "coarse_searches");
  float* correl = reserve_scratch(st.coarse, st.coarse_n, frames * nlags, "coarse_searches");
  coarse_search* res = reserve_scratch(st.coarse_results, st.coarse_results_n, frames, "coarse_searches");
  *correl_out = correl;
  *results_out = res;
  double* x4 = work;
  double* sums = x4 + 4 * total;
  float* values = reinterpret_cast<float*>(sums + 4 * nlags);
  for (int g = 0; g < frames; g += 4) {
    const int lanes = frames - g < 4 ? frames - g : 4;
    const float* w[4];
    float mean[4];
    for (int f = 0; f < 4; f++) {
      w[f] = decimated + ((g + (f < lanes ? f : lanes - 1)) * frame_hop) / decimation;
      mean[f] = f < lanes ? window_mean(w[f], size) : mean[lanes - 1];
    }
    remove_means4(w, mean, total, x4);
    float engref[4], maxval[4];
    int maxloc[4];
    pitch_kernels::coarse4(x4, size, start, nlags, sums, values, engref, maxval, maxloc);
    float* c = correl + g * nlags;
    int i = 0;
#if defined(__SSE2__)
    if (lanes == 4)  // the values back to one row per frame, four lags at a time
      for (; i + 4 <= nlags; i += 4) {
        __m128 r0 = _mm_loadu_ps(values + 4 * i), r1 = _mm_loadu_ps(values + 4 * i + 4);
        __m128 r2 = _mm_loadu_ps(values + 4 * i + 8), r3 = _mm_loadu_ps(values + 4 * i + 12);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(c + i, r0);
        _mm_storeu_ps(c + nlags + i, r1);
        _mm_storeu_ps(c + 2 * nlags + i, r2);
        _mm_storeu_ps(c + 3 * nlags + i, r3);
      }
#endif
    for (; i < nlags; i++)
      for (int f = 0; f < lanes; f++) c[f * nlags + i] = values[4 * i + f];
    for (int f = 0; f < lanes; f++) {
      coarse_search& r = res[g + f];
      r.engref = engref[f];
      if (engref[f] <= 0.0f) {  // crossf's silent window
        r.maxloc = 0;
        r.maxval = 0.0f;
        for (int k = 0; k < nlags; k++) c[f * nlags + k] = 0.0f;
        continue;
      }
      r.maxloc = maxloc[f];
      r.maxval = maxval[f];
    }
  }
}

void find_frame_candidates(pitch_state* ps, const float* signal, const float* decimated, int i, int frame_hop,
                           int corr_window, int decimation, int min_lag, int lag_count, float* engref, int* maxloc,
                           float* maxval, frame_correlation* cp, float* peaks, int* locs, int* count,
                           const pitch_params* par) {
  int dec_nlags = lag_count / decimation + 1;
  int dec_start = min_lag / decimation;
  if (dec_start < 1) dec_start = 1;
  int dec_size = corr_window / decimation + 1;

  // Coarse search on the decimated signal.
  coarse_search coarse;
  crossf(ps, decimated + (i * frame_hop) / decimation, dec_size, dec_start, dec_nlags, &coarse.engref, &coarse.maxloc,
         &coarse.maxval, cp->correl);
  refine_frame_candidates(ps, signal, i, frame_hop, corr_window, decimation, min_lag, lag_count, cp->correl, coarse,
                          engref, maxloc, maxval, cp, peaks, locs, count, par);
}

void refine_frame_candidates(pitch_state* ps, const float* signal, int i, int frame_hop, int corr_window,
                             int decimation, int min_lag, int lag_count, const float* coarse_correl,
                             const coarse_search& coarse, float* engref, int* maxloc, float* maxval,
                             frame_correlation* cp, float* peaks, int* locs, int* count, const pitch_params* par) {
  float lag_weight = par->lag_penalty / lag_count;
  int dec_nlags = lag_count / decimation + 1;
  int dec_start = min_lag / decimation;
  if (dec_start < 1) dec_start = 1;
  if (coarse_correl != cp->correl) std::memcpy(cp->correl, coarse_correl, sizeof(float) * dec_nlags);
  *engref = coarse.engref;
  *maxloc = coarse.maxloc;
  *maxval = coarse.maxval;
  cp->max_value = *maxval;
  cp->first_lag = static_cast<short>(dec_start);
  pick_correlation_peaks(cp, peaks, locs, dec_nlags, count, par->peak_threshold);
  for (int k = 0; k < *count; k++) {
    float x, y;
    parabola_vertex(cp->correl + (locs[k] - dec_start - 1), &x, &y);
    locs[k] = locs[k] * decimation + static_cast<int>(x * decimation + 0.5);
    peaks[k] = static_cast<float>(y * (1.0 - locs[k] * lag_weight));
  }
  prune_candidates(peaks, locs, count, par->max_candidates);

  // Fine search at the full rate around the coarse candidates. Only their
  // neighbourhoods get values other than 0, and a peak exceeds a threshold
  // of at least 0: the peaks are those of the neighbourhoods, which are
  // scanned alone, in increasing order of lag.
  constexpr int kWidth = 7;
  int spans[2 * kMaxNeighbourhoods];
  static_assert(kWidth <= kMaxWidth, "neighbourhoods wider than the peaks' room");
  const int nspans =
      *count <= kMaxNeighbourhoods ? neighbourhood_spans(locs, *count, kWidth, min_lag, lag_count, spans) : -1;
  crossfi(ps, signal + i * frame_hop, corr_window, min_lag, lag_count, kWidth, engref, maxloc, maxval, cp->correl, locs,
          *count);
  cp->max_value = *maxval;
  cp->first_lag = static_cast<short>(min_lag);
  if (nspans >= 0)
    pick_peaks_in_spans(cp, peaks, locs, lag_count, spans, nspans, count, par->peak_threshold);
  else
    pick_correlation_peaks(cp, peaks, locs, lag_count, count, par->peak_threshold);
  prune_candidates(peaks, locs, count, par->max_candidates);
}

void prune_candidates(float* peaks, int* locs, int* count, int max_candidates) {
  if (*count < max_candidates) return;
  for (int p = 0; p < max_candidates - 1; p++) {
    for (int j = *count - 1; j > p; j--) {
      if (peaks[j] > peaks[j - 1]) {
        float v = peaks[j];
        peaks[j] = peaks[j - 1];
        peaks[j - 1] = v;
        int l = locs[j];
        locs[j] = locs[j - 1];
        locs[j - 1] = l;
      }
    }
  }
  *count = max_candidates - 1;
}

void release_correlation_scratch(pitch_state* ps) {
  correlation_state& st = ps->corr;
  std::free(st.wide);
  st.wide = nullptr;
  st.wide_n = 0;
  std::free(st.batch);
  st.batch = nullptr;
  st.batch_n = 0;
  std::free(st.coarse);
  st.coarse = nullptr;
  st.coarse_n = 0;
  std::free(st.coarse_results);
  st.coarse_results = nullptr;
  st.coarse_results_n = 0;
}
