#include "pitch/dp_f0.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pitch/decimate.h"
#include "pitch/stationarity.h"

namespace {

constexpr int kMaxRingExtensions = 6;
constexpr int kMaxOrderedCands = 64;  // voiced predecessors the ordered search takes

// Derived quantities.
int frame_hop, corr_window, min_lag, max_lag, lag_count, frame_span, frame_pad;
short peak_capacity;
int converge_after, force_after, ring_size, frames_per_buffer, decimation;
int buffer_length, buffer_advance, max_cands;
float interval, ln2, lag_slope, f0_weight;
float voicing_cost, energy_cost, spectral_cost, unvoiced_bias, octave_cost;

// The ring.
dp_frame* head = nullptr;    // newest analysed frame
dp_frame* tail = nullptr;    // oldest frame not yet reported
dp_frame* report_start = nullptr;
dp_frame* anchor = nullptr;  // first frame allocated
int extensions = 0;
int pending = 0;
int first_buffer = 1;

int* pathcands = nullptr;
float* peaks = nullptr;
int* locs = nullptr;
float* f0p = nullptr;
float* vuvp = nullptr;
float* rms_speech = nullptr;
float* acpkp = nullptr;
int out_capacity = 0;

template <typename T>
T* alloc_array(int n, const char* msg, bool zero = false) {
    void* p = zero ? std::calloc(n > 0 ? n : 1, sizeof(T)) : std::malloc(sizeof(T) * (n > 0 ? n : 1));
    if (!p)
        sps_assert_fail(msg);
    return static_cast<T*>(p);
}

template <typename T>
void enlarge(T*& p, int n, const char* msg) {
    T* q = static_cast<T*>(std::realloc(p, sizeof(T) * n));
    if (!q)
        sps_assert_fail(msg);
    p = q;
}

void free_frame(dp_frame* f) {
    std::free(f->dp->locs);
    std::free(f->dp->pvals);
    std::free(f->dp->mpvals);
    std::free(f->dp->prept);
    std::free(f->dp->dpvals);
    std::free(f->dp);
    std::free(f->cp->correl);
    std::free(f->cp);
    std::free(f);
}

float voiced_cost(int lag_to, int lag_from) {
    float x = static_cast<float>(std::log(static_cast<double>(lag_to) / lag_from));
    float best = std::fabs(x);
    float up = octave_cost + std::fabs(x + ln2);
    float down = octave_cost + std::fabs(x - ln2);
    if (up < best)
        best = up;
    if (down < best)
        best = down;
    return f0_weight * best;
}

float onset_cost(float stat, float ratio) {
    return voicing_cost + spectral_cost * stat + energy_cost / ratio;
}

float offset_cost(float stat, float ratio) {
    return voicing_cost + spectral_cost * stat + energy_cost * ratio;
}

// Best predecessors of every hypothesis of head (frame i of the buffer).
void link_hypotheses(const stationarity_set* st, int i) {
    frame_dp* cur = head->dp;
    const int nc = cur->cand_count;
    if (first_buffer && i == 0) {
        for (int k = 0; k < nc; k++) {
            cur->dpvals[k] = cur->mpvals[k];
            cur->prept[k] = 0;
        }
        return;
    }
    const frame_dp* prv = head->prev->dp;
    const int np = prv->cand_count;
    const float on = onset_cost(st->stat[i], st->ratio[i]);
    const float off = offset_cost(st->stat[i], st->ratio[i]);
    const float* dpv = prv->dpvals;

    // The scan in index order keeps the smallest cost and, among equal costs,
    // the first index: the least (cost, index) pair, which does not depend on
    // the order the pairs are visited in. With non-negative weights a
    // voiced-to-voiced cost t is never negative, so t + dpvals[j] >= dpvals[j]
    // (rounding is monotonic): visiting the voiced predecessors by increasing
    // (dpvals, index), the search stops at the first one whose own cost cannot
    // reach the best pair, without evaluating the costly transitions beyond.
    int order[kMaxOrderedCands];
    const int nv = np > 0 ? np - 1 : 0;  // voiced predecessors
    bool ordered = f0_weight >= 0.0f && octave_cost >= 0.0f && nv <= kMaxOrderedCands;
    for (int j = 0; ordered && j < nv; j++) {
        if (dpv[j] != dpv[j]) {
            ordered = false;
            break;
        }
        int m = j;
        for (; m > 0 && dpv[order[m - 1]] > dpv[j]; m--)
            order[m] = order[m - 1];
        order[m] = j;
    }

    for (int k = 0; k < nc; k++) {
        const bool k_voiced = k < nc - 1;
        float best = FLT_MAX;
        int best_j = 0;
        if (k_voiced && ordered) {
            auto consider = [&](float c, int j) {
                if (c < best || (c == best && j < best_j)) {
                    best = c;
                    best_j = j;
                }
            };
            if (np > 0)
                consider(on + dpv[np - 1], np - 1);
            for (int q = 0; q < nv; q++) {
                const int j = order[q];
                const float d = dpv[j];
                if (d > best || (d == best && j > best_j))
                    break;
                consider(voiced_cost(cur->locs[k], prv->locs[j]) + d, j);
            }
        } else {
            for (int j = 0; j < np; j++) {
                const bool j_voiced = j < np - 1;
                float t;
                if (k_voiced)
                    t = j_voiced ? voiced_cost(cur->locs[k], prv->locs[j]) : on;
                else
                    t = j_voiced ? off : 0.0f;
                float c = t + dpv[j];
                if (c < best) {
                    best = c;
                    best_j = j;
                }
            }
        }
        cur->dpvals[k] = best + cur->mpvals[k];
        cur->prept[k] = static_cast<short>(best_j);
    }
}

float frame_f0(const dp_frame* f, int lag, double rate) {
    if (lag > min_lag && lag < max_lag) {
        const float* c = f->cp->correl + (lag - min_lag);
        float y0 = c[0], yp = c[1], ym = c[-1];
        float den = static_cast<float>(2.0 * (ym + yp - 2.0 * y0));
        if (std::fabs(den) > 0.000001)
            return static_cast<float>(rate / (lag + 2.0 - (3.0 * ym + 5.0 * yp - 8.0 * y0) / den));
    }
    return static_cast<float>(rate / lag);
}

}  // namespace

int round_half_away(double x) { return static_cast<int>(std::round(x)); }

int count_frames(int nsamples, int pad, int hop) {
    if (nsamples < pad)
        return 0;
    return (nsamples - pad) / hop;
}

dp_frame* alloc_frame(int nlags, int ncands) {
    dp_frame* f = alloc_array<dp_frame>(1, "frm malloc failed in alloc_frame");
    f->dp = alloc_array<frame_dp>(1, "frm->dp malloc failed in alloc_frame");
    f->dp->cand_count = 0;
    f->cp = alloc_array<frame_correlation>(1, "frm->cp malloc failed in alloc_frame");
    f->cp->max_value = 0.0f;
    f->cp->first_lag = 0;
    f->cp->correl = alloc_array<float>(nlags, "frm->cp->correl malloc failed", true);
    f->dp->locs = alloc_array<short>(ncands, "frm->dp->locs malloc failed in alloc_frame()", true);
    f->dp->pvals = alloc_array<float>(ncands, "frm->dp->pvals malloc failed in alloc_frame()", true);
    f->dp->mpvals =
        alloc_array<float>(ncands, "frm->dp->mpvals malloc failed in alloc_frame()", true);
    f->dp->prept = alloc_array<short>(ncands, "frm->dp->prept malloc failed in alloc_frame()", true);
    f->dp->dpvals =
        alloc_array<float>(ncands, "frm->dp->dpvals malloc failed in alloc_frame()", true);
    f->rms = 0.0f;
    f->next = f->prev = nullptr;
    return f;
}

int prepare_dp_tracker(double rate, const pitch_params* par, int* buffer_len, int* advance) {
    voicing_cost = par->voicing_change_cost;
    energy_cost = par->energy_change_cost;
    spectral_cost = par->spectral_change_cost;
    unvoiced_bias = par->unvoiced_cost_bias;
    octave_cost = par->octave_jump_cost;
    max_cands = par->max_candidates;

    frame_hop = round_half_away(par->frame_interval * rate);
    corr_window = round_half_away(par->corr_window_dur * rate);
    interval = static_cast<float>(frame_hop / rate);
    min_lag = round_half_away(rate / par->highest_f0);
    max_lag = round_half_away(rate / par->lowest_f0);
    lag_count = max_lag - min_lag + 1;
    frame_span = corr_window + max_lag + 1;
    peak_capacity = static_cast<short>(lag_count / 2 + 2);
    ln2 = static_cast<float>(std::log(2.0));
    converge_after = static_cast<int>(0.5 / interval);
    force_after = static_cast<int>(1.0 / interval);
    ring_size = static_cast<int>(1.5 / interval);
    lag_slope = par->lag_penalty / max_lag;
    f0_weight = par->f0_change_weight / interval;
    const int span = static_cast<int>(0.2 * rate);
    frames_per_buffer = frame_span >= frame_hop ? (span - frame_span) / frame_hop + 1
                                                : span / frame_hop;
    const int w = static_cast<int>(0.03 * rate);
    const int s = static_cast<int>(0.02 * rate);
    const int reach = w + (s - w) / 2;
    frame_pad = (1 + static_cast<int>(0.005 * rate)) / 2 + (frame_span > reach ? frame_span : reach);
    buffer_length = frame_hop * frames_per_buffer + frame_pad;
    buffer_advance = frame_hop * frames_per_buffer;
    decimation = static_cast<int>(rate * 0.0005);
    *buffer_len = buffer_length;
    *advance = buffer_advance;

    anchor = alloc_frame(lag_count, max_cands);
    dp_frame* last = anchor;
    for (int k = 1; k < ring_size; k++) {
        dp_frame* f = alloc_frame(lag_count, max_cands);
        last->next = f;
        f->prev = last;
        last = f;
    }
    last->next = anchor;
    anchor->prev = last;
    head = tail = report_start = anchor;
    extensions = 0;

    if (!pathcands)
        pathcands = alloc_array<int>(max_cands, "can't allocate pathcands");
    out_capacity = ring_size;
    rms_speech = alloc_array<float>(out_capacity, "rms_speech malloc failed");
    f0p = alloc_array<float>(out_capacity, "f0p malloc failed");
    vuvp = alloc_array<float>(out_capacity, "vuvp malloc failed");
    acpkp = alloc_array<float>(out_capacity, "acpkp malloc failed");
    peaks = alloc_array<float>(peak_capacity, "peaks malloc failed");
    locs = alloc_array<int>(peak_capacity, "locs malloc failed");

    alloc_window_stats(static_cast<int>(0.02 * rate) / frame_hop);

    pending = 0;
    first_buffer = 1;
    return 0;
}

int dp_f0(const float* buffer, int valid, int advance, double rate, const pitch_params* par,
          float** f0p_out, float** vuvp_out, float** rms_out, float** acpkp_out, int* count,
          int last) {
    const int frames = count_frames(valid, frame_pad, frame_hop);
    decimation = static_cast<int>(rate * 0.0005);
    const float* decimated = buffer;
    if (decimation > 1) {
        int wanted = ((frames - 1) * frame_hop + frame_span) / decimation;
        decimated = downsample(buffer, valid, advance, rate, &wanted, decimation, first_buffer, last);
        if (!decimated)
            return 1;
    }
    const stationarity_set* st = get_stationarity(buffer, rate, valid, frames, frame_hop, first_buffer);

    if (!first_buffer && frames > 0)
        head = head->next;

    for (int i = 0; i < frames; i++) {
        if (head == tail->prev) {
            if (extensions >= kMaxRingExtensions)
                return 1;
            dp_frame* p = head;
            for (int k = 0; k < ring_size; k++) {
                dp_frame* f = alloc_frame(lag_count, max_cands);
                p->next = f;
                f->prev = p;
                p = f;
            }
            p->next = tail;
            tail->prev = p;
            extensions++;
        }
        head->rms = st->rms[i];

        float engref, maxval;
        int maxloc, ncand;
        find_frame_candidates(buffer, decimated, i, frame_hop, corr_window, decimation, min_lag,
                              lag_count, &engref, &maxloc, &maxval, head->cp, peaks, locs, &ncand,
                              par);
        frame_dp* dp = head->dp;
        for (int j = 0; j < ncand; j++) {
            dp->pvals[j] = peaks[j];
            dp->locs[j] = static_cast<short>(locs[j]);
            dp->mpvals[j] = static_cast<float>(1.0 - peaks[j] * (1.0 - locs[j] * lag_slope));
        }
        dp->locs[ncand] = -1;
        dp->pvals[ncand] = maxval;
        dp->mpvals[ncand] = unvoiced_bias + maxval;
        dp->cand_count = static_cast<short>(ncand + 1);

        link_hypotheses(st, i);

        if (i < frames - 1)
            head = head->next;
    }

    *count = 0;
    pending += frames;
    if ((pending >= converge_after || last) && pending > 0) {
        frame_dp* hd = head->dp;
        int best = 0;
        for (int k = 1; k < hd->cand_count; k++)
            if (hd->dpvals[k] < hd->dpvals[best])
                best = k;
        for (int k = 0; k < hd->cand_count; k++)
            pathcands[k] = hd->prept[k];

        dp_frame* start = nullptr;
        if (last) {
            start = head;
        } else {
            dp_frame* f = head;
            for (;;) {
                f = f->prev;
                bool merged = true;
                for (int k = 1; k < hd->cand_count && merged; k++)
                    merged = pathcands[k] == pathcands[0];
                if (hd->cand_count <= 1 || merged) {
                    start = f;
                    best = pathcands[0];
                    break;
                }
                for (int k = 0; k < hd->cand_count; k++)
                    pathcands[k] = f->dp->prept[pathcands[k]];
                if (f == tail) {
                    if (pending >= force_after)
                        start = head;
                    break;
                }
            }
        }

        if (start) {
            report_start = start;
            int m = 0;
            for (dp_frame* f = start;; f = f->prev) {
                if (m == out_capacity) {
                    out_capacity *= 2;
                    enlarge(rms_speech, out_capacity, "rms_speech realloc failed in dp_f0()");
                    enlarge(f0p, out_capacity, "f0p realloc failed in dp_f0()");
                    enlarge(vuvp, out_capacity, "vuvp realloc failed in dp_f0()");
                    enlarge(acpkp, out_capacity, "acpkp realloc failed in dp_f0()");
                }
                const frame_dp* d = f->dp;
                rms_speech[m] = f->rms;
                acpkp[m] = d->pvals[best];
                const int lag = d->locs[best];
                vuvp[m] = 1.0f;
                best = d->prept[best];
                if (lag <= 0) {
                    f0p[m] = 0.0f;
                    vuvp[m] = 0.0f;
                } else {
                    f0p[m] = frame_f0(f, lag, rate);
                }
                m++;
                if (f == tail)
                    break;
            }
            *count = m;
            tail = start->next;
            pending -= m;
        }
    }

    *f0p_out = f0p;
    *vuvp_out = vuvp;
    *rms_out = rms_speech;
    *acpkp_out = acpkp;
    first_buffer = 0;
    return 0;
}

void release_dp_state() {
    std::free(pathcands);
    pathcands = nullptr;
    free_window_stats();
    std::free(f0p);
    std::free(vuvp);
    std::free(rms_speech);
    std::free(acpkp);
    f0p = vuvp = rms_speech = acpkp = nullptr;
    out_capacity = 0;
    std::free(peaks);
    peaks = nullptr;
    std::free(locs);
    locs = nullptr;
    first_buffer = 1;

    // Walk backwards from the anchor, unlinking each frame before freeing it.
    dp_frame* f = anchor;
    while (f) {
        dp_frame* p = f->prev;
        if (p == f || !p) {
            p = nullptr;
        } else {
            p->next = f->next;
            f->next->prev = p;
        }
        free_frame(f);
        f = p;
    }
    anchor = head = tail = report_start = nullptr;
    extensions = 0;
    pending = 0;

    release_stationarity_state();
}

dp_quantities dp_tracker_quantities() {
    dp_quantities q;
    q.frame_hop = frame_hop;
    q.corr_window = corr_window;
    q.min_lag = min_lag;
    q.max_lag = max_lag;
    q.lag_count = lag_count;
    q.frame_span = frame_span;
    q.peak_capacity = peak_capacity;
    q.converge_after = converge_after;
    q.force_after = force_after;
    q.ring_size = ring_size;
    q.frames_per_buffer = frames_per_buffer;
    q.frame_pad = frame_pad;
    q.buffer_len = buffer_length;
    q.advance = buffer_advance;
    q.decimation = decimation;
    q.interval = interval;
    q.ln2 = ln2;
    q.lag_slope = lag_slope;
    q.f0_change_weight = f0_weight;
    return q;
}

float dp_voiced_cost(int lag_to, int lag_from) { return voiced_cost(lag_to, lag_from); }
float dp_onset_cost(float stat, float ratio) { return onset_cost(stat, ratio); }
float dp_offset_cost(float stat, float ratio) { return offset_cost(stat, ratio); }
