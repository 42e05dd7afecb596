#include "pitch/stationarity.h"

#include <cstdlib>
#include <cstring>

#include "pitch/pitch_params.h"
#include "pitch/sigproc.h"

namespace {

stationarity_set* stat_set = nullptr;
float* mem = nullptr;  // samples before and at the start of the buffer
window_stats* windstat = nullptr;
int windstat_count = 0;

void free_set() {
    if (stat_set) {
        std::free(stat_set->stat);
        std::free(stat_set->rms);
        std::free(stat_set->ratio);
        std::free(stat_set);
        stat_set = nullptr;
    }
    std::free(mem);
    mem = nullptr;
}

float* alloc_floats(int n, const char* msg) {
    float* p = static_cast<float*>(std::calloc(n > 0 ? n : 1, sizeof(float)));
    if (!p)
        sps_assert_fail(msg);
    return p;
}

void set_fixed(stationarity_set* s, int j) {
    s->rms[j] = 0.0f;
    s->stat[j] = 0.002f;
    s->ratio[j] = 1.0f;
}

}  // namespace

void alloc_window_stats(int count) {
    free_window_stats();
    if (count <= 0)
        return;
    windstat = static_cast<window_stats*>(std::calloc(count, sizeof(window_stats)));
    if (!windstat)
        sps_assert_fail("windstat malloc failed");
    windstat_count = count;
}

void free_window_stats() {
    std::free(windstat);
    windstat = nullptr;
    windstat_count = 0;
}

int window_stats_count() { return windstat_count; }

void push_window_stats(const float* r, int order, double residual, double rms) {
    if (windstat_count <= 0)
        return;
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

void oldest_window_stats(float* r, int order, float* residual, float* rms) {
    if (windstat_count <= 0) {
        for (int i = 0; i <= order; i++)
            r[i] = 0.0f;
        *residual = 0.0f;
        *rms = 0.0f;
        return;
    }
    std::memcpy(r, windstat[0].r, sizeof(float) * (order + 1));
    *residual = windstat[0].residual;
    *rms = windstat[0].rms;
}

float frame_similarity(int order, int wlen, const float* w, float* rms, float* ratio,
                       int initial) {
    float a[WINDOW_STATS_LAGS], r[WINDOW_STATS_LAGS], e = 0.0f;
    lpc(order, 30.0, wlen - 1, w, a, r, nullptr, &e, nullptr, 0.4, WINDOW_HANNING);
    float energy = wind_energy(w, wlen, WINDOW_HANNING);
    float d, rat;
    if (initial) {
        d = 10.0f;
        rat = 1.0f;
    } else {
        float r_old[WINDOW_STATS_LAGS], e_old, energy_old;
        oldest_window_stats(r_old, order, &e_old, &energy_old);
        float b[WINDOW_STATS_LAGS], c;
        coef_autocorrelation(a + 1, b, &c, order);
        d = static_cast<float>(itakura_distance(order, b, &c, r_old + 1, &e_old) - 0.8);
        if (energy_old > 0.0f)
            rat = static_cast<float>((energy + 0.001) / energy_old);
        else
            rat = energy > 0.0f ? 2.0f : 1.0f;
    }
    *rms = energy;
    *ratio = rat;
    push_window_stats(r, order, e, energy);
    return static_cast<float>(0.2 / d);
}

stationarity_set* get_stationarity(const float* buffer, double rate, int valid, int frames,
                                   int frame_hop, int first) {
    const int spacing = static_cast<int>(0.02 * rate);
    const int wlen = static_cast<int>(0.03 * rate);
    const int offset = (spacing - wlen) / 2;
    const int memlen = spacing + static_cast<int>(0.03 * rate);
    const int back = spacing - offset;  // history samples before the buffer
    int order = static_cast<int>(rate * 0.001 + 2.0);
    if (order > WINDOW_STATS_LAGS - 1)
        order = WINDOW_STATS_LAGS - 1;

    if (!stat_set || stat_set->nframes < frames || first) {
        free_set();
        stat_set = static_cast<stationarity_set*>(std::malloc(sizeof(stationarity_set)));
        if (!stat_set)
            sps_assert_fail("stat malloc failed in get_stationarity");
        stat_set->stat = alloc_floats(frames, "stat->stat malloc failed in get_stationarity");
        stat_set->rms = alloc_floats(frames, "stat->rms malloc failed in get_stationarity");
        stat_set->ratio = alloc_floats(frames, "stat->ratio malloc failed in get_stationarity");
        mem = alloc_floats(memlen, "mem malloc failed in get_stationarity()");
        stat_set->nframes = frames;
    }
    if (frames == 0)
        return stat_set;

    std::memcpy(mem + back, buffer, sizeof(float) * (memlen - back));
    stationarity_set* s = stat_set;
    for (int j = 0; j < frames; j++) {
        const int cur = j * frame_hop + offset;
        const int prev = cur - spacing;
        const bool fits = cur + wlen <= valid;
        if (prev >= 0 && cur >= 0 && fits) {
            s->stat[j] = frame_similarity(order, wlen, buffer + cur, &s->rms[j], &s->ratio[j], 0);
        } else if (first) {
            if (prev < 0 && cur >= 0 && fits)
                s->stat[j] =
                    frame_similarity(order, wlen, buffer + cur, &s->rms[j], &s->ratio[j], 1);
            else
                set_fixed(s, j);
        } else if (prev < 0 && fits) {
            // The window reaches back into the previous buffer: take it from the history.
            s->stat[j] =
                frame_similarity(order, wlen, mem + spacing, &s->rms[j], &s->ratio[j], 0);
            if (prev + frame_hop < 0) {
                std::memmove(mem, mem + frame_hop, sizeof(float) * (memlen - frame_hop));
                std::memcpy(mem + memlen - frame_hop, buffer + cur + wlen,
                            sizeof(float) * frame_hop);
            }
        } else {
            set_fixed(s, j);
        }
    }
    // The samples before the start of the next buffer.
    for (int k = 0; k < back; k++) {
        int i = frames * frame_hop - 1 - k;
        if (i < 0)
            break;
        mem[back - 1 - k] = buffer[i];
    }
    return stat_set;
}

void release_stationarity_state() { free_set(); }
