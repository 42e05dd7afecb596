// Helpers of the WAV tests: a scratch directory, file bytes, a RIFF builder,
// message box and diagnostic recorders, and running external tools.
#pragma once
#include "tests/common/temp_dir.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "audio/diagnostics.h"
#include "platform/win/msgbox.h"

namespace wavtest {

using Bytes = std::vector<std::uint8_t>;

struct TempDir : kelpixtest::TempDir {
  TempDir() : kelpixtest::TempDir("kelpix-wav") {}
};

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void Append(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void Le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t GetLe32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint16_t GetLe16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// A chunk: id, size (the payload's unless given), payload, pad byte when odd
// (unless pad is false).
inline Bytes Chunk(const std::string& id, const Bytes& payload, bool pad = true,
                   std::int64_t size = -1) {
  Bytes b;
  Append(b, id);
  Le32(b, size < 0 ? static_cast<std::uint32_t>(payload.size()) : static_cast<std::uint32_t>(size));
  Append(b, payload);
  if (pad && (payload.size() & 1)) b.push_back(0);
  return b;
}

// "RIFF" + size (body + 4 unless given) + form type + body.
inline Bytes Riff(const Bytes& body, const std::string& form = "WAVE", std::int64_t size = -1) {
  Bytes b;
  Append(b, "RIFF");
  Le32(b, size < 0 ? static_cast<std::uint32_t>(body.size() + 4) : static_cast<std::uint32_t>(size));
  Append(b, form);
  Append(b, body);
  return b;
}

// A format payload of `size` bytes (14, 16, 18 or more; extensible when > 18).
inline Bytes FmtPayload(std::size_t size, std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                        std::uint16_t bits) {
  Bytes b;
  std::uint16_t align = static_cast<std::uint16_t>(bits / 8 * channels);
  Le16(b, tag);
  Le16(b, channels);
  Le32(b, rate);
  Le32(b, rate * align);
  Le16(b, align);
  Le16(b, bits);
  Le16(b, static_cast<std::uint16_t>(size > 18 ? size - 18 : 0));
  while (b.size() < size) b.push_back(static_cast<std::uint8_t>(0xA0 + b.size()));
  b.resize(size);
  return b;
}

inline Bytes Ramp(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Records message boxes and diagnostics while alive.
class Recorder {
 public:
  Recorder() {
    oldBox_ = SetMessageBoxHandler([this](const MessageBoxRequest& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      boxes_.push_back(r);
      return IDOK;
    });
    oldSink_ = SetDiagnosticSink([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      diagnostics_.push_back(t);
    });
  }
  ~Recorder() {
    SetMessageBoxHandler(oldBox_);
    SetDiagnosticSink(oldSink_);
  }
  std::vector<MessageBoxRequest> Boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> t;
    for (const auto& b : Boxes()) t.push_back(b.text);
    return t;
  }
  std::vector<std::string> Diagnostics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return diagnostics_;
  }

 private:
  std::mutex mutex_;
  std::vector<MessageBoxRequest> boxes_;
  std::vector<std::string> diagnostics_;
  MessageBoxHandler oldBox_;
  DiagnosticSink oldSink_;
};

// Runs a shell command; returns its standard output, and its exit status in *status.
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

}  // namespace wavtest
