/*
 * Loads a sound file as mono 16-bit samples at the tracker's rate. ReadSpeech checks the header,
 * then reads block by block, averages the channels and feeds a Resampler, whose output collects in
 * one float buffer. After the last block a flush brings out what the resampler still holds, and
 * only then does ToTrackerSamples scale the whole by its peak. ResampleToTrackRate uses the same
 * Resampler on samples already in memory, without the scaling.
 */
#include "melody/speech.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace melody {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SoxrDeleter {
  void operator()(soxr* s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

constexpr int kBlockFrames = 4096;

// A streaming resampler to kTrackRate; single-threaded so results repeat.
class Resampler {
 public:
  // At kTrackRate no soxr object is made and Feed copies its input through. A failed setup at
  // another rate leaves soxr_ null, which ok() reports, so ok() must be checked before Feed.
  explicit Resampler(int rate) : rate_(rate) {
    if (rate == kTrackRate) return;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_.reset(soxr_create(rate, kTrackRate, 1, &err, &io, &quality, &runtime));
    if (err) soxr_.reset();
  }
  bool ok() const { return rate_ == kTrackRate || soxr_ != nullptr; }

  // Feeds n samples (null and 0 flush the rest) and appends the output.
  void Feed(const float* in, std::size_t n, std::vector<float>& out) {
    if (rate_ == kTrackRate) {
      out.insert(out.end(), in, in + n);
      return;
    }
    for (;;) {
      // Expected output of the block plus slack: 4096 frames at 48,000 Hz give 1365 + 64. Input
      // not consumed in one call goes in on the next turn of the loop.
      const std::size_t room = n * kTrackRate / rate_ + 64;
      if (out.capacity() < out.size() + room)  // grow geometrically: no copy per block
        out.reserve(std::max(out.size() + room, 2 * out.capacity()));
      const std::size_t at = out.size();
      out.resize(at + room);
      std::size_t used = 0, made = 0;
      soxr_process(soxr_.get(), in, n, &used, out.data() + at, room, &made);
      out.resize(at + made);
      // With input, the loop ends once all of it is consumed; in a flush, once a call yields
      // nothing.
      if (in) {
        in += used;
        n -= used;
        if (n == 0) return;
      } else if (made == 0) {
        return;
      }
    }
  }

 private:
  int rate_;
  SoxrPtr soxr_;
};

std::vector<short> ToTrackerSamples(const std::vector<float>& x) {
  // A peak of 0.25 gives a gain near 117,961 and lands at 29,490. At a peak of 1e-4 or less the
  // gain is 32,767, so the output stays within 3 steps of zero.
  float peak = 0;
  for (float v : x) peak = std::fmax(peak, std::fabs(v));
  // Quiet recordings get the tracker's full resolution; digital silence stays silent.
  const float gain = peak > 1e-4f ? 0.9f * 32767.0f / peak : 32767.0f;
  std::vector<short> out(x.size());
  for (std::size_t i = 0; i < x.size(); i++) {
    const float v = std::nearbyint(x[i] * gain);
    out[i] = static_cast<short>(std::fmax(-32768.0f, std::fmin(32767.0f, v)));
  }
  return out;
}

}  // namespace

std::vector<float> ResampleToTrackRate(const std::vector<float>& in, int rate) {
  std::vector<float> out;
  Resampler r(rate);
  if (!r.ok()) return out;
  r.Feed(in.data(), in.size(), out);
  r.Feed(nullptr, 0, out);
  return out;
}

bool ReadSpeech(const std::string& path, Speech& out, std::string& error) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) {
    error = std::string("cannot read it as a sound file: ") + sf_strerror(nullptr);
    return false;
  }
  if (info.samplerate < kMinRate || info.samplerate > kMaxRate) {
    error = "its rate of " + std::to_string(info.samplerate) + " Hz is outside " + std::to_string(kMinRate) + " to " +
            std::to_string(kMaxRate) + " Hz";
    return false;
  }
  if (info.channels < 1 || info.channels > 64) {
    error = "it has " + std::to_string(info.channels) + " channels";
    return false;
  }
  const sf_count_t maxFrames = static_cast<sf_count_t>(kMaxSeconds * info.samplerate);
  char limit[96];
  std::snprintf(limit, sizeof limit, "it is longer than the %.0f s the melody match compares", kMaxSeconds);
  if (info.frames > maxFrames) {
    char what[160];
    std::snprintf(what, sizeof what, "%s (%.0f s)", limit, static_cast<double>(info.frames) / info.samplerate);
    error = what;
    return false;
  }

  Resampler resampler(info.samplerate);
  if (!resampler.ok()) {
    error = "the resampler cannot be set up for " + std::to_string(info.samplerate) + " Hz";
    return false;
  }
  const int channels = info.channels;
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames) * channels);
  std::vector<float> mono(kBlockFrames);
  std::vector<float> resampled;
  sf_count_t total = 0;
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    // A read of 0 can mean the end or an error, so sf_error decides after the loop.
    if (got <= 0) break;
    total += got;
    if (total > maxFrames) {  // a header that understates the data
      error = limit;
      return false;
    }
    for (sf_count_t i = 0; i < got; i++) {
      float sum = 0;
      for (int c = 0; c < channels; c++) sum += block[static_cast<std::size_t>(i) * channels + c];
      // An average, not a sum: 0.5 and 0.3 give 0.4, so the mix stays within the range of its
      // channels.
      mono[i] = sum / channels;
    }
    resampler.Feed(mono.data(), static_cast<std::size_t>(got), resampled);
  }
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    error = std::string("cannot read its data: ") + sf_strerror(file.get());
    return false;
  }
  resampler.Feed(nullptr, 0, resampled);

  // The result is written only from here on, so a failed read leaves it unchanged. Its duration
  // comes from the frames counted, not from the header.
  out.samples = ToTrackerSamples(resampled);
  out.source_rate = info.samplerate;
  out.channels = channels;
  out.seconds = static_cast<double>(total) / info.samplerate;
  return true;
}

}  // namespace melody
