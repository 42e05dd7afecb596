#include "pitch/track_f0.h"

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pitch/decimate.h"
#include "pitch/dp_f0.h"
#include "pitch/kernels.h"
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

// The buffers of an analysis: buffer k holds samples from k x advance on,
// `length` of them but at the end; the last is the first that reaches the
// end of the input.
struct buffer_plan {
  int length = 0, advance = 0, count = 0, n = 0;
  int offset(int k) const { return k * advance; }
  int valid(int k) const { return n - offset(k) < length ? n - offset(k) : length; }
  int last(int k) const { return k == count - 1; }
};

buffer_plan plan_buffers(int n, int buffer_len, int advance) {
  buffer_plan p;
  p.n = n;
  p.length = buffer_len > n ? n : buffer_len;
  p.advance = advance;
  p.count = 1;
  while (n - p.offset(p.count - 1) > p.length) p.count++;
  return p;
}

void write_done(const driver_state& d) {
  std::FILE* done = d.done_to_stdout ? stdout : d.done_stream;
  if (done) std::fputs("done\n", done);
}

// Appends a buffer's report (newest frame first) to the store in time order.
void store_report(driver_state& d, const float* f0p, int count) {
  for (int i = count - 1; i >= 0; i--) store_append(d, f0p[i]);
}

// Buffers below this count are analysed on one thread: a second one would
// cost more to start than it saves.
constexpr int kMinSplitBuffers = 8;
// The dynamic programming's share of a buffer's work, for the split (from
// records it is 0.65 ms of a 10 s track's 7.5 ms, and a thread that is
// ahead can take work over, one that is behind cannot shed the dynamic
// programming).
constexpr double kDpShare = 0.1;
// Records of up to this many frames are kept from one track to the next
// (1.7 MB; a 10 s input at 44 kHz has 2,746).
constexpr int kKeptFrames = 4096;
// Either thread takes over half of what the other has not started from
// this many buffers on (each take costs a warm-up of about half a buffer).
constexpr int kMinTake = 4;

// Where the helper's part starts: the caller analyses buffers [0, m) and
// then runs the dynamic programming of the rest; the helper warms up on
// buffer m - 1 and computes the front end of [m, count). Both parts then
// take about as long, when both threads run as fast.
int split_point(const driver_state& d, int count) {
  if (d.split > 0) return d.split < count ? d.split : 0;
  if (d.threads < 2 || count < kMinSplitBuffers) return 0;
  const int m = static_cast<int>(count * (1.0 - kDpShare) / 2.0 + 0.5);
  return m >= 1 && m < count ? m : 0;
}

// The front end of buffers [from, to) of the plan on state ps into out
// (buffer k's frames from k x frames_per_buffer on), after a warm-up on
// buffer from - 1; each buffer done is reported to done(k, ok), which tells
// whether to go on.
template <typename Done>
void front_ends(pitch_state* ps, const pitch_params* params, const buffer_plan& plan, int from, int to,
                front_frames* out, float* buffer, Done done) {
  const int per = ps->dp.frames_per_buffer;
  int valid = read_sample_block(ps, buffer, plan.offset(from - 1), plan.length);
  bool ok = warm_front_end(ps, buffer, valid, plan.advance, kSampleRate) == 0;
  for (int k = from; k < to; k++) {
    if (ok) {
      valid = read_sample_block(ps, buffer, plan.offset(k), plan.length);
      ok = front_end(ps, buffer, valid, plan.advance, kSampleRate, params, 0, plan.last(k), out, k * per) >= 0;
    }
    if (!done(k, ok)) break;
  }
}

// What the two threads of an analysis share, under the lock. The caller
// analyses its buffers [0, direct_end) in turn, starting each only while
// it is below direct_end; the helper computes the front end of its run
// [next, end) one buffer at a time, taking each only while it is below
// end. A thread that has run out takes over the end of what the other has
// not started: the helper, half of the caller's buffers left (its run
// then); the caller, once it runs the dynamic programming of buffers from
// records, half of the helper's run (or all of a little of it when the
// helper is not at work on the buffer it needs).
struct handoff {
  std::mutex lock;
  std::condition_variable changed;
  int direct_next = 0, direct_end = 0;
  int next = 0, end = 0;
  std::vector<char> ready;  // buffer k has its front end in ahead
  bool failed = false;      // a front end failed
  bool helper_done = false;
  int taken = 0;         // parts the caller took over
  int helper_taken = 0;  // parts the helper took over
  int start = 0;         // (tests) see driver_state::helper_start
};

// The helper's part, on its own state.
void helper_part(pitch_state* hs, const pitch_params* params, const buffer_plan& plan, front_frames* out, handoff* h) {
  std::vector<float> buffer(plan.length);
  prepare_front_end(hs, kSampleRate, params);
  std::unique_lock<std::mutex> g(h->lock);
  if (h->start == 2) h->changed.wait(g, [&] { return h->taken > 0; });
  while (!h->failed) {
    int from;
    if (h->next < h->end) {
      from = h->next;
    } else if (h->direct_end - h->direct_next >= kMinTake) {
      from = h->direct_end - (h->direct_end - h->direct_next) / 2;
      h->end = h->direct_end;
      h->direct_end = from;
      h->helper_taken++;
      h->changed.notify_all();
    } else {
      break;
    }
    h->next = from + 1;
    g.unlock();
    front_ends(hs, params, plan, from, plan.count, out, buffer.data(), [&](int k, bool ok) {
      bool more;
      {
        std::lock_guard<std::mutex> g2(h->lock);
        if (ok)
          h->ready[k] = 1;
        else
          h->failed = true;
        more = ok && !h->failed && k + 1 < h->end;
        if (more) h->next = k + 2;
      }
      h->changed.notify_all();
      return more;
    });
    g.lock();
  }
  h->helper_done = true;
  g.unlock();
  h->changed.notify_all();
  release_frame_scratch(hs);
  release_decimator_scratch(hs);
  release_dp_state(hs);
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
  const buffer_plan plan = plan_buffers(d.input_n, buffer_len, advance);
  float* buffer = static_cast<float*>(std::calloc(buffer_len, sizeof(float)));
  if (!buffer) sps_assert_fail("can't allocate the analysis buffer");
  float *f0p, *vuvp, *rms, *acpk;
  int count = 0;
  const int per = ps->dp.frames_per_buffer;

  // With a helper, the front end of the buffers from m on (and of any the
  // helper takes over) is computed apart.
  int m = split_point(d, plan.count);
  handoff h;
  std::thread helper;
  if (m > 0) {
    if (!d.helper) d.helper = new pitch_state;
    if (!d.ahead) d.ahead = new front_frames;
    set_f0_input(d.helper, d.input, d.input_n);
    reserve_front_frames(d.ahead, plan.count * per, params->max_candidates);
    h.direct_end = m;
    h.next = m;
    h.end = plan.count;
    h.ready.assign(plan.count, 0);
    h.start = d.helper_start;
    try {
      if (d.helper_start != 1) helper = std::thread(helper_part, d.helper, params, std::cref(plan), d.ahead, &h);
    } catch (const std::system_error&) {
      m = 0;  // no thread to be had: all on this one
    }
  }
  auto fail = [&] {
    if (helper.joinable()) {
      {
        std::lock_guard<std::mutex> g(h.lock);
        h.failed = true;  // the helper stops after its buffer
        h.taken++;
      }
      h.changed.notify_all();
      helper.join();
    }
    std::exit(1);
  };

  int k = 0;
  if (m > 0 && helper.joinable() && d.helper_start == 3) {
    std::unique_lock<std::mutex> g(h.lock);
    h.changed.wait(g, [&] { return h.helper_taken > 0 || h.helper_done; });
  }
  for (; k < plan.count; k++) {
    if (m > 0) {
      std::lock_guard<std::mutex> g(h.lock);
      if (k >= h.direct_end) break;
      h.direct_next = k + 1;
    }
    const int valid = read_sample_block(ps, buffer, plan.offset(k), plan.length);
    d.consumed = plan.offset(k);
    if (plan.last(k)) write_done(d);
    if (dp_f0(ps, buffer, valid, advance, kSampleRate, params, &f0p, &vuvp, &rms, &acpk, &count, plan.last(k)) != 0)
      fail();
    store_report(d, f0p, count);
  }
  for (; k < plan.count; k++) {
    if (plan.last(k)) write_done(d);
    {
      std::unique_lock<std::mutex> g(h.lock);
      while (!h.ready[k]) {
        if (h.failed) {
          g.unlock();
          fail();
        }
        // Rather than wait, take over the end of the helper's run, on this
        // thread's state: its own history is no longer needed.
        const int left = h.end - h.next;
        if (left >= kMinTake || (left > 0 && h.next == k)) {
          const int to = h.end;
          const int take = left >= kMinTake ? h.end - left / 2 : h.next;
          h.end = take;
          g.unlock();
          bool ok = true;
          front_ends(ps, params, plan, take, to, d.ahead, buffer, [&](int, bool done) { return ok = done; });
          g.lock();
          if (!ok) h.failed = true;
          for (int j = take; ok && j < to; j++) h.ready[j] = 1;
          h.taken++;
          h.changed.notify_all();
          continue;
        }
        h.changed.wait(g);
      }
    }
    const int frames = count_frames(plan.valid(k), ps->dp.frame_pad, ps->dp.frame_hop);
    if (dp_f0_from(ps, *d.ahead, k * per, frames, kSampleRate, &f0p, &vuvp, &rms, &acpk, &count, plan.last(k)) != 0)
      fail();
    store_report(d, f0p, count);
  }
  if (helper.joinable()) helper.join();
  std::free(buffer);
  // The records of a long input are not kept for the next (12,000 frames
  // of a 43 s recording at 44 kHz take 5 MB).
  if (d.ahead && d.ahead->capacity > kKeptFrames) {
    delete d.ahead;
    d.ahead = nullptr;
  }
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
  pitch_kernels::widen_samples(d.input + offset, count, buffer);
  // The samples a next block of the same length would add, on their way to
  // the cache while this one is analysed.
  const int end = offset + count + wanted < d.input_n ? offset + count + wanted : d.input_n;
  for (int i = offset + count; i < end; i += 32) __builtin_prefetch(d.input + i);
  return count;
}

void release_f0_tracker(pitch_state* ps, bool keep_weights) {
  release_frame_scratch(ps, keep_weights);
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

void set_f0_split(pitch_state* ps, int first_helper_buffer, int helper_start) {
  ps->drv.split = first_helper_buffer;
  ps->drv.helper_start = helper_start;
}

pitch_state::~pitch_state() {
  release_f0_tracker(this);
  delete drv.helper;
  delete drv.ahead;
}

f0_tracker::f0_tracker() : state_(new pitch_state) {}

f0_tracker::~f0_tracker() = default;

void f0_tracker::set_done_stream(std::FILE* stream) {
  state_->drv.done_to_stdout = false;
  state_->drv.done_stream = stream;
}

void f0_tracker::set_threads(int threads) { state_->drv.threads = threads > 1 ? 2 : 1; }

int f0_tracker::threads() const { return state_->drv.threads; }

std::FILE* f0_tracker::done_stream() const { return state_->drv.done_to_stdout ? stdout : state_->drv.done_stream; }

int f0_tracker::track(const short* samples, int n, float* out) {
  pitch_state* ps = state_.get();
  set_f0_input(ps, samples, n);
  init_pitch_params(ps, 50, 550, 0.01f, 0.0075f);
  int written = 0;
  for (float v = next_f0_value(ps); v >= 0.0f; v = next_f0_value(ps)) out[written++] = v;
  // The windows' weights (most of a short track's set-up) stay for the next.
  release_f0_tracker(ps, true);
  return written;
}

int track_f0(const short* samples, int n, float* out) {
  f0_tracker tracker;
  return tracker.track(samples, n, out);
}
