#include "audio/sound_engine.h"

#include "audio/diagnostics.h"
#include "platform/win/msgbox.h"

void CSoundEngine::CaptureCallback(CSoundBuffer* block, void* owner) {
  static_cast<CSoundEngine*>(owner)->WriteCaptured(block);
}

void CSoundEngine::PlaybackCallback(CSoundBuffer* block, void* owner) {
  static_cast<CSoundEngine*>(owner)->FillPlayback(block);
}

CSoundEngine::CSoundEngine() {
  m_pSoundIn = static_cast<CSoundIn*>(AfxBeginThread(RUNTIME_CLASS(CSoundIn), THREAD_PRIORITY_NORMAL, 0, 0, nullptr));
  if (m_pSoundIn != nullptr) {
    m_dwInThreadId = m_pSoundIn->m_nThreadID;
    m_pSoundIn->m_pCallback = &CSoundEngine::CaptureCallback;
    m_pSoundIn->m_pOwner = this;
  }
  m_pSoundOut =
      static_cast<CSoundOut*>(AfxBeginThread(RUNTIME_CLASS(CSoundOut), THREAD_PRIORITY_NORMAL, 0, 0, nullptr));
  if (m_pSoundOut != nullptr) {
    m_dwOutThreadId = m_pSoundOut->m_nThreadID;
    m_pSoundOut->m_pCallback = &CSoundEngine::PlaybackCallback;
    m_pSoundOut->m_pOwner = this;
  }
  m_pCurrentFile = nullptr;
}

CSoundEngine::~CSoundEngine() {
  // After these no callback runs or starts, so the file can go.
  if (m_pSoundIn != nullptr) m_pSoundIn->Stop();
  if (m_pSoundOut != nullptr) m_pSoundOut->stop();
  DeleteCurrentFile();
  if (m_pSoundIn != nullptr) ::PostThreadMessage(m_dwInThreadId, WM_QUIT, 0, 0);
  if (m_pSoundOut != nullptr) ::PostThreadMessage(m_dwOutThreadId, WM_QUIT, 0, 0);
}

void CSoundEngine::OnPlaybackEnd() {}

void CSoundEngine::DeleteCurrentFile() {
  CWavFile* file;
  {
    std::lock_guard<std::mutex> lock(m_fileLock);
    file = m_pCurrentFile;
    m_pCurrentFile = nullptr;
    // Deleted under the lock: a callback waiting for it then finds no file.
    delete file;
  }
}

bool CSoundEngine::Publish(CWavFile* file) {
  std::lock_guard<std::mutex> lock(m_fileLock);
  if (m_pCurrentFile != nullptr) {
    // Still recording or playing: the running one keeps its file.
    delete file;
    return false;
  }
  m_pCurrentFile = file;
  return true;
}

void CSoundEngine::StartRecording(const char* fileName) {
  CWaveFormat defaults;
  const WAVEFORMATEX* format = m_pSoundIn != nullptr ? m_pSoundIn->GetFormat() : defaults.GetFormat();
  auto* file = new CWavFile(fileName, format);
  if (!file->IsOpen()) {
    delete file;
    return;
  }
  if (!Publish(file)) return;
  if (m_pSoundIn != nullptr) m_pSoundIn->Start(nullptr);
}

void CSoundEngine::StopRecording() {
  if (m_pSoundIn != nullptr) m_pSoundIn->Stop();
  DeleteCurrentFile();
}

int CSoundEngine::StartPlayback(const char* fileName) {
  auto* file = new CWavFile(fileName, nullptr);
  if (!file->IsOpen()) {
    DiagnosticMessage("Unable to open file");
    delete file;
    return 0;
  }
  // The format is taken before the file is shared: once current, the
  // playback thread may read it to its end and delete it.
  const WAVEFORMATEX format = *file->GetFormat();
  if (!Publish(file)) return 0;
  if (m_pSoundOut != nullptr && m_pSoundOut->start(&format)) return 1;
  // start failed before any block was filled: the file is still current.
  std::lock_guard<std::mutex> lock(m_fileLock);
  if (m_pCurrentFile == file) {
    delete m_pCurrentFile;
    m_pCurrentFile = nullptr;
  }
  return 0;
}

void CSoundEngine::StopPlayback() {
  if (m_pSoundOut != nullptr) m_pSoundOut->stop();
  DeleteCurrentFile();
}

void CSoundEngine::WriteCaptured(CSoundBuffer* block) {
  bool failed;
  {
    std::lock_guard<std::mutex> lock(m_fileLock);
    if (m_pCurrentFile == nullptr) return;
    failed = !m_pCurrentFile->Write(block);
  }
  if (failed) {
    if (m_pSoundIn != nullptr) m_pSoundIn->Stop();
    AfxMessageBox("Unable to write to file", MB_OK);
  }
}

void CSoundEngine::FillPlayback(CSoundBuffer* block) {
  {
    std::lock_guard<std::mutex> lock(m_fileLock);
    if (m_pCurrentFile == nullptr) {
      block->m_nLength = 0;
      return;
    }
    if (m_pCurrentFile->Read(block)) return;
    // No more sound. A file in another mode leaves the length as it was.
    if (block->m_nLength > 0) block->m_nLength = 0;
    // Gone before the owner hears of the end, so a playback it starts in
    // reply keeps its own file.
    delete m_pCurrentFile;
    m_pCurrentFile = nullptr;
  }
  OnPlaybackEnd();
}
