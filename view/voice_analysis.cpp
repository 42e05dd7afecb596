#include "view/voice_analysis.h"
#include "view/voice_analysis_testing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "pitch/compare_f0.h"
#include "pitch/track_f0.h"
#include "platform/mmio/mmio.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

// The reference's hash, compiled in (no library to load at start-up).
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

const int MIN_TRACK_SAMPLES = 440;  // the tracker's minimum input
const int RUN_FRAMES = 10;          // frames after the first that confirm a run

// Closes an open multimedia file when it goes out of scope.
struct MmioCloser {
  HMMIO h;
  ~MmioCloser() {
    if (h) mmioClose(h, 0);
  }
};

// The energy of one trimming frame: a float sum of the squares in sample
// order. The sum of a float and a 32-bit square is exact in double, so
// rounding the double sum to float rounds once per addition.
float FrameEnergy(const short* frame) {
  float energy = 0.0f;
  for (int i = 0; i < CVoiceAnalysis::TRIM_FRAME; i++) {
    const int s = frame[i];
    energy = (float)((double)energy + s * s);
  }
  return energy;
}

// (GCC's target pragma; other compilers take the lanes in double.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KELPIX_TRIM_FMA 1
// Rounding to float the exact sum of a float and a square is what one fused
// multiply-add in float does: energy = fma(s, s, energy) is FrameEnergy's
// step, with eight frames to a vector and no conversions on the chain.
// Sixteen frames at a time (two chains), their samples eight by eight
// turned into eight vectors of one sample of each frame. Returns the frames
// done, a multiple of eight.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
int FrameEnergiesFma(const short* buffer, int n, float* energy) {
  constexpr int F = CVoiceAnalysis::TRIM_FRAME;
  static_assert(F % 8 == 0, "frames are taken eight samples at a time");
  // Sample i ... i + 7 of frames f ... f + 7 as rows[j] = sample i + j of each.
  auto rows = [](const short* frame, int i, __m256 out[8]) {
    __m256 r[8];
    for (int f = 0; f < 8; f++) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + f * F + i));
      r[f] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(s));
    }
    __m256 t[8], u[8];
    for (int f = 0; f < 8; f += 2) {
      t[f] = _mm256_unpacklo_ps(r[f], r[f + 1]);
      t[f + 1] = _mm256_unpackhi_ps(r[f], r[f + 1]);
    }
    for (int h = 0; h < 8; h += 4) {
      u[h] = _mm256_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(1, 0, 1, 0));
      u[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(3, 2, 3, 2));
      u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(1, 0, 1, 0));
      u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int j = 0; j < 4; j++) {
      out[j] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
      out[j + 4] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
    }
  };
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    const short* a = buffer + k * F;
    const short* b = a + 8 * F;
    __m256 low = _mm256_setzero_ps(), high = _mm256_setzero_ps();
    for (int i = 0; i < F; i += 8) {
      __m256 x[8], y[8];
      rows(a, i, x);
      rows(b, i, y);
      for (int j = 0; j < 8; j++) {
        low = _mm256_fmadd_ps(x[j], x[j], low);
        high = _mm256_fmadd_ps(y[j], y[j], high);
      }
    }
    _mm256_storeu_ps(energy + k, low);
    _mm256_storeu_ps(energy + k + 8, high);
  }
  for (; k + 8 <= n; k += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (int i = 0; i < F; i += 8) {
      __m256 x[8];
      rows(buffer + k * F, i, x);
      for (int j = 0; j < 8; j++) sum = _mm256_fmadd_ps(x[j], x[j], sum);
    }
    _mm256_storeu_ps(energy + k, sum);
  }
  return k;
}
#pragma GCC pop_options

bool HasFma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

std::atomic<bool> trimFmaWanted{true};  // (tests) the fused path where there is one

}  // namespace

// With fused multiply-adds, sixteen frames a time (FrameEnergiesFma).
// Otherwise eight frames side by side: every lane makes exactly the
// additions and roundings of FrameEnergy, so only the waits for the
// roundings overlap.
void CVoiceAnalysis::TrimFrameEnergies(const short* buffer, int n, float* energy) {
#if defined(KELPIX_TRIM_FMA)
  if (HasFma() && trimFmaWanted.load(std::memory_order_relaxed)) {
    const int k = FrameEnergiesFma(buffer, n, energy);
    for (int j = k; j < n; j++) energy[j] = FrameEnergy(buffer + j * TRIM_FRAME);
    return;
  }
#endif
  typedef double Lanes __attribute__((vector_size(32)));
  typedef float NarrowLanes __attribute__((vector_size(16)));
  constexpr int F = TRIM_FRAME;
  static_assert(F % 4 == 0, "frames are taken four samples at a time");
  // Four samples of four frames, frame by frame, as four vectors of one
  // sample of each frame.
  auto transpose = [](const double* f0, const double* f1, const double* f2, const double* f3, Lanes out[4]) {
    Lanes a0, a1, a2, a3;
    std::memcpy(&a0, f0, sizeof a0);
    std::memcpy(&a1, f1, sizeof a1);
    std::memcpy(&a2, f2, sizeof a2);
    std::memcpy(&a3, f3, sizeof a3);
    const Lanes b0 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6);
    const Lanes b1 = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
    const Lanes c0 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6);
    const Lanes c1 = __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
    out[0] = __builtin_shufflevector(b0, c0, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(b1, c1, 0, 1, 4, 5);
    out[2] = __builtin_shufflevector(b0, c0, 2, 3, 6, 7);
    out[3] = __builtin_shufflevector(b1, c1, 2, 3, 6, 7);
  };
  // sum = float(sum + square), lane by lane.
  auto add = [](Lanes& sum, const Lanes& square) {
    sum = __builtin_convertvector(__builtin_convertvector(sum + square, NarrowLanes), Lanes);
  };
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    // The squares of each of the eight frames, exact in double.
    alignas(32) double squares[8][F];
    for (int f = 0; f < 8; f++) {
      const short* frame = buffer + (k + f) * F;
      for (int i = 0; i < F; i++) squares[f][i] = (double)frame[i] * frame[i];
    }
    Lanes low = {0.0, 0.0, 0.0, 0.0}, high = low;
    for (int i = 0; i < F; i += 4) {
      Lanes l[4], h[4];
      transpose(squares[0] + i, squares[1] + i, squares[2] + i, squares[3] + i, l);
      transpose(squares[4] + i, squares[5] + i, squares[6] + i, squares[7] + i, h);
      for (int j = 0; j < 4; j++) {
        add(low, l[j]);
        add(high, h[j]);
      }
    }
    for (int f = 0; f < 4; f++) {
      energy[k + f] = (float)low[f];
      energy[k + 4 + f] = (float)high[f];
    }
  }
  for (; k < n; k++) energy[k] = FrameEnergy(buffer + k * F);
}

CVoiceAnalysis::CVoiceAnalysis()
    : m_nSamples(0), m_pSamples(nullptr), m_pOtherPitch(nullptr), m_pMainPitch(nullptr), m_nMainPitch(0) {}

CVoiceAnalysis::~CVoiceAnalysis() { ReleaseBuffers(); }

void CVoiceAnalysis::AllocateBuffers() {
  ReleaseBuffers();
  m_nSamples = 0;
  m_pSamples = new short[MAX_WAVE_SAMPLES]();
  m_pOtherPitch = new float[MAX_PITCH_FRAMES]();
  m_pMainPitch = new float[MAX_PITCH_FRAMES]();
  m_nMainPitch = 0;
}

void CVoiceAnalysis::ReleaseBuffers() {
  delete[] m_pSamples;
  delete[] m_pOtherPitch;
  delete[] m_pMainPitch;
  m_pSamples = nullptr;
  m_pOtherPitch = nullptr;
  m_pMainPitch = nullptr;
}

CVoiceAnalysis::WaveReadResult CVoiceAnalysis::ReadWaveData(const char* path, short* buffer, int capacity, int& count,
                                                            WaveFileInfo* info) {
  if (path == nullptr || buffer == nullptr || capacity < 0) return WAVE_CANNOT_OPEN;
  MMIOINFO open{};
  MmioCloser file{mmioOpenA(path, &open, MMIO_READ)};
  if (!file.h) return open.wErrorRet == MMIOERR_INVALIDFILE ? WAVE_NOT_A_FILE : WAVE_CANNOT_OPEN;

  MMCKINFO riff{};
  riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
  if (mmioDescend(file.h, &riff, nullptr, MMIO_FINDRIFF) != MMSYSERR_NOERROR) return WAVE_NO_RIFF;

  MMCKINFO fmt{};
  fmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
  if (mmioDescend(file.h, &fmt, &riff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR) return WAVE_NO_FORMAT;
  PCMWAVEFORMAT format{};
  const LONG want = fmt.cksize < sizeof format ? static_cast<LONG>(fmt.cksize) : static_cast<LONG>(sizeof format);
  if (want > 0 && mmioRead(file.h, &format, want) != want) format = PCMWAVEFORMAT{};
  mmioAscend(file.h, &fmt, 0);

  MMCKINFO data{};
  data.ckid = mmioFOURCC('d', 'a', 't', 'a');
  if (mmioDescend(file.h, &data, &riff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR) return WAVE_NO_DATA;

  // The data is taken as 16-bit mono whatever the format says; only as much
  // as the buffer holds is read, and only as much as the file holds.
  const DWORD declared = data.cksize / 2;
  const int wanted = declared > static_cast<DWORD>(capacity) ? capacity : static_cast<int>(declared);
  const LONG start = mmioSeek(file.h, 0, SEEK_CUR);
  const LONG got = wanted > 0 ? mmioRead(file.h, buffer, wanted * 2) : 0;
  const LONG end = mmioSeek(file.h, 0, SEEK_END);
  count = got > 0 ? static_cast<int>(got / 2) : 0;
  if (info) {
    // What the file holds of the chunk; a file larger than a LONG
    // reaches is taken to hold all of it.
    const DWORD present = start < 0 || end < 0                            ? data.cksize
                          : static_cast<DWORD>(end - start) < data.cksize ? static_cast<DWORD>(end - start)
                                                                          : data.cksize;
    info->format = format;
    info->dataSize = data.cksize;
    info->dataPresent = present;
    info->samplesRead = count;
    info->truncated = present / 2 > static_cast<DWORD>(capacity);
    info->shortOfData = present < data.cksize;
  }
  return WAVE_READ_OK;
}

void CVoiceAnalysis::ReadWave(const char* path, short* buffer, int& count) { ReadWaveEx(path, buffer, count, nullptr); }

CVoiceAnalysis::WaveReadResult CVoiceAnalysis::ReadWaveEx(const char* path, short* buffer, int& count,
                                                          WaveFileInfo* info) {
  // Leave room for what trimming may add.
  int read = 0;
  const WaveReadResult result = ReadWaveData(path, buffer, MAX_WAVE_SAMPLES - TRIM_ROOM, read, info);
  if (result != WAVE_READ_OK) return result;
  count = TrimSilence(buffer, read, 1.0f);
  if (count <= 0) count = 0;
  OnWaveRead();
  return result;
}

float CVoiceAnalysis::ComparePitch(short* buffer, int count) {
  // The tracker takes no fewer than 440 samples; a shorter buffer counts
  // as an empty one.
  if (m_nSamples < MIN_TRACK_SAMPLES || count < MIN_TRACK_SAMPLES) return 0.0f;

  m_nMainPitch = 0;
  std::unique_ptr<float[]> other(new float[MAX_PITCH_FRAMES]);
  const int nOther = TrackBoth(buffer, count, other.get());
  return compare_f0(m_pMainPitch, m_nMainPitch, other.get(), nOther, m_pOtherPitch);
}

int CVoiceAnalysis::TrackBoth(const short* buffer, int count, float* other) {
  // Two tracks at once take as long as the longer; one after the other,
  // each split over two threads, about half the sum and 6% more (the
  // split's cost): sooner when the shorter is under about 88% of the
  // longer (and when one thread is held up: the other takes over its work).
  const int shorter = std::min(count, m_nSamples), longer = std::max(count, m_nSamples);
  if (m_nTrackerThreads > 1 && shorter < 0.85 * longer) {
    m_nMainPitch = m_mainTracker.track(m_pSamples, m_nSamples, m_pMainPitch);
    return m_otherTracker.track(buffer, count, other);
  }
  // At once, each on one thread.
  m_mainTracker.set_threads(1);
  m_otherTracker.set_threads(1);
  struct Restore {
    CVoiceAnalysis* self;
    ~Restore() {
      self->m_mainTracker.set_threads(self->m_nTrackerThreads);
      self->m_otherTracker.set_threads(self->m_nTrackerThreads);
    }
  } restore{this};
  int nOther = 0;
  const bool second = m_worker.Run([&] { nOther = m_otherTracker.track(buffer, count, other); });
  // No thread to be had: one after the other.
  if (!second) nOther = m_otherTracker.track(buffer, count, other);
  m_nMainPitch = m_mainTracker.track(m_pSamples, m_nSamples, m_pMainPitch);
  if (second) m_worker.Wait();
  return nOther;
}

CVoiceAnalysis::Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_quit = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool CVoiceAnalysis::Worker::Run(std::function<void()> job) {
  if (!m_thread.joinable()) {
    try {
      m_thread = std::thread(&Worker::Loop, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return !m_busy; });  // one job at a time
    m_job = std::move(job);
    m_busy = true;
  }
  m_changed.notify_all();
  return true;
}

void CVoiceAnalysis::Worker::Wait() {
  std::unique_lock<std::mutex> lock(m_lock);
  m_changed.wait(lock, [this] { return !m_busy; });
}

void CVoiceAnalysis::Worker::Loop() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_changed.wait(lock, [this] { return m_job || m_quit; });
    if (!m_job) return;
    std::function<void()> job = std::move(m_job);
    m_job = nullptr;
    lock.unlock();
    job();
    lock.lock();
    m_busy = false;
    m_changed.notify_all();
  }
}

void CVoiceAnalysis::SetTrackerThreads(int threads) {
  m_nTrackerThreads = threads > 1 ? 2 : 1;
  m_mainTracker.set_threads(m_nTrackerThreads);
  m_otherTracker.set_threads(m_nTrackerThreads);
}

void CVoiceAnalysis::SetTrackerDoneStream(std::FILE* stream) {
  m_mainTracker.set_done_stream(stream);
  m_otherTracker.set_done_stream(stream);
}

float CVoiceAnalysis::ComparePitchWithFile(const char* path) {
  // Not zero-filled: trimming and tracking read only what the read puts in.
  std::unique_ptr<short[]> second(new short[MAX_WAVE_SAMPLES]);
  // The file as it is before the read; the hash is of what was read.
  KeptContour key;
  std::error_code sizeError, timeError;
  if (path != nullptr) {
    key.path = path;
    key.size = std::filesystem::file_size(key.path, sizeError);
    key.modified = std::filesystem::last_write_time(key.path, timeError).time_since_epoch().count();
  }
  // As ReadWave does.
  if (ReadWaveData(path, second.get(), MAX_WAVE_SAMPLES - TRIM_ROOM, key.samplesRead, nullptr) != WAVE_READ_OK)
    return 0.0f;
  key.hash = XXH3_64bits(second.get(), sizeof(short) * key.samplesRead);
  key.valid = !sizeError && !timeError;
  const bool kept = key.valid && m_kept.valid && key.path == m_kept.path && key.size == m_kept.size &&
                    key.modified == m_kept.modified && key.hash == m_kept.hash && key.samplesRead == m_kept.samplesRead;
  if (kept) {
    key.count = m_kept.count;
  } else {
    key.count = TrimSilence(second.get(), key.samplesRead, 1.0f);
    if (key.count <= 0) key.count = 0;
  }
  OnWaveRead();

  // As ComparePitch does, with the kept contour when there is one.
  if (m_nSamples < MIN_TRACK_SAMPLES || key.count < MIN_TRACK_SAMPLES) return 0.0f;
  m_nMainPitch = 0;
  std::unique_ptr<float[]> other(new float[MAX_PITCH_FRAMES]);
  int nOther;
  if (kept) {
    nOther = static_cast<int>(m_kept.contour.size());
    std::copy(m_kept.contour.begin(), m_kept.contour.end(), other.get());
    m_nMainPitch = m_mainTracker.track(m_pSamples, m_nSamples, m_pMainPitch);
  } else {
    m_kept.valid = false;
    nOther = TrackBoth(second.get(), key.count, other.get());
    key.contour.assign(other.get(), other.get() + nOther);
    m_kept = std::move(key);
  }
  return compare_f0(m_pMainPitch, m_nMainPitch, other.get(), nOther, m_pOtherPitch);
}

int CVoiceAnalysis::TrimSilence(short* buffer, int count, float marginScale) {
  const int n = count / TRIM_FRAME;
  if (n <= 0) return 0;

  // The energy of every whole frame; its logarithm (-inf for a silent
  // frame), less the top one, only where a search looks. The logarithm
  // rounded to float never decreases with the energy, so the top is the
  // loudest frame's.
  std::vector<float> energy(n);
  TrimFrameEnergies(buffer, n, energy.data());
  auto logEnergy = [&energy](int k) { return (float)std::log((double)energy[k]); };
  int loudest = 0;
  for (int k = 1; k < n; k++) {
    if (energy[k] > energy[loudest]) loudest = k;
  }
  const float top = std::max(-1.0e10f, logEnergy(loudest));  // -1e10 for a silent take
  const float first = logEnergy(0);
  auto level = [&](int k) { return logEnergy(k) - top; };

  const int margin = (int)(15 * marginScale);

  // Forward: a frame above `high` and ten more at or above `low`.
  int start = 0;
  {
    const float high = (float)(0.5 * (first + top) - top);
    const float low = (float)(0.8 * first + 0.2 * top - top);
    bool inRun = false;
    int c = 0;
    for (int k = 0; k < n; k++) {
      const float l = level(k);
      if (!inRun) {
        if (l > high) {
          c = 1;
          inRun = true;
        }
      } else if (l >= low) {
        if (++c > RUN_FRAMES) {
          start = k - margin - c;
          break;
        }
      } else {
        inRun = false;
      }
    }
  }

  // Backward, with thresholds from the last frame.
  int end = n - 1;
  bool confirmedAtFirstFrame = false;
  {
    const float last = level(n - 1);
    const float high = (float)(0.6 * last);
    const float low = (float)(0.9 * last);
    bool inRun = false;
    int c = 0;
    for (int k = n - 1; k >= 0; k--) {
      const float l = level(k);
      if (!inRun) {
        if (l > high) {
          c = 1;
          inRun = true;
        }
      } else if (l >= low) {
        if (++c > RUN_FRAMES) {
          end = k + margin + c;
          confirmedAtFirstFrame = k == 0;
          break;
        }
      } else {
        inRun = false;
      }
    }
  }

  const int s = TRIM_FRAME * start;
  const int e = TRIM_FRAME * end;
  const int total = TRIM_FRAME * n;
  const short lastSample = buffer[total - 1];  // stands for every position from total on

  // buffer[j - s] = input j for j from max(s, 0) to e, where input j is
  // buffer[j] below total and lastSample from there on; then the front.
  if (!confirmedAtFirstFrame) {
    const int from = s >= 0 ? s : 0;
    const int copied = std::min(e, total - 1) - from + 1;  // positions below total
    if (copied > 0) std::memmove(buffer + (from - s), buffer + from, sizeof(short) * copied);
    for (int j = std::max(from, total); j <= e; j++) buffer[j - s] = lastSample;
    if (s < 0) {
      const short front = buffer[-s];
      for (int j = 0; j < -s; j++) buffer[j] = front;
    }
  }
  return e - s + 1;
}

bool SelectTrimEnergiesFma(bool wanted) {
  trimFmaWanted = wanted;
#if defined(KELPIX_TRIM_FMA)
  return wanted && HasFma();
#else
  return false;
#endif
}
