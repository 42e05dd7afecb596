// Helpers of the sound tests: a temporary folder, WAV files, captured
// diagnostics and message boxes, a simulated wave driver.
#pragma once
#include "tests/common/env.h"
#include "tests/common/file.h"
#include "tests/common/riff.h"
#include "tests/common/sim_wave.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/diagnostics.h"
#include "audio/sound_engine.h"
#include "audio/wav_file.h"
#include "platform/wave/sim/sim_driver.h"
#include "platform/win/msgbox.h"
#include "platform/win/thread.h"

namespace soundtest {

using kelpix::wave::Direction;
using kelpix::wave::SimWaveDriver;
using namespace std::chrono_literals;

struct TempDir : kelpixtest::TempDir {
  TempDir() : kelpixtest::TempDir("kelpix-sound") {}
};

using kelpixtest::GetLe32;
using kelpixtest::ReadBytes;

// Checks the layout of a recording written by the engine; returns its samples.
inline std::vector<BYTE> RecordingSamples(const std::string& path) {
  std::vector<BYTE> f = ReadBytes(path);
  EXPECT_GE(f.size(), 46u) << path;
  if (f.size() < 46) return {};
  EXPECT_EQ(0, std::memcmp(f.data(), "RIFF", 4));
  EXPECT_EQ(f.size() - 8, GetLe32(f, 4));
  EXPECT_EQ(0, std::memcmp(f.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(18u, GetLe32(f, 16));
  EXPECT_EQ(44000u, GetLe32(f, 24));
  EXPECT_EQ(0, std::memcmp(f.data() + 38, "data", 4));
  EXPECT_EQ(f.size() - 46, GetLe32(f, 42));
  return std::vector<BYTE>(f.begin() + 46, f.end());
}

// Writes a WAV file of the system's format (or `format`) holding `samples`.
inline void WriteWav(const std::string& path, const std::vector<BYTE>& samples, const WAVEFORMATEX* format = nullptr) {
  CWaveFormat defaults;
  CWavFile file(path.c_str(), format ? format : defaults.GetFormat());
  ASSERT_TRUE(file.IsOpen());
  std::vector<BYTE> copy = samples;
  CSoundBuffer buf(copy.data(), static_cast<std::int32_t>(copy.size()));
  if (!copy.empty()) {
    ASSERT_TRUE(file.Write(&buf));
  }
}

inline BYTE Pattern(std::uint64_t i) { return static_cast<BYTE>((i * 7 + i / 251) % 256); }

inline std::vector<BYTE> PatternBytes(std::size_t n, std::uint64_t from = 0) {
  std::vector<BYTE> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = Pattern(from + i);
  return v;
}

// True when `samples` is made of 2000-byte stretches of the capture pattern
// (the last one may be shorter: the end of a take) starting at offset 0 and
// moving forward: a capture that fell behind may skip sound, but a block from
// another capture, or out of order, shows.
inline bool CapturedInOrder(const std::vector<BYTE>& samples) {
  if (samples.size() % 2 != 0) return false;
  std::uint64_t next = 0;
  for (std::size_t at = 0; at < samples.size(); at += 2000) {
    const std::size_t n = std::min<std::size_t>(2000, samples.size() - at);
    std::uint64_t o = next;
    const std::uint64_t limit = next + (at == 0 ? 1 : 64000);
    auto matches = [&](std::uint64_t off) {
      if (samples[at] != Pattern(off) || samples[at + 1] != Pattern(off + 1)) return false;
      std::vector<BYTE> want = PatternBytes(n, off);
      return std::equal(want.begin(), want.end(), samples.begin() + static_cast<std::ptrdiff_t>(at));
    };
    while (o < limit && !matches(o)) o += 2;
    if (o >= limit) return false;
    next = o + n;
  }
  return true;
}

// Collects diagnostics and message boxes while alive.
class Reports {
 public:
  Reports() {
    oldSink_ = SetDiagnosticSink([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(m_);
      diagnostics_.push_back(t);
    });
    oldBox_ = SetMessageBoxHandler([this](const MessageBoxRequest& r) {
      std::lock_guard<std::mutex> lock(m_);
      boxes_.push_back(r.text);
      return IDOK;
    });
  }
  ~Reports() {
    SetDiagnosticSink(oldSink_);
    SetMessageBoxHandler(oldBox_);
  }
  std::vector<std::string> diagnostics() const {
    std::lock_guard<std::mutex> lock(m_);
    return diagnostics_;
  }
  std::vector<std::string> boxes() const {
    std::lock_guard<std::mutex> lock(m_);
    return boxes_;
  }
  bool HasDiagnostic(const std::string& part) const {
    for (const auto& d : diagnostics())
      if (d.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> diagnostics_, boxes_;
  DiagnosticSink oldSink_;
  MessageBoxHandler oldBox_;
};

// An engine that counts the ends of its playbacks.
class CountingEngine : public CSoundEngine {
 public:
  // The engine's threads may still call OnPlaybackEnd until it has stopped.
  ~CountingEngine() override { StopPlayback(); }
  void OnPlaybackEnd() override { ++ends; }
  std::atomic<int> ends{0};
};

// Installs a simulated driver (manual pace, pattern capture) for one test.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_shared<SimWaveDriver>();
    sim->SetCaptureSource([](std::uint64_t off, BYTE* out, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) out[i] = Pattern(off + i);
    });
    kelpix::wave::SetWaveDriver(sim);
  }
  void TearDown() override { kelpix::wave::SetWaveDriver(nullptr); }

  bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return sim->WaitFor(pred, timeout);
  }
  // Destroys `engine` (if any), waits for its threads to end and checks that
  // it left no device open.
  template <class Engine>
  void DestroyEngine(std::unique_ptr<Engine>& engine, DWORD timeoutMs = 20000) {
    if (!engine) return;
    DWORD in = engine->CaptureThreadId(), out = engine->PlaybackThreadId();
    engine.reset();
    EXPECT_TRUE(WaitForThreadExit(in, timeoutMs));
    EXPECT_TRUE(WaitForThreadExit(out, timeoutMs));
    EXPECT_EQ(0, sim->OpenDevices(Direction::kCapture));
    EXPECT_EQ(0, sim->OpenDevices(Direction::kPlayback));
  }

  std::shared_ptr<SimWaveDriver> sim;
};

inline void QuitAndWait(DWORD threadId) {
  ::PostThreadMessage(threadId, WM_QUIT, 0, 0);
  EXPECT_TRUE(WaitForThreadExit(threadId, 10000));
}

}  // namespace soundtest
