// The sound engine: joins the capture and playback threads to wave files.
// Recording appends each captured block to a new file; playback reads a file
// block by block into the playback thread and calls OnPlaybackEnd when the
// file has no more sound.
#pragma once

#include <mutex>

#include "audio/sound_buffer.h"
#include "audio/sound_in.h"
#include "audio/sound_out.h"
#include "audio/wav_file.h"

class CSoundEngine {
 public:
  // Starts both threads and wires their callbacks.
  CSoundEngine();
  // Stops both threads (closing a current file the owner left open) and
  // tells them to quit.
  virtual ~CSoundEngine();

  CSoundEngine(const CSoundEngine&) = delete;
  CSoundEngine& operator=(const CSoundEngine&) = delete;

  // Called once per played file when it has no more sound, on the playback
  // thread (or inside StartPlayback for a short file). Must only record the
  // end and post a message.
  virtual void OnPlaybackEnd();

  // The start operations act only from idle (no current file).
  void StartRecording(const char* fileName);
  void StopRecording();
  // 1 when playback has started, 0 when not.
  int StartPlayback(const char* fileName);
  void StopPlayback();

  // The per-block work of the capture and playback callbacks.
  void WriteCaptured(CSoundBuffer* block);
  void FillPlayback(CSoundBuffer* block);

  // Ids of the two threads, for waiting on their end after destruction.
  DWORD CaptureThreadId() const { return m_dwInThreadId; }
  DWORD PlaybackThreadId() const { return m_dwOutThreadId; }

 protected:
  CWavFile* m_pCurrentFile = nullptr;  // guarded by m_fileLock
  CSoundOut* m_pSoundOut = nullptr;
  CSoundIn* m_pSoundIn = nullptr;

 private:
  static void CaptureCallback(CSoundBuffer* block, void* owner);
  static void PlaybackCallback(CSoundBuffer* block, void* owner);
  void DeleteCurrentFile();
  // Makes the file current, or deletes it when another one still is.
  bool Publish(CWavFile* file);

  // Held while the current file is used or replaced; never across a call
  // into the sound threads or OnPlaybackEnd.
  std::mutex m_fileLock;
  DWORD m_dwInThreadId = 0;
  DWORD m_dwOutThreadId = 0;
};
