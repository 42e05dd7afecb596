#include "audio/sound_in.h"

#include <cstring>

#include "audio/diagnostics.h"

namespace {
// Posted by Stop when no block is queued, so the drain still completes.
constexpr UINT WM_SOUNDIN_DRAIN = WM_USER + 0x3C0;
}  // namespace

IMPLEMENT_DYNCREATE(CSoundIn, CWinThread)

class CSoundIn::Section {
 public:
  explicit Section(CSoundIn& in) : in_(in), lock_(in.m_lock) { ++in_.m_sections; }
  ~Section() {
    std::vector<HWAVEIN> closing;
    if (--in_.m_sections == 0) closing.swap(in_.m_closing);
    lock_.unlock();
    for (HWAVEIN h : closing) {
      MMRESULT rc = waveInClose(h);
      if (rc != MMSYSERR_NOERROR) ReportWaveInError(rc, "in CloseDevice()");
    }
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  CSoundIn& in_;
  std::unique_lock<std::recursive_mutex> lock_;
};

BEGIN_MESSAGE_MAP(CSoundIn, CWinThread)
  ON_THREAD_MESSAGE(MM_WIM_DATA, OnWIM_DATA)
  ON_THREAD_MESSAGE(WM_SOUNDIN_DRAIN, OnDrainCheck)
END_MESSAGE_MAP()

CSoundIn::CSoundIn() = default;

CSoundIn::~CSoundIn() {
  if (m_bRecording) Stop();
}

BOOL CSoundIn::InitInstance() {
  m_dwThreadId = GetCurrentThreadId();
  return TRUE;
}

bool CSoundIn::Start(const WAVEFORMATEX* format) {
  Section section(*this);
  if (m_bRecording || m_pCallback == nullptr || m_pOwner == nullptr) return false;
  m_bStopRequested = 0;
  m_bDiscard = false;
  m_bEndSeen = false;
  if (format != nullptr) std::memcpy(&m_format, format, sizeof(WAVEFORMATEX));

  // The thread records its id first thing; the id is known before it runs.
  DWORD tid = m_dwThreadId != 0 ? m_dwThreadId.load() : m_nThreadID;
  HWAVEIN h = nullptr;
  MMRESULT rc = waveInOpen(&h, WAVE_MAPPER, &m_format, tid, 0, CALLBACK_THREAD);
  if (rc == MMSYSERR_NOERROR) {
    m_hWaveIn = h;
    AddInputBufferToQueue(0);
    AddInputBufferToQueue(1);
    AddInputBufferToQueue(2);
    rc = waveInStart(h);
    if (rc == MMSYSERR_NOERROR) {
      m_bRecording = true;
      return true;
    }
  }
  ReportWaveInError(rc, "in Start()");
  if (h != nullptr) {
    // Opened but not started: give the device up. Blocks it holds come back
    // to this thread, which retires them and closes the device.
    if (m_nQueued == 0) {
      CloseDevice();
    } else {
      m_bRecording = true;
      m_bStopRequested = 1;
      m_bDiscard = true;
      waveInReset(h);
    }
  }
  return false;
}

void CSoundIn::Stop() {
  const bool onThisThread = GetCurrentThreadId() == m_dwThreadId;
  {
    Section section(*this);
    if (!m_bRecording) return;
    if (onThisThread) m_bDiscard = true;
    if (!m_bStopRequested) {
      m_bStopRequested = 1;
      if (m_nQueued == 0) {
        PostThreadMessage(WM_SOUNDIN_DRAIN, 0, 0);
      } else if (m_bDiscard) {
        waveInReset(m_hWaveIn);
      } else {
        MMRESULT rc = waveInStop(m_hWaveIn);  // the end of the capture comes back in a block
        if (rc != MMSYSERR_NOERROR) {
          ReportWaveInError(rc, "in Stop()");
          m_bDiscard = true;
          waveInReset(m_hWaveIn);
        }
      }
    }
  }
  if (onThisThread) return;
  std::unique_lock<std::mutex> lock(m_idleMutex);
  if (m_idle.wait_for(lock, std::chrono::seconds(5), [this] { return !m_bRecording; })) return;
  lock.unlock();
  // The device did not finish in time: drop what is still to come.
  Section section(*this);
  if (!m_bRecording) return;
  m_bDiscard = true;
  if (m_hWaveIn != nullptr) waveInReset(m_hWaveIn);
}

int CSoundIn::AddInputBufferToQueue(int i) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  WAVEHDR& hdr = m_headers[i];
  hdr = WAVEHDR{};
  CSoundBuffer block(m_format.nBlockAlign * samplesPerBuffer, false);
  if (block.m_pData == nullptr) return m_nQueued;
  hdr.lpData = reinterpret_cast<char*>(block.m_pData);
  hdr.dwBufferLength = static_cast<DWORD>(block.m_nLength);
  hdr.dwFlags = 0;
  hdr.dwUser = reinterpret_cast<DWORD_PTR>(this);

  HWAVEIN h = m_hWaveIn;
  MMRESULT rc = waveInPrepareHeader(h, &hdr, sizeof(WAVEHDR));
  if (rc == MMSYSERR_NOERROR) {
    rc = waveInAddBuffer(h, &hdr, sizeof(WAVEHDR));
    if (rc != MMSYSERR_NOERROR) waveInUnprepareHeader(h, &hdr, sizeof(WAVEHDR));
  }
  if (rc != MMSYSERR_NOERROR) {
    ReportWaveInError(rc, "in AddInputBufferToQueue()");
    delete[] hdr.lpData;  // the device never got it
    hdr = WAVEHDR{};
    return m_nQueued;
  }
  return m_nQueued++;
}

int CSoundIn::IndexOf(const WAVEHDR* hdr) const {
  for (int i = 0; i < kBlocks; ++i)
    if (hdr == &m_headers[i]) return i;
  return -1;
}

void CSoundIn::RetireHeader(int i) {
  delete[] m_headers[i].lpData;
  m_headers[i] = WAVEHDR{};
  --m_nQueued;
}

void CSoundIn::CloseDevice() {
  HWAVEIN h = m_hWaveIn;
  waveInStop(h);
  waveInReset(h);
  m_closing.push_back(h);
  m_hWaveIn = nullptr;
  m_bStopRequested = 0;
  {
    std::lock_guard<std::mutex> lock(m_idleMutex);
    m_bRecording = false;
  }
  m_idle.notify_all();
}

void CSoundIn::OnWIM_DATA(WPARAM device, LPARAM header) {
  Section section(*this);
  auto* hdr = reinterpret_cast<WAVEHDR*>(header);
  const int i = IndexOf(hdr);
  HWAVEIN h = m_hWaveIn;
  if (i < 0 || h == nullptr || reinterpret_cast<HWAVEIN>(device) != h) return;  // not a block of ours

  MMRESULT rc = waveInUnprepareHeader(h, hdr, sizeof(WAVEHDR));
  if (rc != MMSYSERR_NOERROR) {
    ReportWaveInError(rc, "in OnWIM_DATA()");
    return;
  }
  // A full block may be followed by more sound (also while stopping); a
  // block that is not full ends a stopped capture.
  const bool full = hdr->dwBufferLength > 0 && hdr->dwBytesRecorded >= hdr->dwBufferLength;
  if (m_bRecording && !m_bDiscard) {
    SoundCallback callback = m_pCallback;
    if (callback != nullptr && hdr->dwBytesRecorded > 0) {
      CSoundBuffer block(hdr->lpData, static_cast<std::int32_t>(hdr->dwBytesRecorded));
      callback(&block, m_pOwner);
    }
    if (full && !m_bDiscard && !m_bEndSeen) {  // the callback may have stopped the capture
      rc = waveInPrepareHeader(h, hdr, sizeof(WAVEHDR));
      if (rc == MMSYSERR_NOERROR) {
        rc = waveInAddBuffer(h, hdr, sizeof(WAVEHDR));
        if (rc == MMSYSERR_NOERROR) return;
        waveInUnprepareHeader(h, hdr, sizeof(WAVEHDR));
      }
      ReportWaveInError(rc, "in OnWIM_DATA()");
    }
  }
  if (m_bStopRequested && !full && !m_bEndSeen) {
    // The end of the capture: the blocks still queued come back empty.
    m_bEndSeen = true;
    if (m_nQueued > 1) waveInReset(h);
  }
  RetireHeader(i);
  if (m_bStopRequested && m_nQueued == 0) CloseDevice();
}

void CSoundIn::OnDrainCheck(WPARAM, LPARAM) {
  Section section(*this);
  if (m_hWaveIn != nullptr && m_bStopRequested && m_nQueued == 0) CloseDevice();
}

int CSoundIn::ExitInstance() {
  Section section(*this);
  HWAVEIN h = m_hWaveIn;
  if (h != nullptr) {
    // Every block comes back before the reset returns; the messages that
    // announce them are never handled.
    if (waveInReset(h) != MMSYSERR_NOERROR) {
      m_bAutoDelete = FALSE;  // the device may still hold the headers: keep them
      return CWinThread::ExitInstance();
    }
    for (int i = 0; i < kBlocks; ++i) {
      if (m_headers[i].lpData == nullptr) continue;
      waveInUnprepareHeader(h, &m_headers[i], sizeof(WAVEHDR));
      RetireHeader(i);
    }
    CloseDevice();
  }
  return CWinThread::ExitInstance();
}
