// The capture and playback threads over the simulated device (manual pace:
// the test decides when sound is recorded or played).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "audio/sound_in.h"
#include "audio/sound_out.h"
#include "platform/wave/driver.h"
#include "tests/sound/sound_test_util.h"

namespace soundtest {
namespace {

// What a capture callback received.
struct Captured {
  std::mutex m;
  std::vector<std::int32_t> lengths;
  std::vector<BYTE> bytes;
  static void Callback(CSoundBuffer* b, void* owner) {
    auto* self = static_cast<Captured*>(owner);
    std::lock_guard<std::mutex> lock(self->m);
    self->lengths.push_back(b->m_nLength);
    self->bytes.insert(self->bytes.end(), b->m_pData, b->m_pData + b->m_nLength);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return lengths.size();
  }
};

// The simulated driver with a gate on closing: while held, a close waits
// there (10 s at most), as a device that is slow to let go does.
class GatedDriver : public kelpix::wave::WaveDriver {
 public:
  explicit GatedDriver(std::shared_ptr<SimWaveDriver> sim) : sim_(std::move(sim)) {}
  void Hold() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(m_);
    return waiting_;
  }

  UINT DeviceCount(Direction dir) override { return sim_->DeviceCount(dir); }
  MMRESULT Open(Direction dir, const WAVEFORMATEX& format, kelpix::wave::BlockQueue& queue, bool queryOnly,
                std::unique_ptr<kelpix::wave::DeviceStream>* stream) override {
    std::unique_ptr<kelpix::wave::DeviceStream> inner;
    MMRESULT rc = sim_->Open(dir, format, queue, queryOnly, &inner);
    if (rc == MMSYSERR_NOERROR && inner) *stream = std::make_unique<Stream>(*this, std::move(inner));
    return rc;
  }

 private:
  class Stream : public kelpix::wave::DeviceStream {
   public:
    Stream(GatedDriver& d, std::unique_ptr<kelpix::wave::DeviceStream> inner) : d_(d), inner_(std::move(inner)) {}
    MMRESULT Prepare(WAVEHDR* h) override { return inner_->Prepare(h); }
    MMRESULT Unprepare(WAVEHDR* h) override { return inner_->Unprepare(h); }
    MMRESULT Queue(WAVEHDR* h) override { return inner_->Queue(h); }
    void Queued() override { inner_->Queued(); }
    MMRESULT Start() override { return inner_->Start(); }
    MMRESULT Stop() override { return inner_->Stop(); }
    MMRESULT Reset() override { return inner_->Reset(); }
    MMRESULT Close() override {
      {
        std::unique_lock<std::mutex> lock(d_.m_);
        ++d_.waiting_;
        d_.cv_.wait_for(lock, 10s, [this] { return !d_.held_; });
        --d_.waiting_;
      }
      return inner_->Close();
    }

   private:
    GatedDriver& d_;
    std::unique_ptr<kelpix::wave::DeviceStream> inner_;
  };

  std::shared_ptr<SimWaveDriver> sim_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

// Runs `calls` on a thread of its own; true when they returned within 5 s.
// The thread is joined in any case, after `release`.
bool ReturnsPromptly(SimWaveDriver& sim, const std::function<void()>& calls, const std::function<void()>& release) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    calls();
    done = true;
  });
  const bool ok = sim.WaitFor([&] { return done.load(); }, 5s);
  release();
  t.join();
  return ok;
}

class SoundInTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    in = static_cast<CSoundIn*>(AfxBeginThread(RUNTIME_CLASS(CSoundIn)));
    ASSERT_NE(nullptr, in);
    id = in->m_nThreadID;
  }
  void TearDown() override {
    QuitAndWait(id);
    EXPECT_EQ(0, sim->OpenDevices(Direction::kCapture));
    SimTest::TearDown();
  }
  void Wire() {
    in->m_pCallback = &Captured::Callback;
    in->m_pOwner = &got;
  }
  bool Idle() { return sim->OpenDevices(Direction::kCapture) == 0 && !in->m_bRecording; }

  CSoundIn* in = nullptr;
  DWORD id = 0;
  Captured got;
};

TEST_F(SoundInTest, StartNeedsCallbackAndOwnerAndTouchesNoDeviceWithout) {
  EXPECT_FALSE(in->Start());
  in->m_pCallback = &Captured::Callback;
  EXPECT_FALSE(in->Start());
  EXPECT_EQ(0, sim->Opens(Direction::kCapture));
  in->Stop();  // idle: nothing happens
  EXPECT_FALSE(in->m_bRecording);
}

TEST_F(SoundInTest, BlocksOf2000BytesReachTheOwnerInOrderUntilStop) {
  Wire();
  ASSERT_TRUE(in->Start());
  EXPECT_FALSE(in->Start());  // capturing
  WAVEFORMATEX f = sim->LastFormat(Direction::kCapture);
  EXPECT_EQ(44000u, f.nSamplesPerSec);
  EXPECT_EQ(16, f.wBitsPerSample);
  EXPECT_EQ(1, f.nChannels);
  ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kCapture) == 3; }));

  // Block by block, so each one is back at the device before the next is due.
  for (int i = 0; i < 5; ++i) {
    sim->Advance(Direction::kCapture, 2000);
    ASSERT_TRUE(Eventually(
        [&] { return got.count() == static_cast<std::size_t>(i + 1) && sim->Queued(Direction::kCapture) == 3; }));
  }
  sim->Advance(Direction::kCapture, 1000);  // half of the block in progress
  in->Stop();                               // returns when the capture has ended: the half block is its end
  EXPECT_FALSE(in->m_bRecording);
  sim->Advance(Direction::kCapture, 6000);  // after the stop: nothing more
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  std::vector<std::int32_t> lengths(5, 2000);
  lengths.push_back(1000);
  EXPECT_EQ(lengths, got.lengths);
  EXPECT_EQ(PatternBytes(11000), got.bytes);

  ASSERT_TRUE(in->Start());  // idle again
  EXPECT_EQ(2, sim->Opens(Direction::kCapture));
  in->Stop();  // nothing captured, nothing delivered
  EXPECT_FALSE(in->m_bRecording);
  sim->Advance(Direction::kCapture, 6000);
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_EQ(6u, got.count());
}

TEST_F(SoundInTest, DeviceThatCannotOpenOrStartMakesStartFail) {
  Wire();
  Reports reports;
  sim->Fail(Direction::kCapture, SimWaveDriver::Op::kOpen, MMSYSERR_NODRIVER);
  EXPECT_FALSE(in->Start());
  EXPECT_TRUE(reports.HasDiagnostic("WAVEIN:6:"));
  EXPECT_TRUE(reports.HasDiagnostic("in Start()"));
  EXPECT_TRUE(reports.boxes().empty());

  // Opened but not started: the device is given up and a later start works.
  sim->Fail(Direction::kCapture, SimWaveDriver::Op::kStart, MMSYSERR_ERROR);
  EXPECT_FALSE(in->Start());
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  ASSERT_TRUE(in->Start());
  in->Stop();
  sim->Advance(Direction::kCapture, 6000);
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_EQ(0u, got.count());
}

TEST_F(SoundInTest, StopCompletesWhenEveryRequeueFailed) {
  Wire();
  Reports reports;
  sim->Fail(Direction::kCapture, SimWaveDriver::Op::kQueue, MMSYSERR_ERROR, 3, -1);  // after the first three
  ASSERT_TRUE(in->Start());
  ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kCapture) == 3; }));
  sim->Advance(Direction::kCapture, 6000);
  ASSERT_TRUE(Eventually([&] { return in->m_nQueued == 0; }));
  EXPECT_EQ(3u, got.count());  // each block reached the owner once, then was retired
  EXPECT_TRUE(reports.HasDiagnostic("in OnWIM_DATA()"));
  EXPECT_TRUE(in->m_bRecording);
  in->Stop();
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
}

TEST_F(SoundInTest, FailedInitialQueueingIsReportedAndCaptureRunsWithFewerBlocks) {
  Wire();
  Reports reports;
  sim->Fail(Direction::kCapture, SimWaveDriver::Op::kPrepare, MMSYSERR_NOMEM, 1);  // the second header
  ASSERT_TRUE(in->Start());
  EXPECT_TRUE(reports.HasDiagnostic("in AddInputBufferToQueue()"));
  EXPECT_EQ(2, in->m_nQueued);
  sim->Advance(Direction::kCapture, 2000);
  ASSERT_TRUE(Eventually([&] { return got.count() == 1; }));
  in->Stop();
  sim->Advance(Direction::kCapture, 4000);
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
}

TEST_F(SoundInTest, StartAndStopDoNotWaitWhileTheThreadClosesADevice) {
  Wire();
  auto gated = std::make_shared<GatedDriver>(sim);
  kelpix::wave::SetWaveDriver(gated);
  gated->Hold();
  ASSERT_TRUE(in->Start());
  in->Stop();
  sim->Advance(Direction::kCapture, 6000);  // the blocks come back; the thread closes at the gate
  ASSERT_TRUE(Eventually([&] { return gated->Waiting() == 1; }));
  // A new capture starts meanwhile (its Stop waits for this thread, to hand
  // over the end of the take, so it comes after the release).
  bool started = false;
  EXPECT_TRUE(ReturnsPromptly(
      *sim, [&] { started = in->Start(); }, [&] { gated->Release(); }));
  EXPECT_TRUE(started);
  in->Stop();
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
}

TEST_F(SoundInTest, QuitWhileCapturingClosesTheDevice) {
  Wire();
  ASSERT_TRUE(in->Start());
  sim->Advance(Direction::kCapture, 2000);
  // TearDown posts WM_QUIT with the device open and checks that it was closed.
}

// What a playback callback handed out: a source of `total` pattern bytes.
struct Source {
  std::mutex m;
  std::size_t total = 0, pos = 0;
  int calls = 0, empties = 0;
  static void Callback(CSoundBuffer* b, void* owner) {
    auto* self = static_cast<Source*>(owner);
    std::lock_guard<std::mutex> lock(self->m);
    ++self->calls;
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(b->m_nLength), self->total - self->pos);
    std::vector<BYTE> bytes = PatternBytes(n, self->pos);
    if (n > 0) std::memcpy(b->m_pData, bytes.data(), n);
    self->pos += n;
    b->m_nLength = static_cast<std::int32_t>(n);
    if (n == 0) ++self->empties;
  }
  int callCount() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
  int emptyCalls() {
    std::lock_guard<std::mutex> lock(m);
    return empties;
  }
};

class SoundOutTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    out = static_cast<CSoundOut*>(AfxBeginThread(RUNTIME_CLASS(CSoundOut)));
    ASSERT_NE(nullptr, out);
    id = out->m_nThreadID;
  }
  void TearDown() override {
    QuitAndWait(id);
    EXPECT_EQ(0, sim->OpenDevices(Direction::kPlayback));
    SimTest::TearDown();
  }
  void Wire(std::size_t total) {
    src.total = total;
    out->m_pCallback = &Source::Callback;
    out->m_pOwner = &src;
  }
  bool Idle() { return sim->OpenDevices(Direction::kPlayback) == 0 && !out->m_bPlaying; }
  // Plays block by block until the device is closed.
  void PlayToEnd() {
    for (int i = 0; i < 1000 && !Idle(); ++i) {
      sim->Advance(Direction::kPlayback, 2000);
      Eventually([&] { return Idle() || sim->Queued(Direction::kPlayback) == 3; }, 2s);
    }
    ASSERT_TRUE(Eventually([&] { return Idle(); }));
  }

  CSoundOut* out = nullptr;
  DWORD id = 0;
  Source src;
};

TEST_F(SoundOutTest, StartNeedsCallbackAndOwner) {
  EXPECT_FALSE(out->start());
  EXPECT_EQ(0, sim->Opens(Direction::kPlayback));
  out->stop();  // idle: nothing happens
}

TEST_F(SoundOutTest, PlaysAllButTheLastTwoBlocksThenCloses) {
  Wire(10 * 2000);
  ASSERT_TRUE(out->start());
  EXPECT_FALSE(out->start());     // playing
  EXPECT_EQ(3, src.callCount());  // the first three fills ran on this thread
  PlayToEnd();
  EXPECT_EQ(PatternBytes(8 * 2000), sim->Played());
  EXPECT_EQ(PatternBytes(10 * 2000), sim->Written());
  EXPECT_EQ(1, src.emptyCalls());
}

TEST_F(SoundOutTest, FileShorterThanThreeBlocksEndsOnTheFirstReturn) {
  Wire(3000);
  ASSERT_TRUE(out->start());
  EXPECT_EQ(1, src.emptyCalls());  // the third fill ran dry and was written empty
  EXPECT_EQ(3000u, sim->Written().size());
  PlayToEnd();
  EXPECT_EQ(PatternBytes(2000), sim->Played());
}

TEST_F(SoundOutTest, StopEndsTheSoundAtOnceAndNoFillFollows) {
  Wire(100 * 2000);
  ASSERT_TRUE(out->start());
  sim->Advance(Direction::kPlayback, 2000);
  ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kPlayback) == 3; }));
  out->stop();
  int calls = src.callCount();
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  sim->ClearLogs();
  EXPECT_EQ(calls, src.callCount());
  EXPECT_EQ(0, src.emptyCalls());
}

TEST_F(SoundOutTest, StartWhileDrainingKeepsBothDevicesUntilTheirBlocksAreBack) {
  // Repeated stop/start: each new playback opens its own device while the
  // previous one may still be draining; all of them end up closed.
  Wire(1u << 30);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(out->start());
    out->stop();
  }
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_EQ(50, sim->Opens(Direction::kPlayback));
}

TEST_F(SoundOutTest, DeviceErrors) {
  Wire(20000);
  Reports reports;
  WAVEFORMATEX mono24 = *out->GetFormat();
  mono24.wBitsPerSample = 24;
  mono24.nBlockAlign = 3;
  EXPECT_FALSE(out->start(&mono24));
  EXPECT_TRUE(reports.HasDiagnostic("WAVEOUT:20:"));
  EXPECT_TRUE(reports.HasDiagnostic("in start()"));

  // Every write refused: the source is still drained to its end and the device closed.
  WAVEFORMATEX mono16 = mono24;
  mono16.wBitsPerSample = 16;
  mono16.nBlockAlign = 2;
  sim->Fail(Direction::kPlayback, SimWaveDriver::Op::kQueue, MMSYSERR_ERROR, 0, -1);
  ASSERT_TRUE(out->start(&mono16));
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_TRUE(reports.HasDiagnostic("in AddOutputBufferToQueue()"));
  EXPECT_EQ(1, src.emptyCalls());
  EXPECT_TRUE(sim->Played().empty());
  EXPECT_TRUE(reports.boxes().empty());
}

TEST_F(SoundOutTest, StartAndStopDoNotWaitWhileTheThreadClosesADevice) {
  Wire(100 * 2000);
  auto gated = std::make_shared<GatedDriver>(sim);
  kelpix::wave::SetWaveDriver(gated);
  gated->Hold();
  ASSERT_TRUE(out->start());
  out->stop();  // the blocks come back; the thread closes the device at the gate
  ASSERT_TRUE(Eventually([&] { return gated->Waiting() == 1; }));
  EXPECT_TRUE(ReturnsPromptly(
      *sim,
      [&] {
        out->start();
        out->stop();
      },
      [&] { gated->Release(); }));
  ASSERT_TRUE(Eventually([&] { return Idle(); }));
}

TEST_F(SoundOutTest, QuitWhilePlayingClosesTheDevice) {
  Wire(100 * 2000);
  ASSERT_TRUE(out->start());
  sim->Advance(Direction::kPlayback, 2000);
  // TearDown posts WM_QUIT with the device open and checks that it was closed.
}

}  // namespace
}  // namespace soundtest
