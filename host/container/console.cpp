/*
 * Reads where the samples of a WAV file lie, measures the peak level of a short stretch of them,
 * and shows it as a meter on a progress line on standard error. It also asks the wave layer
 * whether a sound device would open and words the failure for a user. PeakLevelDb reads the file
 * and its header afresh on each call, so the meter can follow a file that is still being written.
 * ProgressLine has no timer: its owner calls Update to redraw, then Finish once, and the
 * destructor does so if nobody has.
 */
#include "host/container/console.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/wave/alsa/alsa_driver.h"
#include "platform/wave/driver.h"
#include "platform/wave/wave.h"

namespace {

// Builds the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters: 10 00 00 00 (hex) gives 16.
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The device text of a failed open, and how to choose another device.
std::string DeviceAdvice(bool input, MMRESULT rc) {
  char text[256] = {};
  if (input)
    waveInGetErrorTextA(rc, text, sizeof text);
  else
    waveOutGetErrorTextA(rc, text, sizeof text);
  std::string msg = std::string("cannot open the sound ") + (input ? "input" : "output");
  std::shared_ptr<kelpix::wave::WaveDriver> driver = kelpix::wave::GetWaveDriver();
  // With another driver the cast gives null and the message names no device.
  if (auto* alsa = dynamic_cast<kelpix::wave::AlsaWaveDriver*>(driver.get())) {
    msg += " (ALSA device \"" + alsa->pcmName() + "\"";
    if (alsa->pcmName() == "default") msg += ", ALSA's default device";
    msg += ")";
  }
  msg += ": ";
  msg += *text ? text : "unknown error";
  msg += " [" + std::to_string(rc) + "]";
  msg += std::string(".\n  Choose another device with KELPIX_ALSA_DEVICE=NAME (") +
         (input ? "`arecord -L`" : "`aplay -L`") +
         " lists the names, e.g. plughw:1,0 or pulse),\n"
         "  or change ALSA's default device in ~/.asoundrc or /etc/asound.conf (pcm.!default).";
  return msg;
}

}  // namespace

std::optional<WaveLayout> ReadWaveLayout(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  WaveLayout layout;
  bool haveFormat = false;
  std::uint64_t pos = 12;
  // The limit ends the walk in a file made of many small chunks; a "data" chunk after the 64th is
  // not found.
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8)) return std::nullopt;
    const std::uint32_t size = Le32(ch + 4);
    pos += 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char f[16];
      // A longer format chunk is accepted, but just its first 16 bytes are kept, so cbSize is
      // cleared to announce no extension.
      if (size < 16 || !in.read(reinterpret_cast<char*>(f), 16)) return std::nullopt;
      std::memcpy(&layout.format, f, 16);
      layout.format.cbSize = 0;
      haveFormat = true;
      // Chunk bodies are padded to an even length: a size of 17 moves on by 18. The seek is
      // absolute, so it also skips what was not read of this chunk.
      in.seekg(static_cast<std::streamoff>(pos + size + (size & 1)));
    } else if (std::memcmp(ch, "data", 4) == 0) {
      // Samples without a format before them cannot be interpreted.
      if (!haveFormat) return std::nullopt;
      layout.dataOffset = pos;
      layout.dataSize = size;
      return layout;
    } else {
      in.seekg(static_cast<std::streamoff>(pos + size + (size & 1)));
    }
    pos += size + (size & 1);
  }
  return std::nullopt;
}

double WaveSeconds(const WaveLayout& layout) {
  if (layout.format.nAvgBytesPerSec == 0) return 0;
  return static_cast<double>(layout.dataSize) / layout.format.nAvgBytesPerSec;
}

std::optional<double> PeakLevelDb(const std::string& path, double atSecond, double seconds) {
  std::optional<WaveLayout> layout = ReadWaveLayout(path);
  if (!layout || layout->format.nAvgBytesPerSec == 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(in.tellg());
  if (fileSize <= layout->dataOffset) return std::nullopt;
  std::uint64_t available = fileSize - layout->dataOffset;
  // In a finished file other chunks may follow the samples, so the declared size is the limit. At
  // the end of a growing file that size may still be 0, and the file's length counts instead.
  if (atSecond >= 0 && layout->dataSize < available) available = layout->dataSize;
  const double rate = layout->format.nAvgBytesPerSec;
  // Clearing the low bit keeps whole 16-bit samples: 0.1 s at 88,000 bytes/s is 8,800 bytes, or
  // 4,400 samples.
  std::uint64_t span = static_cast<std::uint64_t>(seconds * rate) & ~std::uint64_t{1};
  std::uint64_t end = atSecond < 0 ? available : static_cast<std::uint64_t>(atSecond * rate);
  if (end > available) end = available;
  end &= ~std::uint64_t{1};
  // Near the start the window shrinks: at 0.05 s `end` is 4,400, so those 4,400 bytes are read
  // rather than 8,800 from before the data.
  if (span > end) span = end;
  if (span == 0) return std::nullopt;
  std::vector<char> buf(static_cast<size_t>(span));
  in.seekg(static_cast<std::streamoff>(layout->dataOffset + end - span));
  if (!in.read(buf.data(), static_cast<std::streamsize>(span))) return std::nullopt;
  int peak = 0;
  for (size_t i = 0; i + 1 < buf.size(); i += 2) {
    // The low byte comes first, and the 16-bit cast restores the sign. The value is then held in
    // an int, so that -32768 has an absolute value.
    const int v =
        static_cast<std::int16_t>(static_cast<unsigned char>(buf[i]) | (static_cast<unsigned char>(buf[i + 1]) << 8));
    peak = std::max(peak, std::abs(v));
  }
  // 32768 gives 0 dB and 16384 about -6 dB; silence is handled apart because log10(0) has no
  // finite value.
  return peak == 0 ? -INFINITY : 20.0 * std::log10(peak / 32768.0);
}

ProgressLine::ProgressLine(std::string what, double totalSeconds, std::string levelFile, bool growing, std::string hint)
    : what_(std::move(what)),
      levelFile_(std::move(levelFile)),
      hint_(std::move(hint)),
      total_(totalSeconds),
      growing_(growing),
      tty_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()) {
  // Text already printed on standard output should appear before the progress line.
  std::fflush(stdout);
  if (tty_) {
    Update();
  } else {
    if (total_ > 0)
      std::fprintf(stderr, "kelpix: %s for %.1f s%s%s\n", what_.c_str(), total_, hint_.empty() ? "" : "; ",
                   hint_.c_str());
    else
      std::fprintf(stderr, "kelpix: %s%s%s\n", what_.c_str(), hint_.empty() ? "" : "; ", hint_.c_str());
  }
}

ProgressLine::~ProgressLine() {
  if (!finished_) Finish("ended");
}

double ProgressLine::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string ProgressLine::Meter(std::optional<double> db, int width) {
  int cells = 0;
  if (db && std::isfinite(*db)) {
    // Maps -60..0 dB onto 0..1: -30 dB gives 0.5, which fills 10 of 20 cells. Levels outside the
    // range are clamped.
    const double f = (*db + 60.0) / 60.0;
    cells = static_cast<int>(std::lround(std::clamp(f, 0.0, 1.0) * width));
  }
  std::string s = "[";
  for (int i = 0; i < width; ++i) s += i < cells ? '#' : ' ';
  s += "]";
  if (db && std::isfinite(*db)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, " %4.0f dB", *db);
    s += buf;
  } else {
    // As wide as the numeric form, so the text after the meter does not shift. Silence and an
    // unreadable level both end here.
    s += "   -- dB";
  }
  return s;
}

void ProgressLine::Update() {
  if (!tty_ || finished_) return;
  const double elapsed = Elapsed();
  std::optional<double> level;
  if (!levelFile_.empty()) level = PeakLevelDb(levelFile_, growing_ ? -1.0 : elapsed);
  char times[64];
  if (total_ > 0)
    std::snprintf(times, sizeof times, "%5.1f s, %5.1f s left", elapsed, std::max(0.0, total_ - elapsed));
  else
    std::snprintf(times, sizeof times, "%5.1f s", elapsed);
  // Returns to the first column and erases the line, so a shorter text leaves no remains. No
  // newline follows, which lets the next redraw replace it.
  std::fprintf(stderr, "\r\033[K%s %s %s%s%s", what_.c_str(), times, Meter(level).c_str(), hint_.empty() ? "" : "  ",
               hint_.c_str());
  std::fflush(stderr);
}

void ProgressLine::Finish(const std::string& outcome) {
  if (finished_) return;
  // Set for good: a later Update draws nothing and the destructor does not report a second
  // outcome.
  finished_ = true;
  if (tty_) std::fprintf(stderr, "\r\033[K");
  std::fprintf(stderr, "kelpix: %s %s after %.1f s\n", what_.c_str(), outcome.c_str(), Elapsed());
}

WAVEFORMATEX SystemWaveFormat() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 44000;
  // The rate and block size follow from the other fields: 1 channel x 16 bits is 2 bytes a block,
  // and 44,000 x 2 is 88,000 bytes a second. Change them together.
  f.nAvgBytesPerSec = 88000;
  f.nBlockAlign = 2;
  f.wBitsPerSample = 16;
  f.cbSize = 0;
  return f;
}

bool ProbeSoundInput(std::string& error) {
  const WAVEFORMATEX f = SystemWaveFormat();
  HWAVEIN h = nullptr;
  // The query flag asks whether the format can be opened and yields no handle, so there is nothing
  // to close.
  const MMRESULT rc = waveInOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL | WAVE_FORMAT_QUERY);
  if (rc == MMSYSERR_NOERROR) return true;
  error = DeviceAdvice(true, rc);
  return false;
}

bool ProbeSoundOutput(const WAVEFORMATEX& format, std::string& error) {
  HWAVEOUT h = nullptr;
  const MMRESULT rc = waveOutOpen(&h, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL | WAVE_FORMAT_QUERY);
  if (rc == MMSYSERR_NOERROR) return true;
  error = DeviceAdvice(false, rc);
  return false;
}
