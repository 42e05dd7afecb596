/*
 * Keeps the caller's wave blocks in order and works out when each can go back, with one mutex
 * guarding the state. Capture fills the front block until it is full. Playback copies bytes out
 * first and hears later that they were played, so two running byte totals decide which leading
 * blocks are finished. Both directions end in ReturnFront, which marks the block and passes it to
 * done_.
 */
#include <algorithm>
#include <cstring>

#include "platform/wave/driver.h"

namespace kelpix::wave {

std::size_t FrameBytes(const WAVEFORMATEX& f) {
  if (f.nChannels == 0 || f.wBitsPerSample == 0 || f.wBitsPerSample % 8 != 0) return 0;
  return static_cast<std::size_t>(f.wBitsPerSample / 8) * f.nChannels;
}

BlockQueue::BlockQueue(Done done) : done_(std::move(done)) {}

void BlockQueue::Push(WAVEHDR* hdr) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{hdr, 0, 0});
}

std::size_t BlockQueue::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// The entry is popped and the flags are set before done_ runs, because the receiver may reuse the
// header at once. done_ must not call back into this queue: mutex_ is held and is not recursive.
void BlockQueue::ReturnFront() {
  WAVEHDR* hdr = entries_.front().hdr;
  entries_.pop_front();
  if (takenWhole_ > 0) --takenWhole_;
  hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  done_(hdr);
}

std::size_t BlockQueue::Capture(const void* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* src = static_cast<const char*>(data);
  std::size_t taken = 0;
  while (!entries_.empty()) {
    WAVEHDR* hdr = entries_.front().hdr;
    std::size_t room = hdr->dwBufferLength - hdr->dwBytesRecorded;
    std::size_t k = std::min(room, n - taken);
    if (k > 0) {
      std::memcpy(hdr->lpData + hdr->dwBytesRecorded, src + taken, k);
      hdr->dwBytesRecorded += static_cast<DWORD>(k);
      taken += k;
    }
    // A zero-length block passes this test too and goes back without taking any bytes.
    if (hdr->dwBytesRecorded < hdr->dwBufferLength) break;
    ReturnFront();
    if (taken == n) break;
  }
  return taken;
}

void BlockQueue::ReturnPartial() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!entries_.empty() && entries_.front().hdr->dwBytesRecorded > 0) ReturnFront();
}

bool BlockQueue::ReturnFirst() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) return false;
  ReturnFront();
  return true;
}

std::size_t BlockQueue::TakePlayback(void* out, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* dst = static_cast<char*>(out);
  std::size_t copied = 0;
  while (takenWhole_ < entries_.size()) {
    Entry& e = entries_[takenWhole_];
    std::size_t k = std::min<std::size_t>(e.hdr->dwBufferLength - e.taken, n - copied);
    if (k > 0) {
      std::memcpy(dst + copied, e.hdr->lpData + e.taken, k);
      e.taken += k;
      copied += k;
      takenTotal_ += k;
    }
    if (e.taken < e.hdr->dwBufferLength) break;
    // Blocks of 100 and 50 bytes get ends 100 and 150. After Played(120) the first goes back and
    // BytesToNextReturn gives 30.
    e.end = takenTotal_;
    ++takenWhole_;
  }
  return copied;
}

bool BlockQueue::HasUnsent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return takenWhole_ < entries_.size();
}

void BlockQueue::Played(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cap keeps a device that reports more than it took from finishing later blocks early.
  playedTotal_ = std::min<std::uint64_t>(playedTotal_ + n, takenTotal_);
  while (takenWhole_ > 0 && entries_.front().end <= playedTotal_) ReturnFront();
}

std::int64_t BlockQueue::BytesToNextReturn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (takenWhole_ == 0) return -1;
  return static_cast<std::int64_t>(entries_.front().end - playedTotal_);
}

void BlockQueue::ReturnAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entries_.empty()) ReturnFront();
  takenWhole_ = 0;
  takenTotal_ = 0;
  playedTotal_ = 0;
}

}  // namespace kelpix::wave
