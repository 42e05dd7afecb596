/*
 * Follows a WAV file while it is still being written. Pass looks for the header until it is
 * complete, then on each call reads the whole sample frames added since the last one, keeps their
 * first channel in samples_, and works out the level and pitch of the new part. samples_ and
 * trackedUpTo_ carry the position from pass to pass, so one LiveTake serves one recording.
 */
#include "host/serve/serve_live.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "melody/contour.h"
#include "melody/speech.h"
#include "melody/track.h"

namespace {

std::uint32_t Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

LiveTake::LiveTake(std::string path) : path_(std::move(path)) {}

double LiveTake::Seconds() const { return rate_ > 0 ? static_cast<double>(samples_.size()) / rate_ : 0; }

bool LiveTake::ReadHeader() {
  std::ifstream in(path_, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return false;
  std::uint64_t pos = 12;
  bool format = false;
  for (int chunk = 0; chunk < 16; ++chunk) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8)) return false;
    const std::uint32_t size = Le32(ch + 4);
    pos += 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char f[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(f), 16)) return false;
      const int tag = f[0] | f[1] << 8;
      channels_ = f[2] | f[3] << 8;
      rate_ = static_cast<int>(Le32(f + 4));
      const int bits = f[14] | f[15] << 8;
      if (tag != 1 || bits != 16 || channels_ < 1 || rate_ < melody::kMinRate || rate_ > melody::kMaxRate) return false;
      format = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!format) return false;
      // The data chunk's own size is not used: the file is still growing, so Pass goes by the
      // file's length instead.
      dataOffset_ = pos;
      return true;
    }
    // A chunk of odd size is followed by a pad byte: size 5 moves pos on by 6.
    pos += size + (size & 1);
    in.seekg(static_cast<std::streamoff>(pos));
  }
  return false;
}

bool LiveTake::Pass(Update& out) {
  out = Update{};
  if (!header_ && !(header_ = ReadHeader())) return false;
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t frameBytes = 2u * static_cast<std::uint64_t>(channels_);
  const std::uint64_t have = samples_.size() * frameBytes;
  if (size <= dataOffset_ + have) return false;
  // Only whole frames are taken. In mono, with dataOffset_ 44, 1000 samples held and a file of
  // 2049 bytes, 5 bytes are new: 4 are read, and the odd one waits for the next pass.
  const std::uint64_t fresh = (size - dataOffset_ - have) / frameBytes * frameBytes;
  if (fresh == 0) return false;
  std::vector<unsigned char> bytes(fresh);
  in.seekg(static_cast<std::streamoff>(dataOffset_ + have));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(fresh))) return false;
  int peak = 0;
  for (std::uint64_t i = 0; i < fresh; i += frameBytes) {
    const short v = static_cast<short>(bytes[i] | bytes[i + 1] << 8);
    samples_.push_back(v);
    peak = std::max(peak, std::abs(static_cast<int>(v)));
  }
  out.seconds = Seconds();
  // The smallest nonzero peak, 1, gives about -90.3 dB, so -100 means that the new samples were
  // all zero.
  out.peakDb = peak > 0 ? std::max(-100.0, 20 * std::log10(peak / 32768.0)) : -100.0;

  // The pitch of the new frames, tracked with some context before them.
  const double from = std::max(0.0, trackedUpTo_ - kContextSeconds);
  // With trackedUpTo_ at 2.5 s and a rate of 16000, the window starts at 1.5 s, sample 24000.
  const std::size_t first = static_cast<std::size_t>(from * rate_);
  std::vector<float> window(samples_.begin() + static_cast<std::ptrdiff_t>(first), samples_.end());
  for (float& v : window) v /= 32768.0f;
  std::vector<float> resampled = melody::ResampleToTrackRate(window, rate_);
  std::vector<short> track(resampled.size());
  for (std::size_t i = 0; i < resampled.size(); ++i)
    track[i] = static_cast<short>(std::lround(std::clamp(resampled[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
  const std::vector<float> f0 = melody::TrackF0(track);
  const double start = static_cast<double>(first) / rate_;
  double last = trackedUpTo_;
  for (std::size_t k = 0; k < f0.size(); ++k) {
    const double t = start + melody::FrameTime(static_cast<int>(k));
    // Frames in the context were given by an earlier pass. Unvoiced frames are not reported but
    // still move last on, so they are not looked at again.
    if (t <= trackedUpTo_) continue;
    last = t;
    if (f0[k] > 0) out.pitch.push_back({std::round(t * 1000) / 1000, std::round(f0[k] * 10) / 10});
  }
  trackedUpTo_ = last;
  return true;
}
