// The voice view's heavy paths on the window thread:
// - a paint of a full display buffer (1,920,000 samples, speech-like or
//   noise) as a waveform into an 800 x 200 view, memory bitmap and copy
//   included (target: < 30 ms);
// - the finishing of a 10 s recording with a comparison file: stop, read and
//   trim both files, two contours (at once, on two threads) and the score
//   (target: < 10 ms), and the same against a reference compared before,
//   whose contour is kept (target: < 6 ms);
// - the trimming of one 10 s file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/wav_file.h"
#include "platform/wave/sim/sim_driver.h"
#include "platform/win/window.h"
#include "tests/pitch/signals.h"
#include "view/voice_view.h"

namespace {

using kelpix::wave::Direction;
using kelpix::wave::SimWaveDriver;

class Parent : public CWnd, public IVoiceViewParent {
 public:
  COLORREF GetColorBG() const override { return 0x640000; }
  COLORREF GetColorFG() const override { return 0xFF; }
  COLORREF GetColorFG2() const override { return 0xFF00; }
  LONG GetRecTime() const override { return 600; }
  BOOL GetIsCompareViewMode() const override { return 0; }
  void FireEndPlay() override {}
  void FireEndRec() override { endRec++; }
  void FireResultPitch(float result) override { score = result; }
  int endRec = 0;
  float score = -1;
};

// track_f0 prints "done" for every contour; keep it out of the report.
class QuietStdout {
 public:
  QuietStdout() : saved_(stdout), sink_(std::fopen("/dev/null", "w")) {
    if (sink_) stdout = sink_;
  }
  ~QuietStdout() {
    stdout = saved_;
    if (sink_) std::fclose(sink_);
  }

 private:
  std::FILE* saved_;
  std::FILE* sink_;
};

// A private TMPDIR, a simulated device, a parent and its view.
struct Setup {
  Setup() {
    char tmpl[] = "/tmp/kelpix-view-bench-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    setenv("TMPDIR", dir.c_str(), 1);
    sim = std::make_shared<SimWaveDriver>();
    sim->SetCaptureSource([this](std::uint64_t off, BYTE* out, std::size_t n) {
      std::lock_guard<std::mutex> lock(m);
      for (std::size_t i = 0; i < n; i++) out[i] = off + i < capture.size() ? capture[off + i] : 0;
    });
    kelpix::wave::SetWaveDriver(sim);
    view = std::make_unique<CVoiceView>();
    parent.Create(nullptr, "bench", WS_VISIBLE, RECT{0, 0, 800, 200}, nullptr);
    view->Create(CVoiceView::IDD, &parent);
    view->MoveWindow(0, 0, 800, 200);
  }
  ~Setup() {
    view.reset();
    parent.DestroyWindow();
    kelpix::wave::SetWaveDriver(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool WaitQueued() {
    return sim->WaitFor([&] { return sim->Queued(Direction::kCapture) == 3; }, std::chrono::seconds(10));
  }
  // Captures `bytes` in steps of up to three blocks.
  void Capture(std::size_t bytes) {
    WaitQueued();
    while (bytes > 0) {
      const std::size_t step = std::min<std::size_t>(bytes, 6000);
      sim->Advance(Direction::kCapture, step);
      bytes -= step;
      WaitQueued();
    }
  }
  void DrainCapture() {
    for (int i = 0; i < 100 && sim->OpenDevices(Direction::kCapture) > 0; ++i) {
      sim->Advance(Direction::kCapture, 6000);
      sim->WaitFor([&] { return sim->OpenDevices(Direction::kCapture) == 0; }, std::chrono::milliseconds(100));
    }
  }

  std::string dir;
  std::shared_ptr<SimWaveDriver> sim;
  std::mutex m;
  std::vector<BYTE> capture;
  Parent parent;
  std::unique_ptr<CVoiceView> view;
};

// Argument 0: speech-like samples; 1: full-scale noise, every vertex far from
// the last (target: < 30 ms).
void BM_PaintFullWaveform(benchmark::State& state) {
  Setup s;
  std::vector<short> samples = pitch_test::speechlike(CVoiceAnalysis::MAX_WAVE_SAMPLES, 44000.0, 3);
  if (state.range(0) == 1) {
    pitch_test::lcg noise(1);
    for (short& v : samples) v = static_cast<short>(32767.0 * noise.next());
  }
  std::memcpy(s.view->m_pSamples, samples.data(), samples.size() * sizeof(short));
  s.view->m_nSamples = static_cast<int>(samples.size());
  for (auto _ : state) {
    s.view->Invalidate(FALSE);
    s.view->UpdateWindow();
  }
  state.counters["samples"] = s.view->m_nSamples;
}
BENCHMARK(BM_PaintFullWaveform)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Argument 0: every recording against another reference file (both are
// tracked); 1: always the same one (its contour is kept; only the attempt is
// tracked). Targets: 10 ms and 6 ms.
void BM_FinishRecordingWithComparison(benchmark::State& state) {
  QuietStdout quiet;
  Setup s;
  const int n = 10 * 44000;
  const std::vector<short> user = pitch_test::speechlike(n, 44000.0, 5);
  std::string references[2];
  for (int k = 0; k < 2; k++) {
    const std::vector<short> reference = pitch_test::speechlike(n, 44000.0, 9 + k);
    CWaveFormat format;
    references[k] = s.dir + "/reference" + std::to_string(k) + ".wav";
    CWavFile file(references[k].c_str(), format.GetFormat());
    std::vector<short> copy(reference);
    CSoundBuffer buf(reinterpret_cast<BYTE*>(copy.data()), static_cast<std::int32_t>(copy.size() * 2));
    file.Write(&buf);
  }
  const bool same = state.range(0) == 1;
  s.capture.assign(reinterpret_cast<const BYTE*>(user.data()),
                   reinterpret_cast<const BYTE*>(user.data()) + user.size() * 2);
  int round = 0;
  if (same) {
    // An earlier attempt against the reference, untimed: its contour is kept
    // from then on. (Comparing without a recording would track nothing.)
    s.view->m_strCompFile = references[0];
    s.view->RecordWave();
    s.Capture(s.capture.size());
    s.view->StopWave();
    s.DrainCapture();
  }
  const int before = s.parent.endRec;
  for (auto _ : state) {
    state.PauseTiming();
    s.view->m_strCompFile = references[same ? 0 : round++ % 2];
    s.view->RecordWave();
    s.Capture(s.capture.size());
    state.ResumeTiming();
    s.view->StopWave();
    state.PauseTiming();
    s.DrainCapture();
    state.ResumeTiming();
  }
  if (s.parent.endRec - before != static_cast<int>(state.iterations()))
    state.SkipWithError("a recording did not finish");
  state.counters["score"] = s.parent.score;
  state.counters["frames"] = s.view->m_nMainPitch;
}
BENCHMARK(BM_FinishRecordingWithComparison)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// Trimming 10 s of speech at 44 kHz with silence around it, as the finishing
// does for each file it reads.
void BM_TrimSilence(benchmark::State& state) {
  std::vector<short> input(44000, 0);
  const std::vector<short> speech = pitch_test::speechlike(8 * 44000, 44000.0, 5);
  input.insert(input.end(), speech.begin(), speech.end());
  input.resize(10 * 44000, 0);
  std::vector<short> buffer(input.size() + CVoiceAnalysis::TRIM_ROOM);
  int count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(input.begin(), input.end(), buffer.begin());
    state.ResumeTiming();
    count = CVoiceAnalysis::TrimSilence(buffer.data(), static_cast<int>(input.size()), 1.0f);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["samples"] = count;
}
BENCHMARK(BM_TrimSilence)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
