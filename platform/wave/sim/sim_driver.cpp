#include "platform/wave/sim/sim_driver.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace kelpix::wave {

namespace {
struct FaultKey {
  Direction dir;
  SimWaveDriver::Op op;
  bool operator<(const FaultKey& o) const {
    return dir != o.dir ? dir < o.dir : op < o.op;
  }
};
struct Fault {
  MMRESULT code;
  int after;
  int times;
};
class SimStream;
}  // namespace

struct SimWaveDriver::State {
  mutable std::mutex m;
  std::condition_variable changed;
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
  SimStream(std::shared_ptr<SimWaveDriver::State> st, Direction dir, const WAVEFORMATEX& f, BlockQueue& q)
      : st_(std::move(st)), dir_(dir), format_(f), queue_(q), frame_(FrameBytes(f)) {
    // Lock held by the caller.
    st_->open.push_back(this);
    if (st_->pace == SimWaveDriver::Pace::kRealTime) {
      speed_ = st_->speed > 0 ? st_->speed : 1.0;
      clock_ = std::thread([this] { RunClock(); });
    }
  }

  ~SimStream() override {
    {
      std::lock_guard<std::mutex> lock(st_->m);
      quit_ = true;
      st_->changed.notify_all();
    }
    if (clock_.joinable()) clock_.join();
    std::lock_guard<std::mutex> lock(st_->m);
    st_->open.remove(this);
    st_->changed.notify_all();
  }

  Direction dir() const { return dir_; }
  bool started() const { return started_; }
  std::size_t queued() const { return queue_.Count(); }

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
    st_->changed.notify_all();
  }
  MMRESULT Start() override {
    std::lock_guard<std::mutex> lock(st_->m);
    MMRESULT rc = st_->Check(dir_, SimWaveDriver::Op::kStart);
    if (rc == MMSYSERR_NOERROR && !started_) {
      started_ = true;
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
    started_ = false;
    queue_.ReturnPartial();
    st_->changed.notify_all();
    return rc;
  }
  MMRESULT Reset() override {
    std::lock_guard<std::mutex> lock(st_->m);
    MMRESULT rc = st_->Check(dir_, SimWaveDriver::Op::kReset);
    if (rc != MMSYSERR_NOERROR) return rc;
    started_ = false;
    queue_.ReturnAll();
    st_->changed.notify_all();
    return rc;
  }
  MMRESULT Close() override { return Checked(SimWaveDriver::Op::kClose); }

  // Lock held.
  void AdvanceLocked(std::size_t bytes) {
    bytes -= bytes % frame_;
    std::vector<BYTE> buf(bytes);
    if (dir_ == Direction::kCapture) {
      if (!started_) return;
      if (st_->source)
        st_->source(offset_, buf.data(), bytes);
      offset_ += bytes;
      queue_.Capture(buf.data(), bytes);
    } else {
      std::size_t k = queue_.TakePlayback(buf.data(), bytes);
      st_->played.insert(st_->played.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
      queue_.Played(k);
    }
    st_->changed.notify_all();
  }

 private:
  MMRESULT Checked(SimWaveDriver::Op op) {
    std::lock_guard<std::mutex> lock(st_->m);
    return st_->Check(dir_, op);
  }

  void RunClock() {
    using namespace std::chrono;
    const auto tick = duration_cast<steady_clock::duration>(duration<double>(0.005 / speed_));
    const double bytesPerSec = static_cast<double>(format_.nSamplesPerSec) * static_cast<double>(frame_) * speed_;
    std::unique_lock<std::mutex> lock(st_->m);
    origin_ = steady_clock::now();
    auto next = origin_;
    while (!quit_) {
      next = std::max(next + tick, steady_clock::now());
      st_->changed.wait_until(lock, next, [this] { return quit_; });
      if (quit_) break;
      if (dir_ == Direction::kCapture && !started_) continue;
      auto elapsed = duration<double>(steady_clock::now() - origin_).count();
      auto due = static_cast<std::uint64_t>(elapsed * bytesPerSec);
      due -= due % frame_;
      if (due > due_) {
        AdvanceLocked(static_cast<std::size_t>(due - due_));
        due_ = due;
      }
    }
  }

  std::shared_ptr<SimWaveDriver::State> st_;
  Direction dir_;
  WAVEFORMATEX format_;
  BlockQueue& queue_;
  std::size_t frame_;
  bool started_ = false;
  bool quit_ = false;
  std::uint64_t offset_ = 0;  // capture: bytes recorded since open
  double speed_ = 1.0;
  std::chrono::steady_clock::time_point origin_;
  std::uint64_t due_ = 0;  // bytes the clock has moved on since origin_
  std::thread clock_;
};

bool DefaultFormat(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
         (f.nChannels == 1 || f.nChannels == 2) && f.nSamplesPerSec >= 8000 && f.nSamplesPerSec <= 192000;
}

}  // namespace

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
  return static_cast<int>(std::count_if(state_->open.begin(), state_->open.end(),
                                        [dir](SimStream* s) { return s->dir() == dir; }));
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
