#include "audio/sound_out.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/diagnostics.h"

namespace {
// Posted when playback runs with no block at the device (every write was
// refused), so the owner's sound is still drained to its end.
constexpr UINT WM_SOUNDOUT_IDLE = WM_USER + 0x3BD;
}  // namespace

IMPLEMENT_DYNCREATE(CSoundOut, CWinThread)

class CSoundOut::Section {
 public:
  explicit Section(CSoundOut& out) : out_(out), lock_(out.m_lock) { ++out_.m_sections; }
  ~Section() {
    std::vector<HWAVEOUT> closing;
    if (--out_.m_sections == 0) closing.swap(out_.m_closing);
    lock_.unlock();
    for (HWAVEOUT h : closing) {
      MMRESULT rc = waveOutClose(h);
      if (rc != MMSYSERR_NOERROR) ReportWaveOutError(rc, "in stop() 3");
    }
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  CSoundOut& out_;
  std::unique_lock<std::recursive_mutex> lock_;
};

BEGIN_MESSAGE_MAP(CSoundOut, CWinThread)
  ON_THREAD_MESSAGE(MM_WOM_DONE, OnWOM_DONE)
  ON_THREAD_MESSAGE(WM_SOUNDOUT_IDLE, OnIdleCheck)
END_MESSAGE_MAP()

CSoundOut::CSoundOut() = default;

CSoundOut::~CSoundOut() {
  if (m_bPlaying) stop();
}

BOOL CSoundOut::InitInstance() {
  m_dwThreadId = GetCurrentThreadId();
  return TRUE;
}

bool CSoundOut::start(const WAVEFORMATEX* format) {
  Section section(*this);
  if (m_bPlaying || m_pCallback == nullptr || m_pOwner == nullptr) return false;
  if (format != nullptr) std::memcpy(&m_format, format, sizeof(WAVEFORMATEX));

  // The previous playback may still be draining: it keeps its device.
  if (m_hWaveOut != nullptr) {
    if (m_nQueued > 0)
      m_draining.push_back(Draining{m_hWaveOut, m_nQueued});
    else
      CloseCurrent();
    m_hWaveOut = nullptr;
    m_nQueued = 0;
  }

  DWORD tid = m_dwThreadId != 0 ? m_dwThreadId.load() : m_nThreadID;
  HWAVEOUT h = nullptr;
  MMRESULT rc = waveOutOpen(&h, WAVE_MAPPER, &m_format, tid, 0, CALLBACK_THREAD);
  if (rc != MMSYSERR_NOERROR) {
    ReportWaveOutError(rc, "in start()");
    return false;
  }
  m_hWaveOut = h;
  m_bPlaying = true;
  for (int i = 0; i < kBlocks; ++i) {
    CSoundBuffer block(m_format.nBlockAlign * samplesPerBuffer, false);
    SoundCallback callback = m_pCallback;
    callback(&block, m_pOwner);
    WriteOrFree(&block);
  }
  if (m_bPlaying && m_nQueued == 0) PostThreadMessage(WM_SOUNDOUT_IDLE, 0, 0);
  if (!m_bPlaying) CloseCurrent();
  return true;
}

void CSoundOut::WriteOrFree(CSoundBuffer* block) {
  // A read error leaves a negative length: nothing of such a block is sound.
  if (block->m_nLength < 0) block->m_nLength = 0;
  const int before = m_nQueued;
  AddOutputBufferToQueue(block);
  if (m_nQueued == before) delete[] block->m_pData;  // refused: the device never got it
}

int CSoundOut::AddOutputBufferToQueue(CSoundBuffer* block) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto* hdr = new (std::nothrow) WAVEHDR{};
  if (hdr == nullptr) return 0;
  HWAVEOUT h = m_hWaveOut;
  hdr->lpData = reinterpret_cast<char*>(block->m_pData);
  hdr->dwBufferLength = block->m_pData != nullptr ? static_cast<DWORD>(std::max(block->m_nLength, 0)) : 0;
  hdr->dwFlags = 0;
  hdr->dwUser = reinterpret_cast<DWORD_PTR>(h);

  MMRESULT rc = waveOutPrepareHeader(h, hdr, sizeof(WAVEHDR));
  if (rc == MMSYSERR_NOERROR) {
    rc = waveOutWrite(h, hdr, sizeof(WAVEHDR));
    if (rc != MMSYSERR_NOERROR) waveOutUnprepareHeader(h, hdr, sizeof(WAVEHDR));
  }
  if (rc != MMSYSERR_NOERROR) {
    ReportWaveOutError(rc, "in AddOutputBufferToQueue()");
    delete hdr;
    return m_nQueued;
  }
  m_headers.push_back(hdr);
  return m_nQueued++;
}

void CSoundOut::Retire(WAVEHDR* hdr) {
  delete[] hdr->lpData;
  m_headers.erase(std::remove(m_headers.begin(), m_headers.end(), hdr), m_headers.end());
  delete hdr;
}

void CSoundOut::CloseCurrent() {
  HWAVEOUT h = m_hWaveOut;
  if (h == nullptr || m_nQueued != 0) return;
  m_closing.push_back(h);
  m_hWaveOut = nullptr;
}

void CSoundOut::stop() {
  Section section(*this);
  if (!m_bPlaying) return;
  m_bPlaying = false;
  MMRESULT rc = waveOutReset(m_hWaveOut);
  if (rc != MMSYSERR_NOERROR) ReportWaveOutError(rc, "in stop() 4");
  // Nothing will come back to close the device on: let this thread do it.
  if (m_nQueued == 0) PostThreadMessage(WM_SOUNDOUT_IDLE, 0, 0);
}

void CSoundOut::OnWOM_DONE(WPARAM device, LPARAM header) {
  Section section(*this);
  auto* hdr = reinterpret_cast<WAVEHDR*>(header);
  auto h = reinterpret_cast<HWAVEOUT>(device);
  if (std::find(m_headers.begin(), m_headers.end(), hdr) == m_headers.end()) return;  // not ours

  // A block of a stopped playback that kept its device.
  auto d = std::find_if(m_draining.begin(), m_draining.end(), [h](const Draining& x) { return x.device == h; });
  if (d != m_draining.end()) {
    MMRESULT rc = waveOutUnprepareHeader(h, hdr, sizeof(WAVEHDR));
    if (rc != MMSYSERR_NOERROR) {
      ReportWaveOutError(rc, "in OnWOM_DONE()");
      return;
    }
    Retire(hdr);
    if (--d->queued == 0) {
      m_closing.push_back(h);
      m_draining.erase(d);
    }
    return;
  }
  if (h != m_hWaveOut) return;

  MMRESULT rc = waveOutUnprepareHeader(h, hdr, sizeof(WAVEHDR));
  if (rc != MMSYSERR_NOERROR) {
    ReportWaveOutError(rc, "in OnWOM_DONE()");
    return;
  }
  --m_nQueued;
  if (m_bPlaying) {
    CSoundBuffer block(hdr->lpData, static_cast<std::int32_t>(hdr->dwBufferLength));
    SoundCallback callback = m_pCallback;
    if (callback != nullptr) callback(&block, m_pOwner);
    if (m_bPlaying && block.m_pData != nullptr && block.m_nLength > 0) {
      // The same memory goes back with a new header.
      m_headers.erase(std::remove(m_headers.begin(), m_headers.end(), hdr), m_headers.end());
      delete hdr;
      WriteOrFree(&block);
      if (m_bPlaying && m_nQueued == 0) PostThreadMessage(WM_SOUNDOUT_IDLE, 0, 0);
      return;
    }
    stop();  // no more sound: the blocks still queued come back at once
  }
  Retire(hdr);
  if (m_nQueued == 0 && !m_bPlaying) CloseCurrent();
}

void CSoundOut::OnIdleCheck(WPARAM, LPARAM) {
  Section section(*this);
  if (m_bPlaying && m_nQueued == 0) {
    // Every write was refused: go on asking for sound, one block a turn,
    // until the owner has no more.
    CSoundBuffer block(m_format.nBlockAlign * samplesPerBuffer, false);
    SoundCallback callback = m_pCallback;
    if (callback != nullptr) callback(&block, m_pOwner);
    if (m_bPlaying && block.m_nLength > 0) {
      WriteOrFree(&block);
      if (m_nQueued == 0) PostThreadMessage(WM_SOUNDOUT_IDLE, 0, 0);
      return;
    }
    delete[] block.m_pData;
    stop();
  }
  if (!m_bPlaying) CloseCurrent();
}

int CSoundOut::ExitInstance() {
  Section section(*this);
  m_bPlaying = false;
  // Every block comes back before a reset returns; the messages that
  // announce them are never handled.
  bool held = false;
  std::vector<HWAVEOUT> devices;
  if (m_hWaveOut != nullptr) devices.push_back(m_hWaveOut);
  for (const Draining& d : m_draining) devices.push_back(d.device);
  for (HWAVEOUT h : devices)
    if (waveOutReset(h) != MMSYSERR_NOERROR) held = true;
  if (held) {
    m_bAutoDelete = FALSE;  // a device may still hold blocks: keep them
    return CWinThread::ExitInstance();
  }
  for (WAVEHDR* hdr : std::vector<WAVEHDR*>(m_headers)) {
    waveOutUnprepareHeader(reinterpret_cast<HWAVEOUT>(hdr->dwUser), hdr, sizeof(WAVEHDR));
    Retire(hdr);
  }
  m_closing.insert(m_closing.end(), devices.begin(), devices.end());
  m_draining.clear();
  m_hWaveOut = nullptr;
  m_nQueued = 0;
  return CWinThread::ExitInstance();
}
