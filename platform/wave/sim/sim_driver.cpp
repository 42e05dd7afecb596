#include "platform/wave/sim/sim_driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace kelpix::wave {

namespace {
struct FaultKey {
  Direction dir;
  SimWaveDriver::Op op;
  bool operator<(const FaultKey& o) const { return dir != o.dir ? dir < o.dir : op < o.op; }
};
struct Fault {
  MMRESULT code;
  int after;
  int times;
};
class SimStream;
}  // namespace

struct SimWaveDriver::State {
  ~State();

  mutable std::mutex m;
  std::condition_variable changed;  // blocks or bytes moved, a device opened, closed, started or stopped
  Pace pace = Pace::kManual;
  double speed = 1.0;
  Source source;
  UINT devices[2] = {1, 1};
  std::function<bool(const WAVEFORMATEX&)> formatCheck;
  std::map<FaultKey, Fault> faults;
  std::list<SimStream*> open;  // oldest first
  int opens[2] = {0, 0};
  WAVEFORMATEX lastFormat[2] = {};
  std::vector<BYTE> played, written;

  // One clock moves every real-time device on; it runs from the first
  // real-time open until the state goes.
  std::thread clock;
  std::condition_variable clockWake;
  bool clockQuit = false;
  void RunClock();

  // Lock held.
  MMRESULT Check(Direction dir, Op op) {
    auto it = faults.find(FaultKey{dir, op});
    if (it == faults.end()) return MMSYSERR_NOERROR;
    Fault& f = it->second;
    if (f.after > 0) {
      --f.after;
      return MMSYSERR_NOERROR;
    }
    if (f.times == 0) return MMSYSERR_NOERROR;
    if (f.times > 0) --f.times;
    return f.code;
  }
  SimStream* Newest(Direction dir) const;
};

namespace {

int Index(Direction dir) { return dir == Direction::kCapture ? 0 : 1; }

class SimStream : public DeviceStream {
 public:
  // Lock held by the caller.
  SimStream(std::shared_ptr<SimWaveDriver::State> st, Direction dir, const WAVEFORMATEX& f, BlockQueue& q)
      : st_(std::move(st)), dir_(dir), format_(f), queue_(q), frame_(FrameBytes(f)) {
    maxStep_ = static_cast<std::size_t>(std::chrono::duration<double>(SimWaveDriver::kMaxCatchUp).count() *
                                        static_cast<double>(format_.nSamplesPerSec)) *
               frame_;
    if (maxStep_ == 0) maxStep_ = frame_;
    // One tick's catch-up fits in one chunk.
    std::size_t chunk = std::max(kChunk, maxStep_);
    scratch_.resize(chunk - chunk % frame_);
    realTime_ = st_->pace == SimWaveDriver::Pace::kRealTime;
    if (realTime_) {
      const double speed = st_->speed > 0 ? st_->speed : 1.0;
      bytesPerSec_ = static_cast<double>(format_.nSamplesPerSec) * static_cast<double>(frame_) * speed;
      tick_ =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(0.005 / speed));
      if (tick_ <= std::chrono::steady_clock::duration::zero()) tick_ = std::chrono::microseconds(1);
      origin_ = std::chrono::steady_clock::now();
      SimWaveDriver::State* state = st_.get();
      if (!st_->clock.joinable()) st_->clock = std::thread([state] { state->RunClock(); });
      st_->clockWake.notify_all();
    }
    st_->open.push_back(this);
  }

  ~SimStream() override {
    std::lock_guard<std::mutex> lock(st_->m);
    st_->open.remove(this);
    st_->changed.notify_all();
  }

  Direction dir() const { return dir_; }
  bool started() const { return started_; }
  std::size_t queued() const { return queue_.Count(); }
  bool realTime() const { return realTime_; }
  std::chrono::steady_clock::duration tick() const { return tick_; }

  MMRESULT Prepare(WAVEHDR*) override { return Checked(SimWaveDriver::Op::kPrepare); }
  MMRESULT Unprepare(WAVEHDR*) override { return Checked(SimWaveDriver::Op::kUnprepare); }
  MMRESULT Queue(WAVEHDR* hdr) override {
    std::lock_guard<std::mutex> lock(st_->m);
    MMRESULT rc = st_->Check(dir_, SimWaveDriver::Op::kQueue);
    if (rc == MMSYSERR_NOERROR && dir_ == Direction::kPlayback)
      st_->written.insert(st_->written.end(), hdr->lpData, hdr->lpData + hdr->dwBufferLength);
    return rc;
  }
  void Queued() override {
    std::lock_guard<std::mutex> lock(st_->m);
    // Stopped with no block queued: the end of the capture comes back now, empty.
    if (endPending_ && queue_.ReturnFirst()) endPending_ = false;
    st_->changed.notify_all();
  }
  MMRESULT Start() override {
    std::lock_guard<std::mutex> lock(st_->m);
    MMRESULT rc = st_->Check(dir_, SimWaveDriver::Op::kStart);
    if (rc == MMSYSERR_NOERROR && !started_) {
      started_ = true;
      endPending_ = false;
      origin_ = std::chrono::steady_clock::now();
      due_ = 0;
    }
    st_->changed.notify_all();
    return rc;
  }
  MMRESULT Stop() override {
    std::lock_guard<std::mutex> lock(st_->m);
    MMRESULT rc = st_->Check(dir_, SimWaveDriver::Op::kStop);
    if (rc != MMSYSERR_NOERROR) return rc;
    // Nothing is held back: the block in progress ends the capture now.
    if (started_ && !queue_.ReturnFirst()) endPending_ = true;
    started_ = false;
    st_->changed.notify_all();
    return rc;
  }
  MMRESULT Reset() override {
    std::lock_guard<std::mutex> lock(st_->m);
    MMRESULT rc = st_->Check(dir_, SimWaveDriver::Op::kReset);
    if (rc != MMSYSERR_NOERROR) return rc;
    started_ = false;
    endPending_ = false;
    queue_.ReturnAll();
    st_->changed.notify_all();
    return rc;
  }
  // No thread of its own to wait for: closing takes no longer than a tick.
  MMRESULT Close() override { return Checked(SimWaveDriver::Op::kClose); }

  // Lock held. The driver's clock at `now`: moves a real-time device on by
  // the sound due since the last tick, kMaxCatchUp at most; the time beyond
  // that is dropped, so the device runs that much behind and a tick's work
  // stays bounded however late it is.
  void Tick(std::chrono::steady_clock::time_point now) {
    if (dir_ == Direction::kCapture && !started_) return;
    auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - origin_).count() * bytesPerSec_);
    due -= due % frame_;
    if (due <= due_) return;
    const std::uint64_t step = std::min<std::uint64_t>(due - due_, maxStep_);
    due_ = due;
    AdvanceLocked(static_cast<std::size_t>(step));
  }

  // Lock held. Moves the device on by `bytes` of sound, in chunks of a fixed
  // size: capture asks the source only while a block can take the sound,
  // playback takes no more than is queued.
  void AdvanceLocked(std::size_t bytes) {
    bytes -= bytes % frame_;
    if (dir_ == Direction::kCapture && !started_) return;
    const std::size_t before = queue_.Count();
    if (before == 0 && dir_ == Direction::kPlayback) return;
    const std::size_t chunk = scratch_.size();
    BYTE* buf = scratch_.data();
    bool moved = false;
    if (dir_ == Direction::kCapture) {
      for (std::size_t done = 0; done < bytes;) {
        const std::size_t n = std::min(chunk, bytes - done);
        if (queue_.Count() == 0) {  // nowhere to put it: lost, as in an overrun
          offset_ += bytes - done;
          break;
        }
        if (st_->source)
          st_->source(offset_, buf, n);
        else
          std::memset(buf, 0, n);
        offset_ += n;
        done += n;
        moved = queue_.Capture(buf, n) > 0 || moved;
      }
    } else {
      for (std::size_t done = 0; done < bytes;) {
        const std::size_t k = queue_.TakePlayback(buf, std::min(chunk, bytes - done));
        if (k == 0) break;
        st_->played.insert(st_->played.end(), buf, buf + k);
        queue_.Played(k);
        done += k;
        moved = true;
      }
      queue_.Played(0);  // empty blocks behind sound already played
    }
    if (moved || queue_.Count() != before) st_->changed.notify_all();
  }

 private:
  static constexpr std::size_t kChunk = 4096;

  MMRESULT Checked(SimWaveDriver::Op op) {
    std::lock_guard<std::mutex> lock(st_->m);
    return st_->Check(dir_, op);
  }

  std::shared_ptr<SimWaveDriver::State> st_;
  Direction dir_;
  WAVEFORMATEX format_;
  BlockQueue& queue_;
  std::size_t frame_;
  std::size_t maxStep_;  // bytes of sound a tick moves at most
  bool realTime_ = false;
  double bytesPerSec_ = 0;
  std::chrono::steady_clock::duration tick_{};
  // Below: guarded by st_->m.
  std::vector<BYTE> scratch_;  // one chunk of sound on its way
  bool started_ = false;
  bool endPending_ = false;   // stopped with no block queued: the next one marks the end
  std::uint64_t offset_ = 0;  // capture: bytes of sound since open, recorded or lost
  std::chrono::steady_clock::time_point origin_;
  std::uint64_t due_ = 0;  // bytes the clock has moved on since origin_
};

bool DefaultFormat(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
         (f.nChannels == 1 || f.nChannels == 2) && f.nSamplesPerSec >= 8000 && f.nSamplesPerSec <= 192000;
}

}  // namespace

SimWaveDriver::State::~State() {
  {
    std::lock_guard<std::mutex> lock(m);
    clockQuit = true;
    clockWake.notify_all();
  }
  if (clock.joinable()) clock.join();
}

void SimWaveDriver::State::RunClock() {
  using std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(m);
  auto next = steady_clock::now();
  while (!clockQuit) {
    auto tick = steady_clock::duration::max();
    for (SimStream* s : open)
      if (s->realTime()) tick = std::min(tick, s->tick());
    if (tick == steady_clock::duration::max()) {  // no real-time device open
      clockWake.wait(lock);
      next = steady_clock::now();
      continue;
    }
    // A late clock still sleeps half a tick, with the lock released: the
    // devices' callers always get their turn, and the lost time is dropped.
    next = std::max(next + tick, steady_clock::now() + tick / 2);
    while (!clockQuit && steady_clock::now() < next) clockWake.wait_until(lock, next);
    if (clockQuit) break;
    const auto now = steady_clock::now();
    for (SimStream* s : open)
      if (s->realTime()) s->Tick(now);
  }
}

SimStream* SimWaveDriver::State::Newest(Direction dir) const {
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if ((*it)->dir() == dir) return *it;
  return nullptr;
}

SimWaveDriver::SimWaveDriver() : state_(std::make_shared<State>()) {}
SimWaveDriver::~SimWaveDriver() = default;

void SimWaveDriver::SetPace(Pace pace, double speed) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->pace = pace;
  state_->speed = speed;
}

void SimWaveDriver::SetCaptureSource(Source source) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->source = std::move(source);
}

void SimWaveDriver::SetDeviceCount(Direction dir, UINT count) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->devices[Index(dir)] = count;
}

void SimWaveDriver::SetFormatCheck(std::function<bool(const WAVEFORMATEX&)> check) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->formatCheck = std::move(check);
}

void SimWaveDriver::Fail(Direction dir, Op op, MMRESULT code, int after, int times) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->faults[FaultKey{dir, op}] = Fault{code, after, times};
}

void SimWaveDriver::ClearFailures() {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->faults.clear();
}

bool SimWaveDriver::Advance(Direction dir, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->m);
  SimStream* s = state_->Newest(dir);
  if (s == nullptr) return false;
  s->AdvanceLocked(bytes);
  return true;
}

bool SimWaveDriver::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock<std::mutex> lock(state_->m);
    state_->changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(2)));
  }
}

std::size_t SimWaveDriver::Queued(Direction dir) const {
  std::lock_guard<std::mutex> lock(state_->m);
  SimStream* s = state_->Newest(dir);
  return s != nullptr ? s->queued() : 0;
}

bool SimWaveDriver::Started() const {
  std::lock_guard<std::mutex> lock(state_->m);
  SimStream* s = state_->Newest(Direction::kCapture);
  return s != nullptr && s->started();
}

int SimWaveDriver::OpenDevices(Direction dir) const {
  std::lock_guard<std::mutex> lock(state_->m);
  return static_cast<int>(
      std::count_if(state_->open.begin(), state_->open.end(), [dir](SimStream* s) { return s->dir() == dir; }));
}

int SimWaveDriver::Opens(Direction dir) const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->opens[Index(dir)];
}

WAVEFORMATEX SimWaveDriver::LastFormat(Direction dir) const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->lastFormat[Index(dir)];
}

std::vector<BYTE> SimWaveDriver::Played() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->played;
}

std::size_t SimWaveDriver::PlayedBytes() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->played.size();
}

std::vector<BYTE> SimWaveDriver::Written() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->written;
}

void SimWaveDriver::ClearLogs() {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->played.clear();
  state_->written.clear();
}

UINT SimWaveDriver::DeviceCount(Direction dir) {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->devices[Index(dir)];
}

MMRESULT SimWaveDriver::Open(Direction dir, const WAVEFORMATEX& format, BlockQueue& queue, bool queryOnly,
                             std::unique_ptr<DeviceStream>* stream) {
  std::lock_guard<std::mutex> lock(state_->m);
  if (state_->devices[Index(dir)] == 0) return MMSYSERR_NODRIVER;
  const bool ok = state_->formatCheck ? state_->formatCheck(format) : DefaultFormat(format);
  if (!ok) return WAVERR_BADFORMAT;
  if (queryOnly) return MMSYSERR_NOERROR;
  MMRESULT rc = state_->Check(dir, Op::kOpen);
  if (rc != MMSYSERR_NOERROR) return rc;
  *stream = std::make_unique<SimStream>(state_, dir, format, queue);
  ++state_->opens[Index(dir)];
  state_->lastFormat[Index(dir)] = format;
  state_->changed.notify_all();
  return MMSYSERR_NOERROR;
}

}  // namespace kelpix::wave
