#include "pitch/track_f0.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pitch/decimate.h"
#include "pitch/dp_f0.h"
#include "pitch/sigproc.h"

namespace {

constexpr double kSampleRate = 16000.0;

pitch_params* params = nullptr;
const short* input = nullptr;
int input_n = 0;
int first_call = 1;
int consumed = 0;

// Contour store, in time order; grows beyond its initial capacity.
float store_fixed[F0_STORE_CAPACITY];
float* f0_store = store_fixed;
int store_capacity = F0_STORE_CAPACITY;
int store_count = 0;
int store_pos = 0;

void store_append(float v) {
    if (store_count == store_capacity) {
        int capacity = store_capacity * 2;
        float* grown;
        if (f0_store == store_fixed) {
            grown = static_cast<float*>(std::malloc(sizeof(float) * capacity));
            if (grown)
                std::memcpy(grown, store_fixed, sizeof(store_fixed));
        } else {
            grown = static_cast<float*>(std::realloc(f0_store, sizeof(float) * capacity));
        }
        if (!grown)
            sps_assert_fail("f0_store realloc failed");
        f0_store = grown;
        store_capacity = capacity;
    }
    f0_store[store_count++] = v;
}

void run_analysis() {
    store_pos = store_count = consumed = 0;
    first_call = 0;
    if ((2 * params->frame_interval + params->corr_window_dur) * kSampleRate > input_n)
        return;  // below the tracker's minimum length

    int buffer_len, advance;
    if (prepare_dp_tracker(kSampleRate, params, &buffer_len, &advance) != 0)
        std::exit(1);
    float* buffer = static_cast<float*>(std::calloc(buffer_len, sizeof(float)));
    if (!buffer)
        sps_assert_fail("can't allocate the analysis buffer");
    if (buffer_len > input_n)
        buffer_len = input_n;
    int remaining = input_n;
    int valid = read_sample_block(buffer, 0, buffer_len);
    for (;;) {
        const int last = valid < buffer_len || remaining == buffer_len;
        if (last)
            std::fputs("done\n", stdout);
        float *f0p, *vuvp, *rms, *acpk;
        int count = 0;
        if (dp_f0(buffer, valid, advance, kSampleRate, params, &f0p, &vuvp, &rms, &acpk, &count,
                  last) != 0)
            std::exit(1);
        for (int i = count - 1; i >= 0; i--)
            store_append(f0p[i]);
        if (last)
            break;
        consumed += advance;
        remaining -= advance;
        valid = read_sample_block(buffer, consumed, buffer_len);
        if (valid > remaining)
            valid = remaining;
    }
    std::free(buffer);
}

}  // namespace

void sps_assert_fail(const char* msg) {
    std::fprintf(stderr, "SPS assertion failed: %s\n", msg);
    std::exit(1);
}

void set_f0_input(const short* samples, int n) {
    input = samples;
    input_n = samples ? n : 0;
}

void init_pitch_params(int lowest_f0, int highest_f0, float frame_interval, float window_dur) {
    std::free(params);
    params = static_cast<pitch_params*>(std::malloc(sizeof(pitch_params)));
    if (!params)
        sps_assert_fail("can't allocate pitch_params");
    params->peak_threshold = 0.3f;
    params->lag_penalty = 0.3f;
    params->f0_change_weight = 0.02f;
    params->voicing_change_cost = 0.005f;
    params->energy_change_cost = 0.5f;
    params->spectral_change_cost = 0.5f;
    params->unvoiced_cost_bias = 0.0f;
    params->octave_jump_cost = 0.35f;
    params->lowest_f0 = static_cast<float>(lowest_f0);
    params->highest_f0 = static_cast<float>(highest_f0);
    params->frame_interval = frame_interval;
    params->corr_window_dur = window_dur;
    params->max_candidates = 20;
    first_call = 1;
}

float next_f0_value() {
    if (!params)
        return -1.0f;
    if (first_call)
        run_analysis();
    if (store_pos >= store_count)
        return -1.0f;
    float v = f0_store[store_pos++];
    if (!(v >= params->lowest_f0))  // below the floor, or not a number
        return 0.0f;
    return v;
}

int read_sample_block(float* buffer, int offset, int wanted) {
    int count = input_n - offset;
    if (count > wanted)
        count = wanted;
    if (count <= 0 || !input)
        return count;
    const short* src = input + offset;
    for (int i = 0; i < count; i++)
        buffer[i] = src[i];
    return count;
}

void release_f0_tracker() {
    release_frame_scratch();
    release_decimator_scratch();
    release_dp_state();
    std::free(params);
    params = nullptr;
    first_call = 1;
    input = nullptr;
    input_n = 0;
    if (f0_store != store_fixed) {
        std::free(f0_store);
        f0_store = store_fixed;
        store_capacity = F0_STORE_CAPACITY;
        store_count = store_pos = 0;
    }
}

int track_f0(const short* samples, int n, float* out) {
    set_f0_input(samples, n);
    init_pitch_params(50, 550, 0.01f, 0.0075f);
    int written = 0;
    for (float v = next_f0_value(); v >= 0.0f; v = next_f0_value())
        out[written++] = v;
    release_f0_tracker();
    return written;
}
