// The capture thread: records from the wave-in device in three blocks of
// 1000 sample frames that circulate device -> OnWIM_DATA -> callback ->
// device, until Stop drains them and the device is closed on this thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio/sound_buffer.h"
#include "audio/wave_format.h"
#include "platform/wave/wave.h"
#include "platform/win/thread.h"

class CSoundIn : public CWinThread, public CWaveFormat {
  DECLARE_DYNCREATE(CSoundIn)

 public:
  static constexpr int kBlocks = 3;

  CSoundIn();
  ~CSoundIn() override;

  BOOL InitInstance() override;
  // Told to quit with a device open: resets it, takes its blocks back and closes it.
  int ExitInstance() override;

  // Stops a running capture: what the device captured up to the call still
  // reaches the callback, then the device is closed. Waits for that (5 s at
  // most, then the rest is dropped), except on this thread (a callback that
  // stops, whose capture ends without the rest). No block reaches the
  // callback after it returns.
  virtual void Stop();
  // Opens the device (in `format`, or the own format) and starts capture.
  // False while a capture runs or drains, without callback or owner, or when
  // the device cannot be opened or started.
  virtual bool Start(const WAVEFORMATEX* format = nullptr);

  // Header i gets a new block and goes to the device; returns the number of
  // headers queued before it, or the unchanged count when that failed.
  int AddInputBufferToQueue(int index);

  void OnWIM_DATA(WPARAM device, LPARAM header);
  void OnDrainCheck(WPARAM, LPARAM);

  std::atomic<SoundCallback> m_pCallback{nullptr};
  std::atomic<void*> m_pOwner{nullptr};
  std::atomic<bool> m_bRecording{false};
  std::atomic<HWAVEIN> m_hWaveIn{nullptr};
  std::atomic<int> m_nQueued{0};
  std::atomic<DWORD> m_dwThreadId{0};
  std::atomic<DWORD> m_bStopRequested{0};
  std::atomic<bool> m_bDiscard{false};  // stopping: what still comes is dropped
  std::atomic<bool> m_bEndSeen{false};  // stopping: the block ending the capture is back
  WAVEHDR m_headers[kBlocks]{};

  DECLARE_MESSAGE_MAP()

 private:
  // Holds m_lock; the outermost one closes the device given up inside it
  // after releasing the lock, so no caller waits behind a device's close.
  class Section;
  void RetireHeader(int index);  // frees the block; the header no longer counts
  void CloseDevice();            // stops and resets, gives the device up; back to idle
  int IndexOf(const WAVEHDR* hdr) const;

  std::vector<HWAVEIN> m_closing;  // given up, closed when the outermost section ends
  std::mutex m_idleMutex;          // with m_idle: Stop waits for the capture to end
  std::condition_variable m_idle;
  int m_sections = 0;  // sections open on the thread holding m_lock
  // Held by every operation and across the callback, so a Stop waits for a
  // callback in progress. Recursive: the callback may call Stop.
  std::recursive_mutex m_lock;
};
