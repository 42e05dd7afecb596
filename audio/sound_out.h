// The playback thread: plays three blocks of 1000 sample frames that the
// owner's callback fills and refills (device -> OnWOM_DONE -> callback ->
// device) until the owner has no more sound; then the device is reset and
// closed on this thread once its blocks are back.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "audio/sound_buffer.h"
#include "audio/wave_format.h"
#include "platform/wave/wave.h"
#include "platform/win/thread.h"

class CSoundOut : public CWinThread, public CWaveFormat {
  DECLARE_DYNCREATE(CSoundOut)

 public:
  static constexpr int kBlocks = 3;

  CSoundOut();
  ~CSoundOut() override;

  BOOL InitInstance() override;
  // Told to quit with devices open: resets them, takes their blocks back and closes them.
  int ExitInstance() override;

  // Ends the sound at once; the device closes on this thread when its blocks
  // are back. No block reaches the callback after it returns.
  virtual void stop();
  // Opens the device (in `format`, or the own format) and writes the first
  // three blocks, filled by the callback on the calling thread. False while
  // playing, without callback or owner, or when the device cannot be opened.
  // A previous playback still draining keeps its own device until its
  // blocks are back.
  virtual bool start(const WAVEFORMATEX* format = nullptr);

  // Writes the block with a new header; returns the number of blocks queued
  // before it, the unchanged count when the device refused it, or 0 when no
  // header could be allocated.
  int AddOutputBufferToQueue(CSoundBuffer* block);

  void OnWOM_DONE(WPARAM device, LPARAM header);
  void OnIdleCheck(WPARAM, LPARAM);

  std::atomic<SoundCallback> m_pCallback{nullptr};
  std::atomic<void*> m_pOwner{nullptr};
  std::atomic<bool> m_bPlaying{false};
  std::atomic<HWAVEOUT> m_hWaveOut{nullptr};
  std::atomic<DWORD> m_dwThreadId{0};
  std::atomic<int> m_nQueued{0};

  DECLARE_MESSAGE_MAP()

 private:
  struct Draining {
    HWAVEOUT device;
    int queued;
  };
  // Holds m_lock; the outermost one closes the devices given up inside it
  // after releasing the lock, so no caller waits behind a device's close.
  class Section;
  void Retire(WAVEHDR* hdr);              // frees the block's memory and the header
  void CloseCurrent();                    // gives up the current device once nothing is queued
  void WriteOrFree(CSoundBuffer* block);  // writes a filled block; frees it when refused

  std::vector<Draining> m_draining;  // stopped devices whose blocks are not all back
  std::vector<WAVEHDR*> m_headers;   // every header written and not yet retired
  std::vector<HWAVEOUT> m_closing;   // given up, closed when the outermost section ends
  int m_sections = 0;                // sections open on the thread holding m_lock
  // Held by every operation and across the callback, so a stop waits for a
  // callback in progress. Recursive: the callback may end up in stop.
  std::recursive_mutex m_lock;
};
