#include "pitch/dp_f0.h"
#include "pitch/dp_f0_testing.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "pitch/decimate.h"
#include "pitch/pitch_state.h"
#include "pitch/stationarity.h"

namespace {

constexpr int kMaxRingExtensions = kRingStretches - 1;
constexpr int kMaxOrderedCands = 64;  // voiced predecessors the ordered search takes

template <typename T>
T* alloc_array(int n, const char* msg, bool zero = false) {
  void* p = zero ? std::calloc(n > 0 ? n : 1, sizeof(T)) : std::malloc(sizeof(T) * (n > 0 ? n : 1));
  if (!p) sps_assert_fail(msg);
  return static_cast<T*>(p);
}

template <typename T>
void enlarge(T*& p, int n, const char* msg) {
  T* q = static_cast<T*>(std::realloc(p, sizeof(T) * n));
  if (!q) sps_assert_fail(msg);
  p = q;
}

// float(log(double(a) / b)), from the logarithms of the lags: their
// difference is within 3e-15 of the true value, as log of the quotient is
// (each logarithm within an ulp), so both round to the same float unless a
// float's rounding boundary lies within 1e-14 of the difference; then, and
// for lags beyond the table, the quotient's logarithm is taken.
float lag_ratio_log(const dp_state& st, int a, int b) {
  if (a == b) return 0.0f;
  if (a > 0 && b > 0 && a < st.lag_log_n && b < st.lag_log_n) {
    const double d = st.lag_log[a] - st.lag_log[b];
    const float lo = static_cast<float>(d - 1e-14), hi = static_cast<float>(d + 1e-14);
    if (lo == hi) return lo;
  }
  return static_cast<float>(std::log(static_cast<double>(a) / b));
}

float voiced_cost(const dp_state& st, int lag_to, int lag_from) {
  float x = lag_ratio_log(st, lag_to, lag_from);
  float best = std::fabs(x);
  float up = st.octave_cost + std::fabs(x + st.ln2);
  float down = st.octave_cost + std::fabs(x - st.ln2);
  if (up < best) best = up;
  if (down < best) best = down;
  return st.f0_weight * best;
}

float onset_cost(const dp_state& st, float stat, float ratio) {
  return st.voicing_cost + st.spectral_cost * stat + st.energy_cost / ratio;
}

float offset_cost(const dp_state& st, float stat, float ratio) {
  return st.voicing_cost + st.spectral_cost * stat + st.energy_cost * ratio;
}

}  // namespace

// Each index's rank is the count of values before it in (value, index)
// order, so the order is that of a stable sort, found without a branch on
// any comparison (an insertion sort's mispredict on every shift).
bool order_by_cost(const float* v, int n, int* order) {
  bool nan = false;
  for (int j = 0; j < n; j++) nan |= v[j] != v[j];
  if (nan) return false;
  for (int j = 0; j < n; j++) {
    const float d = v[j];
    int r = 0;
    for (int i = 0; i < j; i++) r += v[i] <= d;
    for (int i = j + 1; i < n; i++) r += v[i] < d;
    order[r] = j;
  }
  return true;
}

namespace {

// Best predecessors of every hypothesis of cur from prv, whose stationarity
// and energy ratio are stat and ratio. plain: every transition evaluated.
void link_frames(const dp_state& st, const frame_dp* prv, frame_dp* cur, float stat, float ratio, bool plain) {
  const int nc = cur->cand_count;
  const int np = prv->cand_count;
  const float on = onset_cost(st, stat, ratio);
  const float off = offset_cost(st, stat, ratio);
  const float* dpv = prv->dpvals;
  const int nv = np > 0 ? np - 1 : 0;  // voiced predecessors

  // The scan in index order keeps the smallest cost and, among equal costs,
  // the first index: the least (cost, index) pair, which does not depend on
  // the order the pairs are visited in. With non-negative weights a
  // voiced-to-voiced cost t is never negative, so t + dpvals[j] >= dpvals[j]
  // (rounding is monotonic): a voiced predecessor whose (dpvals, index) pair
  // exceeds the best pair cannot win. Every voiced hypothesis has the onset
  // from the unvoiced predecessor to start from, so only the predecessors
  // below that pair are candidates at all (most frames have one or two);
  // visited by increasing (dpvals, index), the search stops at the first
  // one whose own cost cannot reach the best pair.
  bool ordered = !plain && st.f0_weight >= 0.0f && st.octave_cost >= 0.0f && nv <= kMaxOrderedCands;
  float start = FLT_MAX;
  int start_j = 0;
  float below[kMaxOrderedCands];
  int below_j[kMaxOrderedCands], order[kMaxOrderedCands];
  int nb = 0;
  if (ordered) {
    if (np > 0 && on + dpv[np - 1] < start) {
      start = on + dpv[np - 1];
      start_j = np - 1;
    }
    bool nan = false;
    for (int j = 0; j < nv; j++) {
      const float d = dpv[j];
      nan |= d != d;
      below[nb] = d;
      below_j[nb] = j;
      nb += !(d > start || (d == start && j > start_j));
    }
    ordered = !nan;
    order[0] = 0;
    if (nb > 1) order_by_cost(below, nb, order);
  }
  if (ordered) {
    for (int k = 0; k < nc - 1; k++) {
      float best = start;
      int best_j = start_j;
      for (int q = 0; q < nb; q++) {
        const int j = below_j[order[q]];
        const float d = dpv[j];
        if (d > best || (d == best && j > best_j)) break;
        const float c = voiced_cost(st, cur->locs[k], prv->locs[j]) + d;
        if (c < best || (c == best && j < best_j)) {
          best = c;
          best_j = j;
        }
      }
      cur->dpvals[k] = best + cur->mpvals[k];
      cur->prept[k] = static_cast<short>(best_j);
    }
  }
  for (int k = ordered && nc > 0 ? nc - 1 : 0; k < nc; k++) {
    const bool k_voiced = k < nc - 1;
    float best = FLT_MAX;
    int best_j = 0;
    for (int j = 0; j < np; j++) {
      const bool j_voiced = j < np - 1;
      float t;
      if (k_voiced)
        t = j_voiced ? voiced_cost(st, cur->locs[k], prv->locs[j]) : on;
      else
        t = j_voiced ? off : 0.0f;
      float c = t + dpv[j];
      if (c < best) {
        best = c;
        best_j = j;
      }
    }
    cur->dpvals[k] = best + cur->mpvals[k];
    cur->prept[k] = static_cast<short>(best_j);
  }
}

// The best predecessors of head, frame i of the buffer.
void link_hypotheses(const dp_state& st, float stat, float ratio, int i) {
  frame_dp* cur = st.head->dp;
  if (st.first_buffer && i == 0) {
    for (int k = 0; k < cur->cand_count; k++) {
      cur->dpvals[k] = cur->mpvals[k];
      cur->prept[k] = 0;
    }
    return;
  }
  link_frames(st, st.head->prev->dp, cur, stat, ratio, false);
}

// The F0 of a hypothesis of lag `lag` from the correlations around it.
float frame_f0(const dp_state& st, const float* around, int lag, double rate) {
  if (lag > st.min_lag && lag < st.max_lag) {
    float y0 = around[1], yp = around[2], ym = around[0];
    float den = static_cast<float>(2.0 * (ym + yp - 2.0 * y0));
    if (std::fabs(den) > 0.000001)
      return static_cast<float>(rate / (lag + 2.0 - (3.0 * ym + 5.0 * yp - 8.0 * y0) / den));
  }
  return static_cast<float>(rate / lag);
}

// Links a new stretch of count frames after p; returns its last.
dp_frame* append_frames(dp_state& st, dp_frame* p, int count) {
  dp_frame* f = alloc_frames(count, st.max_cands);
  st.stretches[st.extensions + 1] = f;
  p->next = f;
  f->prev = p;
  return f + (count - 1);
}

// Moves head to the frame that frame i of a buffer is analysed in; when
// head is the frame just before the oldest one not yet reported, a new
// stretch of frames goes in after it first. Returns false when the ring
// cannot grow any more.
bool next_head(dp_state& st, int i) {
  if (i > 0 || !st.first_buffer) st.head = st.head->next;
  if (st.head != st.tail->prev) return true;
  if (st.extensions >= kMaxRingExtensions) return false;
  dp_frame* p = append_frames(st, st.head, st.ring_size);
  p->next = st.tail;
  st.tail->prev = p;
  st.extensions++;
  return true;
}

// The hypotheses of head: its voiced candidates, then the unvoiced one.
template <typename Loc>
void place_hypotheses(const dp_state& st, const float* peaks, const Loc* locs, int ncand, float maxval) {
  frame_dp* dp = st.head->dp;
  for (int j = 0; j < ncand; j++) {
    dp->pvals[j] = peaks[j];
    dp->locs[j] = static_cast<short>(locs[j]);
    dp->mpvals[j] = static_cast<float>(1.0 - peaks[j] * (1.0 - locs[j] * st.lag_slope));
  }
  dp->locs[ncand] = -1;
  dp->pvals[ncand] = maxval;
  dp->mpvals[ncand] = st.unvoiced_bias + maxval;
  dp->cand_count = static_cast<short>(ncand + 1);
}

// The correlations frame_f0 reads around each of the ncand lags (0 for the
// ends of the range, where it reads none).
template <typename Loc>
void take_around(const dp_state& st, const float* correl, const Loc* locs, int ncand, float* around) {
  for (int j = 0; j < ncand; j++) {
    const int lag = locs[j];
    const bool inside = lag > st.min_lag && lag < st.max_lag;
    for (int k = 0; k < 3; k++) around[3 * j + k] = inside ? correl[lag - st.min_lag - 1 + k] : 0.0f;
  }
}

// After a buffer of `frames` frames: when enough frames wait (or at the
// last buffer), the best path back to the point where every hypothesis'
// path has merged (or, after too long, from head) is reported, newest frame
// first. Fills the outputs; *count values are valid.
void report_frames(dp_state& st, int frames, int last, double rate, int* count) {
  *count = 0;
  st.pending += frames;
  if (!((st.pending >= st.converge_after || last) && st.pending > 0)) return;
  frame_dp* hd = st.head->dp;
  int best = 0;
  for (int k = 1; k < hd->cand_count; k++)
    if (hd->dpvals[k] < hd->dpvals[best]) best = k;
  for (int k = 0; k < hd->cand_count; k++) st.pathcands[k] = hd->prept[k];

  dp_frame* start = nullptr;
  if (last) {
    start = st.head;
  } else {
    dp_frame* f = st.head;
    for (;;) {
      f = f->prev;
      bool merged = true;
      for (int k = 1; k < hd->cand_count && merged; k++) merged = st.pathcands[k] == st.pathcands[0];
      if (hd->cand_count <= 1 || merged) {
        start = f;
        best = st.pathcands[0];
        break;
      }
      for (int k = 0; k < hd->cand_count; k++) st.pathcands[k] = f->dp->prept[st.pathcands[k]];
      if (f == st.tail) {
        if (st.pending >= st.force_after) start = st.head;
        break;
      }
    }
  }
  if (!start) return;

  st.report_start = start;
  int m = 0;
  for (dp_frame* f = start;; f = f->prev) {
    if (m == st.out_capacity) {
      st.out_capacity *= 2;
      enlarge(st.rms_speech, st.out_capacity, "rms_speech realloc failed in dp_f0()");
      enlarge(st.f0p, st.out_capacity, "f0p realloc failed in dp_f0()");
      enlarge(st.vuvp, st.out_capacity, "vuvp realloc failed in dp_f0()");
      enlarge(st.acpkp, st.out_capacity, "acpkp realloc failed in dp_f0()");
    }
    const frame_dp* d = f->dp;
    const int h = best;
    st.rms_speech[m] = f->rms;
    st.acpkp[m] = d->pvals[h];
    const int lag = d->locs[h];
    st.vuvp[m] = 1.0f;
    best = d->prept[h];
    if (lag <= 0) {
      st.f0p[m] = 0.0f;
      st.vuvp[m] = 0.0f;
    } else {
      st.f0p[m] = frame_f0(st, d->around + 3 * h, lag, rate);
    }
    m++;
    if (f == st.tail) break;
  }
  *count = m;
  st.tail = start->next;
  st.pending -= m;
}

// Derived quantities of the tracker.
void derive_quantities(dp_state& st, double rate, const pitch_params* par) {
  st.voicing_cost = par->voicing_change_cost;
  st.energy_cost = par->energy_change_cost;
  st.spectral_cost = par->spectral_change_cost;
  st.unvoiced_bias = par->unvoiced_cost_bias;
  st.octave_cost = par->octave_jump_cost;
  st.max_cands = par->max_candidates;

  st.frame_hop = round_half_away(par->frame_interval * rate);
  st.corr_window = round_half_away(par->corr_window_dur * rate);
  st.interval = static_cast<float>(st.frame_hop / rate);
  st.min_lag = round_half_away(rate / par->highest_f0);
  st.max_lag = round_half_away(rate / par->lowest_f0);
  st.lag_count = st.max_lag - st.min_lag + 1;
  st.frame_span = st.corr_window + st.max_lag + 1;
  st.peak_capacity = static_cast<short>(st.lag_count / 2 + 2);
  st.ln2 = static_cast<float>(std::log(2.0));
  st.converge_after = static_cast<int>(0.5 / st.interval);
  st.force_after = static_cast<int>(1.0 / st.interval);
  st.ring_size = static_cast<int>(1.5 / st.interval);
  st.lag_slope = par->lag_penalty / st.max_lag;
  st.f0_weight = par->f0_change_weight / st.interval;
  const int span = static_cast<int>(0.2 * rate);
  st.frames_per_buffer =
      st.frame_span >= st.frame_hop ? (span - st.frame_span) / st.frame_hop + 1 : span / st.frame_hop;
  const int w = static_cast<int>(0.03 * rate);
  const int s = static_cast<int>(0.02 * rate);
  const int reach = w + (s - w) / 2;
  st.frame_pad = (1 + static_cast<int>(0.005 * rate)) / 2 + (st.frame_span > reach ? st.frame_span : reach);
  st.buffer_length = st.frame_hop * st.frames_per_buffer + st.frame_pad;
  st.buffer_advance = st.frame_hop * st.frames_per_buffer;
  st.decimation = static_cast<int>(rate * 0.0005);
}

// The arrays both a whole tracker and a front end use.
void alloc_front_arrays(pitch_state* ps, double rate) {
  dp_state& st = ps->dp;
  st.peaks = alloc_array<float>(st.peak_capacity, "peaks malloc failed");
  st.locs = alloc_array<int>(st.peak_capacity, "locs malloc failed");
  alloc_window_stats(ps, static_cast<int>(0.02 * rate) / st.frame_hop);
  if (!st.fine) {
    st.fine = alloc_array<frame_correlation>(1, "fine correlations malloc failed");
    st.fine->max_value = 0.0f;
    st.fine->first_lag = 0;
    st.fine->correl = alloc_array<float>(st.lag_count, "fine correlations malloc failed", true);
  }
}

// The front end of a buffer up to its frames' candidates: the decimated
// signal, the stationarity measures and the coarse searches.
struct buffer_front {
  int frames;
  const float* decimated;
  const stationarity_set* stn;
  const float* coarse_correl;
  const coarse_search* coarse;
  int coarse_lags;
};

int begin_front_end(pitch_state* ps, const float* buffer, int valid, int advance, double rate, int first, int last,
                    buffer_front* out) {
  dp_state& st = ps->dp;
  const int frames = count_frames(valid, st.frame_pad, st.frame_hop);
  st.decimation = static_cast<int>(rate * 0.0005);
  const float* decimated = buffer;
  if (st.decimation > 1) {
    int wanted = ((frames - 1) * st.frame_hop + st.frame_span) / st.decimation;
    decimated = downsample(ps, buffer, valid, advance, rate, &wanted, st.decimation, first, last);
    if (!decimated) return 1;
  }
  out->frames = frames;
  out->decimated = decimated;
  out->stn = get_stationarity(ps, buffer, rate, valid, frames, st.frame_hop, first);
  out->coarse_correl = nullptr;
  out->coarse = nullptr;
  out->coarse_lags = st.lag_count / st.decimation + 1;
  return 0;
}

void coarse_front_end(pitch_state* ps, buffer_front* b) {
  const dp_state& st = ps->dp;
  if (b->frames > 0)
    coarse_searches(ps, b->decimated, b->frames, st.frame_hop, st.corr_window, st.decimation, st.min_lag, st.lag_count,
                    &b->coarse_correl, &b->coarse);
}

// Frame i's candidates into st.peaks and st.locs and its fine correlations
// into cp.
void frame_candidates(pitch_state* ps, const float* buffer, const buffer_front& b, int i, frame_correlation* cp,
                      const pitch_params* par, float* maxval, int* ncand) {
  dp_state& st = ps->dp;
  float engref;
  int maxloc;
  refine_frame_candidates(ps, buffer, i, st.frame_hop, st.corr_window, st.decimation, st.min_lag, st.lag_count,
                          b.coarse_correl + i * b.coarse_lags, b.coarse[i], &engref, &maxloc, maxval, cp, st.peaks,
                          st.locs, ncand, par);
}

}  // namespace

int round_half_away(double x) { return static_cast<int>(std::round(x)); }

int count_frames(int nsamples, int pad, int hop) {
  if (nsamples < pad) return 0;
  return (nsamples - pad) / hop;
}

dp_frame* alloc_frames(int count, int ncands) {
  if (count < 1) count = 1;
  if (ncands < 1) ncands = 1;
  // The frames, their hypotheses' records, six floats and two shorts per
  // hypothesis, zeroed.
  constexpr int kFloats = 6, kShorts = 2;
  const size_t per_frame =
      sizeof(dp_frame) + sizeof(frame_dp) + (kFloats * sizeof(float) + kShorts * sizeof(short)) * ncands;
  static_assert(sizeof(dp_frame) % alignof(float) == 0 && sizeof(frame_dp) % alignof(frame_dp) == 0);
  char* block = static_cast<char*>(std::calloc(count, per_frame));
  if (!block) sps_assert_fail("frame malloc failed in alloc_frames()");
  dp_frame* frames = reinterpret_cast<dp_frame*>(block);
  frame_dp* dps = reinterpret_cast<frame_dp*>(block + sizeof(dp_frame) * count);
  float* floats = reinterpret_cast<float*>(block + (sizeof(dp_frame) + sizeof(frame_dp)) * count);
  short* shorts = reinterpret_cast<short*>(floats + static_cast<size_t>(kFloats) * ncands * count);
  for (int i = 0; i < count; i++) {
    frame_dp* d = dps + i;
    float* fl = floats + static_cast<size_t>(kFloats) * ncands * i;
    short* sh = shorts + static_cast<size_t>(kShorts) * ncands * i;
    d->pvals = fl;
    d->mpvals = fl + ncands;
    d->dpvals = fl + 2 * ncands;
    d->around = fl + 3 * ncands;
    d->locs = sh;
    d->prept = sh + ncands;
    frames[i].dp = d;
    frames[i].prev = i > 0 ? frames + i - 1 : nullptr;
    frames[i].next = i + 1 < count ? frames + i + 1 : nullptr;
  }
  return frames;
}

int prepare_dp_tracker(pitch_state* ps, double rate, const pitch_params* par, int* buffer_len, int* advance) {
  dp_state& st = ps->dp;
  derive_quantities(st, rate, par);
  *buffer_len = st.buffer_length;
  *advance = st.buffer_advance;

  st.anchor = alloc_frames(st.ring_size, st.max_cands);
  st.stretches[0] = st.anchor;
  dp_frame* last = st.anchor + (st.ring_size > 1 ? st.ring_size - 1 : 0);
  last->next = st.anchor;
  st.anchor->prev = last;
  st.head = st.tail = st.report_start = st.anchor;
  st.extensions = 0;

  if (!st.pathcands) st.pathcands = alloc_array<int>(st.max_cands, "can't allocate pathcands");
  if (st.lag_log_n != st.max_lag + 1) {
    std::free(st.lag_log);
    st.lag_log_n = st.max_lag + 1 > 1 ? st.max_lag + 1 : 1;
    st.lag_log = alloc_array<double>(st.lag_log_n, "lag logarithms malloc failed");
    for (int a = 0; a < st.lag_log_n; a++) st.lag_log[a] = a > 0 ? std::log(static_cast<double>(a)) : 0.0;
  }
  st.out_capacity = st.ring_size;
  st.rms_speech = alloc_array<float>(st.out_capacity, "rms_speech malloc failed");
  st.f0p = alloc_array<float>(st.out_capacity, "f0p malloc failed");
  st.vuvp = alloc_array<float>(st.out_capacity, "vuvp malloc failed");
  st.acpkp = alloc_array<float>(st.out_capacity, "acpkp malloc failed");
  alloc_front_arrays(ps, rate);

  st.pending = 0;
  st.first_buffer = 1;
  return 0;
}

int dp_f0(pitch_state* ps, const float* buffer, int valid, int advance, double rate, const pitch_params* par,
          float** f0p_out, float** vuvp_out, float** rms_out, float** acpkp_out, int* count, int last) {
  dp_state& st = ps->dp;
  buffer_front b;
  if (begin_front_end(ps, buffer, valid, advance, rate, st.first_buffer, last, &b) != 0) return 1;
  coarse_front_end(ps, &b);
  for (int i = 0; i < b.frames; i++) {
    if (!next_head(st, i)) return 1;
    st.head->rms = b.stn->rms[i];
    float maxval;
    int ncand;
    frame_candidates(ps, buffer, b, i, st.fine, par, &maxval, &ncand);
    place_hypotheses(st, st.peaks, st.locs, ncand, maxval);
    take_around(st, st.fine->correl, st.locs, ncand, st.head->dp->around);
    link_hypotheses(st, b.stn->stat[i], b.stn->ratio[i], i);
  }
  report_frames(st, b.frames, last, rate, count);
  *f0p_out = st.f0p;
  *vuvp_out = st.vuvp;
  *rms_out = st.rms_speech;
  *acpkp_out = st.acpkp;
  st.first_buffer = 0;
  return 0;
}

int prepare_front_end(pitch_state* ps, double rate, const pitch_params* par) {
  dp_state& st = ps->dp;
  derive_quantities(st, rate, par);
  alloc_front_arrays(ps, rate);
  st.first_buffer = 1;
  return 0;
}

int front_end(pitch_state* ps, const float* buffer, int valid, int advance, double rate, const pitch_params* par,
              int first, int last, front_frames* out, int at) {
  dp_state& st = ps->dp;
  buffer_front b;
  if (begin_front_end(ps, buffer, valid, advance, rate, first, last, &b) != 0) return -1;
  if (at < 0 || at + b.frames > out->capacity) return -1;
  coarse_front_end(ps, &b);
  frame_correlation* cp = st.fine;
  const int mc = out->max_cands;
  for (int i = 0; i < b.frames; i++) {
    const int f = at + i;
    out->rms[f] = b.stn->rms[i];
    out->stat[f] = b.stn->stat[i];
    out->ratio[f] = b.stn->ratio[i];
    int ncand;
    frame_candidates(ps, buffer, b, i, cp, par, &out->maxval[f], &ncand);
    if (ncand > mc) return -1;
    out->ncand[f] = ncand;
    for (int j = 0; j < ncand; j++) {
      out->peaks[mc * f + j] = st.peaks[j];
      out->locs[mc * f + j] = st.locs[j];
    }
    take_around(st, cp->correl, st.locs, ncand, out->around + 3 * mc * f);
  }
  return b.frames;
}

int warm_front_end(pitch_state* ps, const float* buffer, int valid, int advance, double rate) {
  buffer_front b;
  return begin_front_end(ps, buffer, valid, advance, rate, 1, 0, &b);
}

int dp_f0_from(pitch_state* ps, const front_frames& in, int from, int frames, double rate, float** f0p_out,
               float** vuvp_out, float** rms_out, float** acpkp_out, int* count, int last) {
  dp_state& st = ps->dp;
  const int mc = in.max_cands;
  for (int i = 0; i < frames; i++) {
    const int f = from + i;
    if (!next_head(st, i)) return 1;
    st.head->rms = in.rms[f];
    const int ncand = in.ncand[f];
    const int* locs = in.locs + mc * f;
    place_hypotheses(st, in.peaks + mc * f, locs, ncand, in.maxval[f]);
    std::memcpy(st.head->dp->around, in.around + 3 * mc * f, sizeof(float) * 3 * ncand);
    link_hypotheses(st, in.stat[f], in.ratio[f], i);
  }
  report_frames(st, frames, last, rate, count);
  *f0p_out = st.f0p;
  *vuvp_out = st.vuvp;
  *rms_out = st.rms_speech;
  *acpkp_out = st.acpkp;
  st.first_buffer = 0;
  return 0;
}

front_frames::~front_frames() {
  std::free(rms);
  std::free(stat);
  std::free(ratio);
  std::free(maxval);
  std::free(ncand);
  std::free(peaks);
  std::free(locs);
  std::free(around);
}

void reserve_front_frames(front_frames* f, int frames, int max_cands) {
  if (frames <= f->capacity && max_cands <= f->max_cands) return;
  if (frames < f->capacity) frames = f->capacity;
  if (max_cands < f->max_cands) max_cands = f->max_cands;
  auto remake = [](auto*& p, long n) {
    std::free(p);
    p = static_cast<std::remove_reference_t<decltype(*p)>*>(std::malloc(sizeof(*p) * (n > 0 ? n : 1)));
    if (!p) sps_assert_fail("front_frames malloc failed");
  };
  remake(f->rms, frames);
  remake(f->stat, frames);
  remake(f->ratio, frames);
  remake(f->maxval, frames);
  remake(f->ncand, frames);
  remake(f->peaks, static_cast<long>(frames) * max_cands);
  remake(f->locs, static_cast<long>(frames) * max_cands);
  remake(f->around, 3L * frames * max_cands);
  f->capacity = frames;
  f->max_cands = max_cands;
}

void release_dp_state(pitch_state* ps) {
  dp_state& st = ps->dp;
  std::free(st.pathcands);
  st.pathcands = nullptr;
  std::free(st.lag_log);
  st.lag_log = nullptr;
  st.lag_log_n = 0;
  free_window_stats(ps);
  std::free(st.f0p);
  std::free(st.vuvp);
  std::free(st.rms_speech);
  std::free(st.acpkp);
  st.f0p = st.vuvp = st.rms_speech = st.acpkp = nullptr;
  st.out_capacity = 0;
  std::free(st.peaks);
  st.peaks = nullptr;
  std::free(st.locs);
  st.locs = nullptr;
  st.first_buffer = 1;

  for (dp_frame*& s : st.stretches) {
    std::free(s);
    s = nullptr;
  }
  st.anchor = st.head = st.tail = st.report_start = nullptr;
  if (st.fine) {
    std::free(st.fine->correl);
    std::free(st.fine);
  }
  st.fine = nullptr;
  st.extensions = 0;
  st.pending = 0;

  release_stationarity_state(ps);
}

dp_quantities dp_tracker_quantities(const pitch_state* ps) {
  const dp_state& st = ps->dp;
  dp_quantities q;
  q.frame_hop = st.frame_hop;
  q.corr_window = st.corr_window;
  q.min_lag = st.min_lag;
  q.max_lag = st.max_lag;
  q.lag_count = st.lag_count;
  q.frame_span = st.frame_span;
  q.peak_capacity = st.peak_capacity;
  q.converge_after = st.converge_after;
  q.force_after = st.force_after;
  q.ring_size = st.ring_size;
  q.frames_per_buffer = st.frames_per_buffer;
  q.frame_pad = st.frame_pad;
  q.buffer_len = st.buffer_length;
  q.advance = st.buffer_advance;
  q.decimation = st.decimation;
  q.interval = st.interval;
  q.ln2 = st.ln2;
  q.lag_slope = st.lag_slope;
  q.f0_change_weight = st.f0_weight;
  return q;
}

float dp_voiced_cost(const pitch_state* ps, int lag_to, int lag_from) { return voiced_cost(ps->dp, lag_to, lag_from); }
float dp_lag_ratio_log(const pitch_state* ps, int a, int b) { return lag_ratio_log(ps->dp, a, b); }
float dp_onset_cost(const pitch_state* ps, float stat, float ratio) { return onset_cost(ps->dp, stat, ratio); }
float dp_offset_cost(const pitch_state* ps, float stat, float ratio) { return offset_cost(ps->dp, stat, ratio); }
void dp_link(const pitch_state* ps, const frame_dp* prev, frame_dp* cur, float stat, float ratio, bool plain) {
  link_frames(ps->dp, prev, cur, stat, ratio, plain);
}
