#include "pitch/stationarity.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pitch/kernels.h"
#include "pitch/pitch_params.h"
#include "pitch/pitch_state.h"
#include "pitch/sigproc.h"

namespace {

void free_set(stationarity_state& st) {
  if (st.set) {
    std::free(st.set->stat);
    std::free(st.set->rms);
    std::free(st.set->ratio);
    std::free(st.set);
    st.set = nullptr;
  }
  std::free(st.mem);
  st.mem = nullptr;
}

float* alloc_floats(int n, const char* msg) {
  float* p = static_cast<float*>(std::calloc(n > 0 ? n : 1, sizeof(float)));
  if (!p) sps_assert_fail(msg);
  return p;
}

void set_fixed(stationarity_set* s, int j) {
  s->rms[j] = 0.0f;
  s->stat[j] = 0.002f;
  s->ratio[j] = 1.0f;
}

}  // namespace

void alloc_window_stats(pitch_state* ps, int count) {
  free_window_stats(ps);
  if (count <= 0) return;
  stationarity_state& st = ps->stat;
  st.windstat = static_cast<window_stats*>(std::calloc(count, sizeof(window_stats)));
  if (!st.windstat) sps_assert_fail("windstat malloc failed");
  st.windstat_count = count;
}

void free_window_stats(pitch_state* ps) {
  std::free(ps->stat.windstat);
  ps->stat.windstat = nullptr;
  ps->stat.windstat_count = 0;
}

int window_stats_count(const pitch_state* ps) { return ps->stat.windstat_count; }

void push_window_stats(pitch_state* ps, const float* r, int order, double residual, double rms) {
  window_stats* windstat = ps->stat.windstat;
  const int windstat_count = ps->stat.windstat_count;
  if (windstat_count <= 0) return;
  for (int k = 0; k + 1 < windstat_count; k++) {
    std::memcpy(windstat[k].r, windstat[k + 1].r, sizeof(float) * (order + 1));
    windstat[k].residual = windstat[k + 1].residual;
    windstat[k].rms = windstat[k + 1].rms;
  }
  window_stats& last = windstat[windstat_count - 1];
  std::memcpy(last.r, r, sizeof(float) * (order + 1));
  last.residual = static_cast<float>(residual);
  last.rms = static_cast<float>(rms);
}

void oldest_window_stats(const pitch_state* ps, float* r, int order, float* residual, float* rms) {
  const window_stats* windstat = ps->stat.windstat;
  if (ps->stat.windstat_count <= 0) {
    for (int i = 0; i <= order; i++) r[i] = 0.0f;
    *residual = 0.0f;
    *rms = 0.0f;
    return;
  }
  std::memcpy(r, windstat[0].r, sizeof(float) * (order + 1));
  *residual = windstat[0].residual;
  *rms = windstat[0].rms;
}

namespace {

// The part of frame_similarity that follows the window's analysis: the
// comparison with the window two frames earlier and the history update.
// b and c are those coef_autocorrelation gives for a[1 ... order], or null.
float combine_similarity(pitch_state* ps, int order, const float* a, const float* r, float e, float energy,
                         const float* b_given, const float* c_given, float* rms, float* ratio, int initial) {
  float d, rat;
  if (initial) {
    d = 10.0f;
    rat = 1.0f;
  } else {
    float r_old[WINDOW_STATS_LAGS], e_old, energy_old;
    oldest_window_stats(ps, r_old, order, &e_old, &energy_old);
    float b[WINDOW_STATS_LAGS], c;
    if (b_given) {
      std::memcpy(b, b_given, sizeof(float) * order);
      c = *c_given;
    } else {
      coef_autocorrelation(a + 1, b, &c, order);
    }
    d = static_cast<float>(itakura_distance(order, b, &c, r_old + 1, &e_old) - 0.8);
    if (energy_old > 0.0f)
      rat = static_cast<float>((energy + 0.001) / energy_old);
    else
      rat = energy > 0.0f ? 2.0f : 1.0f;
  }
  *rms = energy;
  *ratio = rat;
  push_window_stats(ps, r, order, e, energy);
  return static_cast<float>(0.2 / d);
}

}  // namespace

// One window to analyse: where its samples are, and its results: e, energy,
// c and, in the batch's four-window arrays at lane (value i at 4 * i + lane),
// r and b (coef_autocorrelation of the predictor's a[1 ... order]).
struct window_job {
  int frame;
  int initial;
  const float* samples;
  bool analysed;  // the batch produced the results
  float e, energy, c;
  const float* r4;
  const float* b4;
  int lane;
  bool summed;     // itakura holds c + sum of b[i] * r_old[i + 1]
  double itakura;
};

namespace {

constexpr int kDurbinBatch = 8;  // groups handed to one recursion call

template <typename T>
bool reserve(T*& p, int& have, int want) {
  if (have >= want) return true;
  std::free(p);
  // On a cache-line boundary: the four-frame rows are 32-byte vectors, and
  // a vector split across two lines costs two loads.
  p = static_cast<T*>(std::aligned_alloc(64, (sizeof(T) * want + 63) / 64 * 64));
  have = p ? want : 0;
  return p != nullptr;
}

void free_batch_scratch(stationarity_state& st) {
  std::free(st.jobs);
  std::free(st.copies);
  std::free(st.quad);
  st.jobs = nullptr;
  st.copies = nullptr;
  st.quad = nullptr;
  st.jobs_n = st.copies_n = st.quad_n = 0;
  st.quad_shape_n = st.quad_weights_n = 0;
}

// The analyses lpc (order, 30 dB floor, wlen - 1 points, Hanning, preemphasis
// 0.4) and wind_energy (wlen points, Hanning) give each window, four windows
// at a time, with the same operations in the same order for every window.
// Jobs it cannot do (a failed allocation) stay unanalysed.
void analyse_windows(pitch_state* ps, window_job* job, int count, int order, int wlen) {
  const int n = wlen - 1;
  const int rows = n + pitch_kernels::kQuadPad;
  // Both windows' weights in double (kept from one buffer to the next), then
  // on a cache-line boundary x (rows x 4), sums ((order + 1) x 4), raw
  // samples (wlen x 4 floats), then for each group of four windows its
  // energies and its r, a, residuals, b and c ((order + 1) x 4 floats each
  // for the arrays).
  const int groups = (count + 3) / 4;
  const int group_floats = 12 * (order + 1) + 8;
  const int head = (n + wlen + 7) / 8 * 8;
  const int doubles = head + 4 * rows + 4 * (order + 1) + 2 * wlen + groups * (4 + (group_floats + 1) / 2);
  // The energy window first: shaping it may reshape the cached Hanning weights.
  const float* weights = wind_energy_weights(ps, wlen, WINDOW_HANNING);
  const float* shape = window_weights(ps, n, WINDOW_HANNING);
  stationarity_state& st = ps->stat;
  const int had = st.quad_n;
  if (!shape || !reserve(st.quad, st.quad_n, doubles)) return;
  if (st.quad_n != had) st.quad_shape_n = st.quad_weights_n = 0;  // a new allocation
  double* shape_wide = st.quad;
  double* weights_wide = shape_wide + n;
  double* x = st.quad + head;
  double* sums = x + 4 * rows;
  float* raw = reinterpret_cast<float*>(sums + 4 * (order + 1));
  double* group_energies = sums + 4 * (order + 1) + 2 * wlen;
  float* group_data = reinterpret_cast<float*>(group_energies + 4 * groups);
  // The weights depend on the lengths alone.
  if (st.quad_shape_n != n || (weights && st.quad_weights_n != wlen)) {
    for (int i = 0; i < n; i++) shape_wide[i] = shape[i];
    for (int i = 0; weights && i < wlen; i++) weights_wide[i] = weights[i];
    st.quad_shape_n = n;
    st.quad_weights_n = weights ? wlen : 0;
  }
  for (int i = 4 * n; i < 4 * rows; i++) x[i] = 0.0;
  const double floor = lpc_stabilisation_factor(30.0);

  auto group_r = [&](int gi) { return group_data + gi * group_floats; };
  auto group_a = [&](int gi) { return group_r(gi) + 4 * (order + 1); };
  auto group_e = [&](int gi) { return group_a(gi) + 4 * (order + 1); };
  auto group_b = [&](int gi) { return group_e(gi) + 4; };
  auto group_c = [&](int gi) { return group_b(gi) + 4 * (order + 1); };
  // The windows and their autocorrelations, group by group; then the
  // recursions, several groups at a time.
  for (int gi = 0; gi < groups; gi++) {
    const int g = 4 * gi;
    const int lanes = count - g < 4 ? count - g : 4;
    const float* w[4];
    for (int f = 0; f < 4; f++)  // spare lanes repeat the last window; dropped
      w[f] = job[g + (f < lanes ? f : lanes - 1)].samples;
    pitch_kernels::interleave4(w, wlen, raw);
    if (weights && lanes <= 2) {
      // Half a group: its two frames two lags to a vector, half the sums.
      pitch_kernels::preemphasis_energy2(raw, shape_wide, n, 0.4, x, weights_wide, group_energies + 4 * gi);
      pitch_kernels::autocorrelation2(x, n, order, sums);
    } else {
      if (weights)
        pitch_kernels::preemphasis_energy4(raw, shape_wide, n, 0.4, x, weights_wide, group_energies + 4 * gi);
      else
        pitch_kernels::preemphasis_window4(raw, shape, n, 0.4, x);
      pitch_kernels::autocorrelation4(x, n, order, sums);
    }
    float* r4 = group_r(gi);
    // frame_autocorrelation, then the noise floor: the four lanes at once
    // when every window has energy, else lane by lane.
    typedef double lanes_d __attribute__((vector_size(32)));
    typedef float lanes_f __attribute__((vector_size(16)));
    lanes_d e4;
    std::memcpy(&e4, sums, sizeof e4);
    if (e4[0] != 0.0 && e4[1] != 0.0 && e4[2] != 0.0 && e4[3] != 0.0) {
      const lanes_d gain = __builtin_convertvector(__builtin_convertvector(1.0 / e4, lanes_f), lanes_d);
      const lanes_f one = {1.0f, 1.0f, 1.0f, 1.0f};
      std::memcpy(r4, &one, sizeof one);
      for (int l = 1; l <= order; l++) {
        lanes_d v;
        std::memcpy(&v, sums + 4 * l, sizeof v);
        const lanes_d r = __builtin_convertvector(__builtin_convertvector(gain * v, lanes_f), lanes_d);
        const lanes_f rf = __builtin_convertvector(floor * r, lanes_f);
        std::memcpy(r4 + 4 * l, &rf, sizeof rf);
      }
      continue;
    }
    for (int f = 0; f < 4; f++) {
      const double energy = sums[f];
      r4[f] = 1.0f;
      if (energy == 0.0) {
        for (int l = 1; l <= order; l++) r4[4 * l + f] = 0.0f;
      } else {
        const float gain = static_cast<float>(1.0 / energy);
        for (int l = 1; l <= order; l++) r4[4 * l + f] = static_cast<float>(gain * sums[4 * l + f]);
      }
      for (int l = 1; l <= order; l++) r4[4 * l + f] = static_cast<float>(floor * r4[4 * l + f]);
    }
  }
  for (int g0 = 0; g0 < groups; g0 += kDurbinBatch) {
    const int m = groups - g0 < kDurbinBatch ? groups - g0 : kDurbinBatch;
    const float* r[kDurbinBatch];
    float* a[kDurbinBatch];
    float* e[kDurbinBatch];
    for (int k = 0; k < m; k++) {
      r[k] = group_r(g0 + k);
      a[k] = group_a(g0 + k);
      e[k] = group_e(g0 + k);
    }
    pitch_kernels::durbin4n(r, m, order, a, e);
  }
  for (int gi = 0; gi < groups; gi++) {
    const int g = 4 * gi;
    const int lanes = count - g < 4 ? count - g : 4;
    const float* e4 = group_e(gi);
    float* b4 = group_b(gi);
    float* c4 = group_c(gi);
    const double* energies = group_energies + 4 * gi;
    pitch_kernels::coef_autocorrelation4(group_a(gi), order, b4, c4);
    for (int f = 0; f < lanes; f++) {
      window_job& jb = job[g + f];
      jb.r4 = group_r(gi);
      jb.b4 = b4;
      jb.lane = f;
      jb.e = e4[f];
      jb.c = c4[f];
      jb.energy = weights ? static_cast<float>(std::sqrt(energies[f] / wlen)) : 0.0f;
      jb.analysed = true;
    }
  }
}

// The Itakura sums of a batch whose jobs were all analysed (the initial ones
// leave theirs unused), each in order of its terms, four jobs side by side so
// that their addition chains overlap. Every job pushes its window, so job q's
// oldest window is job q - K's (K windows of history) or, for q < K, the
// history's entry q; without a history, zeros.
void itakura_sums(const stationarity_state& st, window_job* job, int count, int order) {
  static const float zeros[WINDOW_STATS_LAGS] = {};
  const int history = st.windstat_count;
  for (int q0 = 0; q0 < count; q0 += 4) {
    const float* b[4];
    const float* r[4];
    int stride[4];
    double s[4];
    for (int k = 0; k < 4; k++) {
      const window_job& jb = job[q0 + k < count ? q0 + k : q0];
      const int q = q0 + k < count ? q0 + k : q0;
      b[k] = jb.b4 + jb.lane;
      s[k] = jb.c;
      if (history <= 0) {
        r[k] = zeros + 1;
        stride[k] = 1;
      } else if (q < history) {
        r[k] = st.windstat[q].r + 1;
        stride[k] = 1;
      } else {
        const window_job& old = job[q - history];
        r[k] = old.r4 + 4 + old.lane;
        stride[k] = 4;
      }
    }
    for (int i = 0; i < order; i++)
      for (int k = 0; k < 4; k++) s[k] += static_cast<double>(b[k][4 * i]) * r[k][stride[k] * i];
    for (int k = 0; k < 4 && q0 + k < count; k++) {
      job[q0 + k].itakura = s[k];
      job[q0 + k].summed = true;
    }
  }
}

// combine_similarity of an analysed job, reading its r and b in place.
float combine_job(pitch_state* ps, int order, const window_job& jb, float* rms, float* ratio) {
  stationarity_state& st = ps->stat;
  float d, rat;
  const float energy = jb.energy;
  if (jb.initial) {
    d = 10.0f;
    rat = 1.0f;
  } else {
    // itakura_distance against the oldest window (zeros without a history).
    static const window_stats none = {};
    const window_stats& old = st.windstat_count > 0 ? st.windstat[0] : none;
    const float e_old = old.residual;
    const float energy_old = old.rms;
    double s = jb.itakura;
    if (!jb.summed) {
      s = jb.c;
      for (int i = 0; i < order; i++) s += static_cast<double>(jb.b4[4 * i + jb.lane]) * old.r[i + 1];
    }
    d = static_cast<float>(static_cast<float>(s / e_old) - 0.8);
    if (energy_old > 0.0f)
      rat = static_cast<float>((energy + 0.001) / energy_old);
    else
      rat = energy > 0.0f ? 2.0f : 1.0f;
  }
  *rms = energy;
  *ratio = rat;
  // push_window_stats of r.
  const int count = st.windstat_count;
  if (count > 0) {
    window_stats* ws = st.windstat;
    for (int k = 0; k + 1 < count; k++) {
      std::memcpy(ws[k].r, ws[k + 1].r, sizeof(float) * (order + 1));
      ws[k].residual = ws[k + 1].residual;
      ws[k].rms = ws[k + 1].rms;
    }
    window_stats& last = ws[count - 1];
    for (int l = 0; l <= order; l++) last.r[l] = jb.r4[4 * l + jb.lane];
    last.residual = jb.e;
    last.rms = energy;
  }
  return static_cast<float>(0.2 / d);
}

}  // namespace

float frame_similarity(pitch_state* ps, int order, int wlen, const float* w, float* rms, float* ratio, int initial) {
  float a[WINDOW_STATS_LAGS], r[WINDOW_STATS_LAGS], e = 0.0f;
  lpc(ps, order, 30.0, wlen - 1, w, a, r, nullptr, &e, nullptr, 0.4, WINDOW_HANNING);
  float energy = wind_energy(ps, w, wlen, WINDOW_HANNING);
  return combine_similarity(ps, order, a, r, e, energy, nullptr, nullptr, rms, ratio, initial);
}

stationarity_set* get_stationarity(pitch_state* ps, const float* buffer, double rate, int valid, int frames,
                                   int frame_hop, int first) {
  const int spacing = static_cast<int>(0.02 * rate);
  const int wlen = static_cast<int>(0.03 * rate);
  const int offset = (spacing - wlen) / 2;
  const int memlen = spacing + static_cast<int>(0.03 * rate);
  const int back = spacing - offset;  // history samples before the buffer
  int order = static_cast<int>(rate * 0.001 + 2.0);
  if (order > WINDOW_STATS_LAGS - 1) order = WINDOW_STATS_LAGS - 1;

  stationarity_state& sst = ps->stat;
  if (!sst.set || sst.set->nframes < frames || first) {
    free_set(sst);
    sst.set = static_cast<stationarity_set*>(std::malloc(sizeof(stationarity_set)));
    if (!sst.set) sps_assert_fail("stat malloc failed in get_stationarity");
    sst.set->stat = alloc_floats(frames, "stat->stat malloc failed in get_stationarity");
    sst.set->rms = alloc_floats(frames, "stat->rms malloc failed in get_stationarity");
    sst.set->ratio = alloc_floats(frames, "stat->ratio malloc failed in get_stationarity");
    sst.mem = alloc_floats(memlen, "mem malloc failed in get_stationarity()");
    sst.set->nframes = frames;
  }
  if (frames == 0) return sst.set;

  float* const mem = sst.mem;
  std::memcpy(mem + back, buffer, sizeof(float) * (memlen - back));
  stationarity_set* s = sst.set;
  // First the windows each frame analyses (those reaching back before the
  // buffer are copied, as the history moves on), then their analyses in a
  // batch, then the comparisons in frame order.
  int from_history = 0;
  for (int j = 0; j < frames && !first; j++) {
    const int cur = j * frame_hop + offset;
    if (cur - spacing < 0 && cur + wlen <= valid) from_history++;
  }
  const bool batch = order >= 1 && wlen >= 2 && reserve(sst.jobs, sst.jobs_n, frames) &&
                     reserve(sst.copies, sst.copies_n, from_history * wlen);
  window_job* const jobs = sst.jobs;
  float* const copies = sst.copies;
  int njobs = 0, ncopies = 0;
  auto analyse = [&](int j, const float* w, int initial) {
    if (!batch) {
      s->stat[j] = frame_similarity(ps, order, wlen, w, &s->rms[j], &s->ratio[j], initial);
      return;
    }
    window_job& jb = jobs[njobs++];
    jb.frame = j;
    jb.initial = initial;
    jb.analysed = false;
    jb.summed = false;
    jb.samples = w;
    if (w == mem + spacing) {
      float* c = copies + (ncopies++) * wlen;
      std::memcpy(c, w, sizeof(float) * wlen);
      jb.samples = c;
    }
  };
  for (int j = 0; j < frames; j++) {
    const int cur = j * frame_hop + offset;
    const int prev = cur - spacing;
    const bool fits = cur + wlen <= valid;
    if (prev >= 0 && cur >= 0 && fits) {
      analyse(j, buffer + cur, 0);
    } else if (first) {
      if (prev < 0 && cur >= 0 && fits)
        analyse(j, buffer + cur, 1);
      else
        set_fixed(s, j);
    } else if (prev < 0 && fits) {
      // The window reaches back into the previous buffer: take it from the history.
      analyse(j, mem + spacing, 0);
      if (prev + frame_hop < 0) {
        std::memmove(mem, mem + frame_hop, sizeof(float) * (memlen - frame_hop));
        std::memcpy(mem + memlen - frame_hop, buffer + cur + wlen, sizeof(float) * frame_hop);
      }
    } else {
      set_fixed(s, j);
    }
  }
  if (batch) {
    analyse_windows(ps, jobs, njobs, order, wlen);
    bool all = true;
    for (int q = 0; q < njobs; q++) all = all && jobs[q].analysed;
    if (all) itakura_sums(sst, jobs, njobs, order);
    for (int q = 0; q < njobs; q++) {
      window_job& jb = jobs[q];
      const int j = jb.frame;
      if (jb.analysed)
        s->stat[j] = combine_job(ps, order, jb, &s->rms[j], &s->ratio[j]);
      else
        s->stat[j] = frame_similarity(ps, order, wlen, jb.samples, &s->rms[j], &s->ratio[j], jb.initial);
    }
  }
  // The samples before the start of the next buffer.
  const int end = frames * frame_hop;
  const int kept = end < back ? end : back;
  if (kept > 0) std::memcpy(mem + back - kept, buffer + end - kept, sizeof(float) * kept);
  return sst.set;
}

void release_stationarity_state(pitch_state* ps) {
  free_set(ps->stat);
  free_batch_scratch(ps->stat);
}
