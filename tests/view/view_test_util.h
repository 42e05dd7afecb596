// Helpers of the view tests: a parent control that records the events it is
// asked to fire, a private temporary directory, voiced test signals and
// WAV files, and a simulated sound device.
#pragma once
#include "tests/common/file.h"
#include "tests/common/sim_wave.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav_file.h"
#include "platform/wave/sim/sim_driver.h"
#include "platform/win/window.h"
#include "view/voice_view.h"

namespace viewtest {

using kelpix::wave::Direction;
using kelpix::wave::SimWaveDriver;
using namespace std::chrono_literals;

struct Event {
  std::string name;  // "EndPlay", "EndRec", "ResultPitch"
  float value = 0;   // ResultPitch's score
  int state = -1;    // the view's state when the event was fired
  std::thread::id thread;
};

// A parent window that is a control to the view: properties to read, events
// recorded in order.
class TestParent : public CWnd, public IVoiceViewParent {
 public:
  COLORREF GetColorBG() const override { return colorBG; }
  COLORREF GetColorFG() const override { return colorFG; }
  COLORREF GetColorFG2() const override { return colorFG2; }
  LONG GetRecTime() const override { return recTime; }
  BOOL GetIsCompareViewMode() const override { return mode; }
  void FireEndPlay() override { Record("EndPlay", 0); }
  void FireEndRec() override { Record("EndRec", 0); }
  void FireResultPitch(float result) override { Record("ResultPitch", result); }

  COLORREF colorBG = 0x640000;
  COLORREF colorFG = 0xFF;
  COLORREF colorFG2 = 0xFF00;
  LONG recTime = 0;
  BOOL mode = 0;
  CVoiceView* view = nullptr;
  std::vector<Event> events;
  // Runs inside each event, as a page's handler would.
  std::function<void(const Event&)> onEvent;

  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : events) n.push_back(e.name);
    return n;
  }

 private:
  void Record(const char* name, float value) {
    Event e{name, value, view ? view->m_nState.load() : -1, std::this_thread::get_id()};
    events.push_back(e);
    if (onEvent) onEvent(e);
  }
};

// A fresh directory, made the process's TMPDIR while alive.
struct TempDir : kelpixtest::TempDir {
  TempDir() : kelpixtest::TempDir("kelpix-view", true) {}
  // The recording file as the view names it.
  std::string Recording() const { return TempFile("recout.wav"); }
};

// A voiced tone of three harmonics, taken by the tracker as 16,000 samples
// per second, with a slow glide of its F0 around `f0`.
inline std::vector<short> Vowel(int n, double f0 = 200.0, double glide = 0.1) {
  std::vector<short> v(n);
  double phase = 0;
  for (int i = 0; i < n; i++) {
    const double f = f0 * (1.0 + glide * std::sin(2 * M_PI * i / 16000.0));
    phase += 2 * M_PI * f / 16000.0;
    v[i] = (short)(6000 * std::sin(phase) + 3000 * std::sin(2 * phase) + 1500 * std::sin(3 * phase));
  }
  return v;
}

inline std::vector<BYTE> Bytes(const std::vector<short>& s) {
  const auto* p = reinterpret_cast<const BYTE*>(s.data());
  return std::vector<BYTE>(p, p + s.size() * 2);
}

using kelpixtest::ReadBytes;

// A WAV file of the system's format holding `samples`, written by the
// engine's own writer.
inline void WriteWav(const std::string& path, const std::vector<short>& samples) {
  CWaveFormat defaults;
  CWavFile file(path.c_str(), defaults.GetFormat());
  ASSERT_TRUE(file.IsOpen()) << path;
  std::vector<BYTE> copy = Bytes(samples);
  CSoundBuffer buf(copy.data(), static_cast<std::int32_t>(copy.size()));
  if (!copy.empty()) {
    ASSERT_TRUE(file.Write(&buf));
  }
}

// The samples of a recording, after checking that its sizes are final.
inline std::vector<BYTE> RecordingData(const std::string& path) {
  std::vector<BYTE> f = ReadBytes(path);
  EXPECT_GE(f.size(), 46u) << path;
  if (f.size() < 46) return {};
  auto le32 = [&](std::size_t at) {
    return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
  };
  EXPECT_EQ(f.size() - 8, le32(4));
  EXPECT_EQ(f.size() - 46, le32(42));
  return std::vector<BYTE>(f.begin() + 46, f.end());
}

// What the analysis alone gives for a file: its trimmed samples.
inline std::vector<short> Trimmed(const std::string& path) {
  std::vector<short> buf(CVoiceAnalysis::MAX_WAVE_SAMPLES);
  int count = 0;
  CVoiceAnalysis a;
  a.ReadWave(path.c_str(), buf.data(), count);
  buf.resize(count);
  return buf;
}

// A simulated sound device (manual pace) whose capture source plays
// `captureBytes` and then silence.
class SimDevice {
 public:
  SimDevice() : sim(std::make_shared<SimWaveDriver>()) {
    sim->SetCaptureSource([this](std::uint64_t off, BYTE* out, std::size_t n) {
      std::lock_guard<std::mutex> lock(m_);
      for (std::size_t i = 0; i < n; i++) out[i] = off + i < capture_.size() ? capture_[off + i] : 0;
    });
    kelpix::wave::SetWaveDriver(sim);
  }
  ~SimDevice() { kelpix::wave::SetWaveDriver(nullptr); }

  void SetCapture(std::vector<BYTE> bytes) {
    std::lock_guard<std::mutex> lock(m_);
    capture_ = std::move(bytes);
  }
  bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return sim->WaitFor(pred, timeout);
  }
  // Captures `bytes` (whole blocks of 2000 bytes), up to three blocks at a
  // time, each handed to the engine before the next.
  void Capture(std::size_t bytes) {
    ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kCapture) == 3; }));
    while (bytes > 0) {
      const std::size_t step = std::min<std::size_t>(bytes, 6000);
      sim->Advance(Direction::kCapture, step);
      bytes -= step;
      ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kCapture) == 3; }));
    }
  }
  // After a stop: lets the capture device return its blocks until it has
  // closed, as a running device does (a new capture starts only then).
  void DrainCapture() {
    for (int i = 0; i < 100 && sim->OpenDevices(Direction::kCapture) > 0; ++i) {
      sim->Advance(Direction::kCapture, 6000);
      Eventually([&] { return sim->OpenDevices(Direction::kCapture) == 0; }, 100ms);
    }
    ASSERT_EQ(0, sim->OpenDevices(Direction::kCapture));
  }
  // Plays until the playback device has closed.
  void PlayToEnd() { kelpixtest::PlaySimToEnd(*sim); }

  std::shared_ptr<SimWaveDriver> sim;

 private:
  std::mutex m_;
  std::vector<BYTE> capture_;
};

// Handles this thread's messages until pred() holds (or the timeout ends).
inline bool PumpUntil(const std::function<bool()>& pred, DWORD timeoutMs = 10000) {
  return PumpMessagesUntil(pred, timeoutMs);
}
// Handles what is waiting now, and whatever comes within `ms`.
inline void PumpFor(DWORD ms) {
  PumpMessagesUntil([] { return false; }, ms);
}

// A parent window, the view as its child, the device and TMPDIR, for one test.
class ViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    view = std::make_unique<CVoiceView>();
    parent.view = view.get();
    ASSERT_TRUE(parent.Create(nullptr, "control", WS_VISIBLE, RECT{0, 0, 400, 200}, nullptr));
    ASSERT_TRUE(view->Create(CVoiceView::IDD, &parent));
  }
  void TearDown() override { DestroyView(); }
  void DestroyView() {
    if (!view) return;
    const DWORD in = view->CaptureThreadId(), out = view->PlaybackThreadId();
    view.reset();
    EXPECT_TRUE(WaitForThreadExit(in, 10000));
    EXPECT_TRUE(WaitForThreadExit(out, 10000));
    EXPECT_EQ(0, device.sim->OpenDevices(Direction::kCapture));
    EXPECT_EQ(0, device.sim->OpenDevices(Direction::kPlayback));
  }

  TempDir dir;
  SimDevice device;
  TestParent parent;
  std::unique_ptr<CVoiceView> view;
};

}  // namespace viewtest
