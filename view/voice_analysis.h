// Utterance analysis of the voice view: reading wave files into sample
// buffers, trimming leading and trailing silence, and scoring two recordings
// by their pitch contours. Needs no window; CVoiceView derives from it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pitch/track_f0.h"
#include "platform/base/types.h"
#include "platform/base/waveformat.h"

class CVoiceAnalysis {
 public:
  static constexpr int MAX_WAVE_SAMPLES = 1920000;  // samples per sample buffer
  static constexpr int MAX_PITCH_FRAMES = 19200;    // floats per contour array
  static constexpr int TRIM_FRAME = 160;            // samples per trimming frame
  static constexpr int TRIM_ROOM = 4961;            // samples trimming may add beyond the count

  // How reading the data chunk of a wave file went.
  enum WaveReadResult {
    WAVE_READ_OK,
    WAVE_CANNOT_OPEN,  // the file cannot be opened
    WAVE_NO_RIFF,      // no "RIFF" chunk of form "WAVE"
    WAVE_NO_FORMAT,    // no "fmt " chunk
    WAVE_NO_DATA,      // no "data" chunk after the "fmt " chunk
    WAVE_NOT_A_FILE,   // a directory, FIFO, device or socket, not a regular file
  };

  // What a successful read found in the file.
  struct WaveFileInfo {
    PCMWAVEFORMAT format;  // the first 16 bytes of "fmt " (zero where the chunk is shorter)
    DWORD dataSize;        // size of the data chunk as declared in the file
    DWORD dataPresent;     // bytes of the data chunk the file holds (at most dataSize)
    int samplesRead;       // samples read into the buffer, before any trimming
    bool truncated;        // the data the file holds was more than the buffer had room for
    bool shortOfData;      // the file ended before the declared data size
  };

  // Sample rates a recording may declare; the analysis itself takes every
  // file as 16-bit mono at the tracker's rate, so the rate only times it.
  static constexpr DWORD MIN_PLAUSIBLE_RATE = 1000;
  static constexpr DWORD MAX_PLAUSIBLE_RATE = 768000;
  static bool PlausibleRate(DWORD rate) { return rate >= MIN_PLAUSIBLE_RATE && rate <= MAX_PLAUSIBLE_RATE; }

  CVoiceAnalysis();
  virtual ~CVoiceAnalysis();
  CVoiceAnalysis(const CVoiceAnalysis&) = delete;
  CVoiceAnalysis& operator=(const CVoiceAnalysis&) = delete;

  // Allocates the display buffer and both contour arrays (zero-filled) and
  // resets the counts; the view calls it when its window is created.
  void AllocateBuffers();
  // Releases them again; the view calls it when its window is destroyed.
  void ReleaseBuffers();

  // Reads the data chunk of the wave file at `path` as 16-bit mono samples
  // into `buffer` (MAX_WAVE_SAMPLES entries) and trims it; `count` receives
  // the trimmed count. A file that cannot be opened or lacks a chunk leaves
  // buffer and count as they were. OnWaveRead follows every read that found
  // the data chunk.
  void ReadWave(const char* path, short* buffer, int& count);
  // ReadWave that also tells how the read went and, when `info` is given,
  // what the file holds.
  WaveReadResult ReadWaveEx(const char* path, short* buffer, int& count, WaveFileInfo* info);

  // Scores the display samples (m_pSamples, m_nSamples) against the samples
  // of `buffer`; keeps both processed contours in m_pMainPitch and
  // m_pOtherPitch (m_nMainPitch frames). Either buffer holding fewer than
  // 440 samples scores 0 and leaves the contours as they were.
  float ComparePitch(short* buffer, int count);

  // Reads and trims the file at `path` into a second buffer of its own and
  // scores the display samples against it, as both finishing a recording
  // and comparing do. A file that cannot be read scores 0. The file's
  // trimmed length and contour are kept while it stays the same (path,
  // size, modification time and a hash of the samples read), so that a
  // second attempt against the same reference tracks only the attempt.
  float ComparePitchWithFile(const char* path);

  // Where the pitch tracker's "done" lines go (standard output unless set;
  // null: nowhere).
  void SetTrackerDoneStream(std::FILE* stream);

  // Threads a track may use: 1 (the default), each track on one thread,
  // the two of a comparison at the same time on this thread and a second;
  // 2, a single track split over this thread and a second, the two of a
  // comparison at the same time when about as long, else one after the
  // other, each split. The contours are the same either way.
  void SetTrackerThreads(int threads);

  // Moves the utterance in buffer[0, count), with a margin of trunc(15 x
  // marginScale) frames on each side, to the start of the buffer and returns
  // its new length (0 or less: nothing left). With margin scales up to 1.0
  // the buffer must have room for count + TRIM_ROOM samples.
  static int TrimSilence(short* buffer, int count, float marginScale);
  // The energies TrimSilence compares: for each of the n frames of
  // TRIM_FRAME samples in `buffer`, the float sum of its squares in sample
  // order, rounded after every addition.
  static void TrimFrameEnergies(const short* buffer, int n, float* energy);

  // Reads the data chunk without trimming. At most `capacity` samples are
  // read. On success `count` and `info` (when given) are filled; otherwise
  // buffer, count and info are untouched.
  static WaveReadResult ReadWaveData(const char* path, short* buffer, int capacity, int& count, WaveFileInfo* info);

  // Display samples, already trimmed.
  int m_nSamples;
  short* m_pSamples;
  // Contours of the last analysis: the second recording's, resampled onto
  // the main contour's frames, and the main (display samples) contour.
  float* m_pOtherPitch;
  float* m_pMainPitch;
  int m_nMainPitch;

 protected:
  // Trackers of this analysis' own, so that analyses of different objects
  // run on different threads at once: the display samples' and the second
  // recording's.
  f0_tracker m_mainTracker;
  f0_tracker m_otherTracker;

  // Called after every read that opened a wave file and read its data,
  // whichever buffer it filled; the view repaints itself here.
  virtual void OnWaveRead() {}

 private:
  // A thread of the analysis' own for the second track of a comparison,
  // started at the first and ended with the object: one job at a time.
  class Worker {
   public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();
    // Runs `job` on the thread once the one before has ended; false
    // (nothing run) when no thread is to be had.
    bool Run(std::function<void()> job);
    // Waits for the job Run started.
    void Wait();

   private:
    void Loop();
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void()> m_job;  // the job waiting to run
    bool m_busy = false;          // a job waits or runs
    bool m_quit = false;
    std::thread m_thread;
  };

  // The contour of the file ComparePitchWithFile tracked last.
  struct KeptContour {
    bool valid = false;
    std::string path;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;  // file clock ticks
    std::uint64_t hash = 0;     // XXH3 of the samples read, before trimming
    int samplesRead = 0;
    int count = 0;  // the samples left by trimming
    std::vector<float> contour;
  };
  KeptContour m_kept;

  // Tracks the display samples into m_pMainPitch and buffer[0, count)
  // into `other` (as SetTrackerThreads says); returns the second contour's
  // length.
  int TrackBoth(const short* buffer, int count, float* other);

  int m_nTrackerThreads = 1;
  Worker m_worker;
};
