#include "platform/wave/alsa/alsa_driver.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpix::wave {

namespace {

// Latency asked of ALSA; the period is about a quarter of it.
constexpr unsigned kLatencyUs = 80000;
// How long a call waits for the device thread to carry out a command.
constexpr std::chrono::seconds kAnswerDeadline{5};
// How long a stopping capture goes on reading sound captured before the stop.
constexpr std::chrono::seconds kFinishLimit{3};

snd_pcm_format_t AlsaFormat(const WAVEFORMATEX& f) {
  switch (f.wBitsPerSample) {
    case 8:
      return SND_PCM_FORMAT_U8;
    case 16:
      return SND_PCM_FORMAT_S16_LE;
    case 24:
      return SND_PCM_FORMAT_S24_3LE;
    case 32:
      return SND_PCM_FORMAT_S32_LE;
    default:
      return SND_PCM_FORMAT_UNKNOWN;
  }
}

MMRESULT OpenError(int err) {
  switch (-err) {
    case EBUSY:
      return MMSYSERR_ALLOCATED;
    case ENOMEM:
      return MMSYSERR_NOMEM;
    default:
      return MMSYSERR_NODRIVER;
  }
}

class AlsaStream : public DeviceStream {
 public:
  AlsaStream(snd_pcm_t* pcm, Direction dir, const WAVEFORMATEX& f, BlockQueue& q, snd_pcm_uframes_t buffer,
             snd_pcm_uframes_t period)
      : pcm_(pcm),
        dir_(dir),
        queue_(q),
        frame_(FrameBytes(f)),
        rate_(f.nSamplesPerSec),
        buffer_(buffer),
        period_(period) {
    tmp_.resize(static_cast<std::size_t>(period_) * frame_);
    watchdogMs_ = static_cast<int>(std::max<snd_pcm_uframes_t>(2 * period_ * 1000 / std::max(rate_, 1u), 10));
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd_ >= 0) thread_ = std::thread([this] { Run(); });
  }

  // The wave layer destroys a stream only after Close succeeded (the device
  // thread has ended) or when it never started.
  ~AlsaStream() override {
    if (thread_.joinable()) {
      Command(Cmd::kQuit);
      thread_.join();
    }
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    if (eventFd_ >= 0) close(eventFd_);
  }

  // Ends the device thread; a thread that does not answer in time keeps the
  // device open and the call says so instead of waiting for ever.
  MMRESULT Close() override {
    if (!thread_.joinable()) return MMSYSERR_NOERROR;
    MMRESULT rc = Command(Cmd::kQuit);
    if (rc != MMSYSERR_NOERROR) return rc;
    thread_.join();
    return MMSYSERR_NOERROR;
  }

  bool ok() const { return eventFd_ >= 0; }

  void Queued() override { Wake(); }
  MMRESULT Start() override { return Command(Cmd::kStart); }
  MMRESULT Stop() override { return Command(Cmd::kStop); }
  MMRESULT Reset() override { return Command(Cmd::kReset); }

 private:
  enum class Cmd { kNone, kStart, kStop, kReset, kQuit };

  void Wake() {
    std::uint64_t one = 1;
    ssize_t n = write(eventFd_, &one, sizeof one);
    (void)n;  // a full counter is still readable
  }

  // Hands a command to the device thread and waits for its result, at most
  // kAnswerDeadline; MMSYSERR_HANDLEBUSY when the thread did not answer (a
  // command it has not taken yet is then still carried out later).
  MMRESULT Command(Cmd c) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    if (!cv_.wait_until(lock, deadline, [this] { return cmd_ == Cmd::kNone; })) {
      if (c != Cmd::kQuit) return MMSYSERR_HANDLEBUSY;  // a quit supersedes the pending command
    }
    cmd_ = c;
    const std::uint64_t ticket = ++issued_;
    Wake();
    if (!cv_.wait_until(lock, deadline, [this, ticket] { return answered_ >= ticket; })) return MMSYSERR_HANDLEBUSY;
    return result_;
  }

  MMRESULT Execute(Cmd c) {
    switch (c) {
      case Cmd::kStart:
        if (dir_ != Direction::kCapture) return MMSYSERR_NOTSUPPORTED;
        if (!running_) {
          snd_pcm_state_t st = snd_pcm_state(pcm_);
          if (st != SND_PCM_STATE_PREPARED && st != SND_PCM_STATE_RUNNING) snd_pcm_prepare(pcm_);
          int err = snd_pcm_start(pcm_);
          if (err < 0 && snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) return MMSYSERR_ERROR;
          running_ = true;
          broken_ = false;
          finishing_ = false;
          endPending_ = false;
          started_ = std::chrono::steady_clock::now();
          framesIn_ = 0;
        }
        return MMSYSERR_NOERROR;
      case Cmd::kStop:
        if (dir_ != Direction::kCapture) return MMSYSERR_NOTSUPPORTED;
        if (running_ && !finishing_) {
          // Sound reaches us late (a sound server's latency): everything
          // captured up to now is read before the PCM is dropped. The clock
          // since the start says how much that is; what is available now is
          // the least.
          const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
          std::uint64_t target = static_cast<std::uint64_t>(seconds * rate_);
          snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
          if (avail > 0) target = std::max<std::uint64_t>(target, framesIn_ + static_cast<std::uint64_t>(avail));
          finishTarget_ = target;
          finishBy_ = std::chrono::steady_clock::now() + kFinishLimit;
          finishing_ = true;
        } else if (!finishing_) {
          EndCapture();
        }
        return MMSYSERR_NOERROR;
      case Cmd::kReset:
        Halt();
        finishing_ = false;
        endPending_ = false;
        queue_.ReturnAll();
        return MMSYSERR_NOERROR;
      case Cmd::kQuit:
      case Cmd::kNone:
        break;
    }
    return MMSYSERR_NOERROR;
  }

  // A stop is complete: the PCM is dropped and the block in progress (or,
  // with none queued, the next one) goes back as the end of the capture.
  void EndCapture() {
    Halt();
    finishing_ = false;
    endPending_ = !queue_.ReturnFirst();
  }

  // Drops whatever the PCM holds and leaves it prepared.
  void Halt() {
    running_ = false;
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
    inBuffer_ = 0;
    pending_ = 0;
    broken_ = false;
  }

  void Recover(int err) {
    if (snd_pcm_recover(pcm_, err, 1) < 0) {
      broken_ = true;  // left alone until the next reset
      return;
    }
    if (dir_ == Direction::kCapture && running_) snd_pcm_start(pcm_);
  }

  // Reads what the PCM has recorded, at most one buffer's worth a turn.
  void ServiceCapture() {
    for (snd_pcm_uframes_t done = 0; done < buffer_;) {
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail < 0) {
        Recover(static_cast<int>(avail));
        return;
      }
      if (avail == 0) return;
      // Whatever is there, a period at most: a plugin may signal less than a
      // period. A stopping capture reads no further than the stop.
      auto frames = std::min(static_cast<snd_pcm_uframes_t>(avail), period_);
      if (finishing_) {
        if (framesIn_ >= finishTarget_) return;
        frames = static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(frames, finishTarget_ - framesIn_));
      }
      // Some plugins (the file plugin past its input) leave the buffer as it was.
      std::memset(tmp_.data(), 0, frames * frame_);
      snd_pcm_sframes_t r = snd_pcm_readi(pcm_, tmp_.data(), frames);
      if (r == -EAGAIN) return;
      if (r < 0) {
        Recover(static_cast<int>(r));
        return;
      }
      queue_.Capture(tmp_.data(), static_cast<std::size_t>(r) * frame_);
      framesIn_ += static_cast<std::uint64_t>(r);
      done += static_cast<snd_pcm_uframes_t>(r);
    }
  }

  // Hands back played blocks and writes queued sound while there is room.
  // Sets how to wait next: on the PCM, and/or with a timeout.
  void ServicePlayback(bool* usePcm, int* timeoutMs) {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0) {
      // Underrun: everything written has been played.
      queue_.Played(static_cast<std::size_t>(inBuffer_) * frame_);
      inBuffer_ = 0;
      Recover(static_cast<int>(avail));
      if (broken_) return;
      avail = snd_pcm_avail_update(pcm_);
      if (avail < 0) avail = static_cast<snd_pcm_sframes_t>(buffer_);
    }
    snd_pcm_sframes_t held = static_cast<snd_pcm_sframes_t>(buffer_) - avail;
    if (held < 0) held = 0;
    if (held < inBuffer_) {
      queue_.Played(static_cast<std::size_t>(inBuffer_ - held) * frame_);
      inBuffer_ = held;
    }
    while (avail > 0) {
      std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(avail) * frame_, tmp_.size());
      if (pending_ < room) pending_ += queue_.TakePlayback(tmp_.data() + pending_, room - pending_);
      if (pending_ % frame_ != 0 && pending_ < frame_ && !queue_.HasUnsent()) {
        std::memset(tmp_.data() + pending_, 0, frame_ - pending_);  // a block ended inside a frame
        pending_ = frame_;
      }
      snd_pcm_uframes_t frames = pending_ / frame_;
      if (frames == 0) break;
      snd_pcm_sframes_t r = snd_pcm_writei(pcm_, tmp_.data(), frames);
      if (r == -EAGAIN) break;
      if (r < 0) {
        queue_.Played(static_cast<std::size_t>(inBuffer_) * frame_);
        inBuffer_ = 0;
        Recover(static_cast<int>(r));
        if (broken_) return;
        continue;
      }
      std::size_t bytes = static_cast<std::size_t>(r) * frame_;
      std::memmove(tmp_.data(), tmp_.data() + bytes, pending_ - bytes);
      pending_ -= bytes;
      inBuffer_ += r;
      avail -= r;
    }
    if (inBuffer_ > 0 && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    queue_.Played(0);  // empty blocks behind sound already played
    if (pending_ > 0 || queue_.HasUnsent()) {
      *usePcm = true;  // the buffer is full: wait for room
      return;
    }
    std::int64_t next = queue_.BytesToNextReturn();
    if (next >= 0 && inBuffer_ > 0) {
      // Only sound already written is left: wake when the next block has played.
      std::int64_t ms = next / static_cast<std::int64_t>(frame_) * 1000 / rate_ + 1;
      *timeoutMs = static_cast<int>(std::clamp<std::int64_t>(ms, 2, 1000));
    }
  }

  void Run() {
    const int nPcm = std::max(0, snd_pcm_poll_descriptors_count(pcm_));
    std::vector<pollfd> fds(1 + static_cast<std::size_t>(nPcm));
    for (;;) {
      Cmd c;
      std::uint64_t ticket;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        c = cmd_;
        ticket = issued_;
      }
      if (c != Cmd::kNone) {
        MMRESULT r = Execute(c);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (issued_ == ticket) cmd_ = Cmd::kNone;  // else a quit came meanwhile
          result_ = r;
          answered_ = ticket;
        }
        cv_.notify_all();
        if (c == Cmd::kQuit) return;
      }
      bool usePcm = false;
      int timeout = -1;
      if (!broken_) {
        if (dir_ == Direction::kCapture) {
          if (running_) {
            ServiceCapture();
            usePcm = running_ && !broken_;
          }
          if (finishing_) {
            if (framesIn_ >= finishTarget_ || broken_ || std::chrono::steady_clock::now() >= finishBy_) {
              EndCapture();
              usePcm = false;
            } else {
              timeout = 20;  // look at the limit even when no sound comes
            }
          }
          // Stopped with no block queued: the next block queued ends the capture, empty.
          if (endPending_ && queue_.ReturnFirst()) endPending_ = false;
        } else {
          ServicePlayback(&usePcm, &timeout);
          if (broken_) usePcm = false;
        }
      }
      fds[0] = pollfd{eventFd_, POLLIN, 0};
      int n = 1;
      if (usePcm && nPcm > 0) {
        n += snd_pcm_poll_descriptors(pcm_, fds.data() + 1, static_cast<unsigned>(nPcm));
        // Some plugins (pulse) can miss a wake-up: look again after two periods at most.
        if (timeout < 0 || timeout > watchdogMs_) timeout = watchdogMs_;
      }
      int pr = poll(fds.data(), static_cast<nfds_t>(n), timeout);
      if (pr < 0 && errno != EINTR) timeout = 1;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        ssize_t k = read(eventFd_, &v, sizeof v);
        (void)k;
      }
      if (n > 1) {
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(pcm_, fds.data() + 1, static_cast<unsigned>(n - 1), &revents);
      }
    }
  }

  snd_pcm_t* pcm_;
  Direction dir_;
  BlockQueue& queue_;
  std::size_t frame_;
  unsigned rate_;
  snd_pcm_uframes_t buffer_;
  snd_pcm_uframes_t period_;
  int watchdogMs_ = 40;
  int eventFd_ = -1;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable cv_;
  Cmd cmd_ = Cmd::kNone;
  std::uint64_t issued_ = 0;    // commands handed over
  std::uint64_t answered_ = 0;  // the last one carried out
  MMRESULT result_ = MMSYSERR_NOERROR;

  // Device thread only.
  bool running_ = false;     // capture started
  bool finishing_ = false;   // capture: stopped, still reading what was captured before
  bool endPending_ = false;  // capture: stopped with no block queued; the next one ends it
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point finishBy_;
  std::uint64_t framesIn_ = 0;      // capture: frames read since the start
  std::uint64_t finishTarget_ = 0;  // capture: frames captured up to the stop
  bool broken_ = false;             // recovery failed
  snd_pcm_sframes_t inBuffer_ = 0;  // playback: frames written, not yet played
  std::size_t pending_ = 0;         // playback: bytes taken into tmp_, not yet written
  std::vector<char> tmp_;
};

}  // namespace

namespace {
// ALSA's own messages would go to standard error; a device that cannot be
// used is reported by the result codes alone.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

AlsaWaveDriver::AlsaWaveDriver(std::string pcmName) : pcm_(std::move(pcmName)) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(&QuietAlsa); });
  if (pcm_.empty()) {
    const char* env = std::getenv("KELPIX_ALSA_DEVICE");
    pcm_ = env != nullptr && *env != '\0' ? env : "default";
  }
}

UINT AlsaWaveDriver::DeviceCount(Direction) { return 1; }

MMRESULT AlsaWaveDriver::Open(Direction dir, const WAVEFORMATEX& format, BlockQueue& queue, bool queryOnly,
                              std::unique_ptr<DeviceStream>* stream) {
  const snd_pcm_format_t fmt = AlsaFormat(format);
  if (fmt == SND_PCM_FORMAT_UNKNOWN || format.nChannels == 0) return WAVERR_BADFORMAT;
  snd_pcm_t* pcm = nullptr;
  const snd_pcm_stream_t kind = dir == Direction::kCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int err = snd_pcm_open(&pcm, pcm_.c_str(), kind, SND_PCM_NONBLOCK);
  if (err < 0) return OpenError(err);
  err = snd_pcm_set_params(pcm, fmt, SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels, format.nSamplesPerSec, 1,
                           kLatencyUs);
  snd_pcm_uframes_t buffer = 0, period = 0;
  if (err >= 0) err = snd_pcm_get_params(pcm, &buffer, &period);
  if (err < 0 || period == 0 || buffer < period) {
    snd_pcm_close(pcm);
    return WAVERR_BADFORMAT;
  }
  if (queryOnly) {
    snd_pcm_close(pcm);
    return MMSYSERR_NOERROR;
  }
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm, sw) >= 0) {
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    if (dir == Direction::kPlayback) snd_pcm_sw_params_set_start_threshold(pcm, sw, 1);
    snd_pcm_sw_params(pcm, sw);
  }
  auto s = std::make_unique<AlsaStream>(pcm, dir, format, queue, buffer, period);
  if (!s->ok()) return MMSYSERR_NOMEM;  // the stream closes the PCM
  *stream = std::move(s);
  return MMSYSERR_NOERROR;
}

}  // namespace kelpix::wave
