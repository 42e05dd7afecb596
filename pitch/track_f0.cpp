#include "pitch/track_f0.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pitch/decimate.h"
#include "pitch/dp_f0.h"
#include "pitch/pitch_state.h"
#include "pitch/sigproc.h"
#include "pitch/track_f0_testing.h"

namespace {

constexpr double kSampleRate = 16000.0;

void store_append(driver_state& d, float v) {
  if (d.store_count == d.store_capacity) {
    int capacity = d.store_capacity * 2;
    float* grown;
    if (d.f0_store == d.store_fixed) {
      grown = static_cast<float*>(std::malloc(sizeof(float) * capacity));
      if (grown) std::memcpy(grown, d.store_fixed, sizeof(d.store_fixed));
    } else {
      grown = static_cast<float*>(std::realloc(d.f0_store, sizeof(float) * capacity));
    }
    if (!grown) sps_assert_fail("f0_store realloc failed");
    d.f0_store = grown;
    d.store_capacity = capacity;
  }
  d.f0_store[d.store_count++] = v;
}

void run_analysis(pitch_state* ps) {
  driver_state& d = ps->drv;
  d.store_pos = d.store_count = d.consumed = 0;
  d.first_call = 0;
  const pitch_params* params = d.params;
  if ((2 * params->frame_interval + params->corr_window_dur) * kSampleRate > d.input_n)
    return;  // below the tracker's minimum length

  int buffer_len, advance;
  if (prepare_dp_tracker(ps, kSampleRate, params, &buffer_len, &advance) != 0) std::exit(1);
  float* buffer = static_cast<float*>(std::calloc(buffer_len, sizeof(float)));
  if (!buffer) sps_assert_fail("can't allocate the analysis buffer");
  if (buffer_len > d.input_n) buffer_len = d.input_n;
  int remaining = d.input_n;
  int valid = read_sample_block(ps, buffer, 0, buffer_len);
  for (;;) {
    const int last = valid < buffer_len || remaining == buffer_len;
    std::FILE* done = d.done_to_stdout ? stdout : d.done_stream;
    if (last && done) std::fputs("done\n", done);
    float *f0p, *vuvp, *rms, *acpk;
    int count = 0;
    if (dp_f0(ps, buffer, valid, advance, kSampleRate, params, &f0p, &vuvp, &rms, &acpk, &count, last) != 0)
      std::exit(1);
    for (int i = count - 1; i >= 0; i--) store_append(d, f0p[i]);
    if (last) break;
    d.consumed += advance;
    remaining -= advance;
    valid = read_sample_block(ps, buffer, d.consumed, buffer_len);
    if (valid > remaining) valid = remaining;
  }
  std::free(buffer);
}

}  // namespace

void sps_assert_fail(const char* msg) {
  std::fprintf(stderr, "SPS assertion failed: %s\n", msg);
  std::exit(1);
}

void set_f0_input(pitch_state* ps, const short* samples, int n) {
  ps->drv.input = samples;
  ps->drv.input_n = samples ? n : 0;
}

void init_pitch_params(pitch_state* ps, int lowest_f0, int highest_f0, float frame_interval, float window_dur) {
  driver_state& d = ps->drv;
  std::free(d.params);
  d.params = static_cast<pitch_params*>(std::malloc(sizeof(pitch_params)));
  if (!d.params) sps_assert_fail("can't allocate pitch_params");
  pitch_params* params = d.params;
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
  d.first_call = 1;
}

float next_f0_value(pitch_state* ps) {
  driver_state& d = ps->drv;
  if (!d.params) return -1.0f;
  if (d.first_call) run_analysis(ps);
  if (d.store_pos >= d.store_count) return -1.0f;
  float v = d.f0_store[d.store_pos++];
  if (!(v >= d.params->lowest_f0))  // below the floor, or not a number
    return 0.0f;
  return v;
}

int read_sample_block(const pitch_state* ps, float* buffer, int offset, int wanted) {
  const driver_state& d = ps->drv;
  int count = d.input_n - offset;
  if (count > wanted) count = wanted;
  if (count <= 0 || !d.input) return count;
  const short* src = d.input + offset;
  for (int i = 0; i < count; i++) buffer[i] = src[i];
  return count;
}

void release_f0_tracker(pitch_state* ps) {
  release_frame_scratch(ps);
  release_decimator_scratch(ps);
  release_dp_state(ps);
  driver_state& d = ps->drv;
  std::free(d.params);
  d.params = nullptr;
  d.first_call = 1;
  d.input = nullptr;
  d.input_n = 0;
  if (d.f0_store != d.store_fixed) {
    std::free(d.f0_store);
    d.f0_store = d.store_fixed;
    d.store_capacity = F0_STORE_CAPACITY;
    d.store_count = d.store_pos = 0;
  }
}

pitch_state::~pitch_state() { release_f0_tracker(this); }

f0_tracker::f0_tracker() : state_(new pitch_state) {}

f0_tracker::~f0_tracker() = default;

void f0_tracker::set_done_stream(std::FILE* stream) {
  state_->drv.done_to_stdout = false;
  state_->drv.done_stream = stream;
}

std::FILE* f0_tracker::done_stream() const { return state_->drv.done_to_stdout ? stdout : state_->drv.done_stream; }

int f0_tracker::track(const short* samples, int n, float* out) {
  pitch_state* ps = state_.get();
  set_f0_input(ps, samples, n);
  init_pitch_params(ps, 50, 550, 0.01f, 0.0075f);
  int written = 0;
  for (float v = next_f0_value(ps); v >= 0.0f; v = next_f0_value(ps)) out[written++] = v;
  release_f0_tracker(ps);
  return written;
}

int track_f0(const short* samples, int n, float* out) {
  f0_tracker tracker;
  return tracker.track(samples, n, out);
}
