// Helpers of the WAV tests: the common RIFF builders and file reads, a
// scratch directory, message box and diagnostic recorders, and running
// external tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio/diagnostics.h"
#include "platform/win/msgbox.h"
#include "tests/common/file.h"
#include "tests/common/riff.h"
#include "tests/common/temp_dir.h"

namespace wavtest {

using kelpixtest::Append;
using kelpixtest::Bytes;
using kelpixtest::Chunk;
using kelpixtest::FmtPayload;
using kelpixtest::GetLe16;
using kelpixtest::GetLe32;
using kelpixtest::Le16;
using kelpixtest::Le32;
using kelpixtest::ReadBytes;
using kelpixtest::Riff;
using kelpixtest::WriteBytes;

struct TempDir : kelpixtest::TempDir {
  TempDir() : kelpixtest::TempDir("kelpix-wav") {}
};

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
