/*
 * Writes or reads a RIFF WAVE file through the mmio functions; a format given to the constructor
 * selects writing, a null one reading. The constructor moves through the headers to the start of
 * the sound, and Write and Read carry on from the file position it leaves. m_ckRiff and m_ckSub
 * describe the two open chunks from then on: UpdateSizes takes its offsets from them and Close
 * ascends out of them. A failed open leaves a null handle, which makes Write and Read return
 * false.
 */
#include "audio/wav_file.h"

#include <cstdio>
#include <cstring>

#include "platform/win/msgbox.h"

namespace {
constexpr FOURCC kWave = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC kFmt = mmioFOURCC('f', 'm', 't', ' ');
constexpr FOURCC kData = mmioFOURCC('d', 'a', 't', 'a');
constexpr LONG kFormatSize = static_cast<LONG>(sizeof(WAVEFORMATEX));
}  // namespace

CWavFile::CWavFile(const char* fileName, const WAVEFORMATEX* format) : m_strFileName(fileName ? fileName : "") {
  if (format != nullptr) {
    std::memcpy(&m_format, format, sizeof(WAVEFORMATEX));
    // A format record is followed by its cbSize extra bytes; keep them beside
    // our copy, which holds the record only.
    const BYTE* extra = reinterpret_cast<const BYTE*>(format) + sizeof(WAVEFORMATEX);
    // The caller's record must be followed by cbSize readable bytes.
    m_formatExtra.assign(extra, extra + m_format.cbSize);
    m_nMode = MODE_WRITE;
    CreateForWriting();
  } else {
    m_nMode = MODE_READ;
    OpenForReading();
  }
  if (m_nMode == MODE_NONE) Close();
}

CWavFile::~CWavFile() { Close(); }

bool CWavFile::CreateForWriting() {
  if (m_hFile != nullptr) return false;
  m_hFile = mmioOpenA(m_strFileName.c_str(), nullptr, MMIO_ALLOCBUF | MMIO_CREATE | MMIO_DENYNONE | MMIO_WRITE);
  if (m_hFile == nullptr) {
    m_nMode = MODE_NONE;
    return false;
  }

  // The outcomes of the header steps are not checked: a file that cannot
  // take its header will not take samples either, and Write reports that.
  m_ckRiff = MMCKINFO{};
  m_ckRiff.fccType = kWave;
  mmioCreateChunk(m_hFile, &m_ckRiff, MMIO_CREATERIFF);

  m_ckSub = MMCKINFO{};
  m_ckSub.ckid = kFmt;
  m_ckSub.cksize = kFormatSize + m_format.cbSize;
  mmioCreateChunk(m_hFile, &m_ckSub, 0);
  mmioWrite(m_hFile, &m_format, kFormatSize);
  if (!m_formatExtra.empty()) mmioWrite(m_hFile, m_formatExtra.data(), static_cast<LONG>(m_formatExtra.size()));
  // Leaves the format chunk, so the data chunk becomes its sibling inside the RIFF chunk.
  mmioAscend(m_hFile, &m_ckSub, 0);

  m_ckSub.ckid = kData;
  // The length is unknown yet; UpdateSizes and Close fill it in. The chunk stays open, with the
  // position where the first Write belongs.
  m_ckSub.cksize = 0;
  mmioCreateChunk(m_hFile, &m_ckSub, 0);
  return true;
}

bool CWavFile::OpenForReading() {
  if (m_hFile != nullptr) return false;
  m_hFile = mmioOpenA(m_strFileName.c_str(), nullptr, 0);
  if (m_hFile == nullptr) {
    m_nMode = MODE_NONE;
    return false;
  }

  const char* error = nullptr;
  m_ckRiff.fccType = kWave;
  if (mmioDescend(m_hFile, &m_ckRiff, nullptr, MMIO_FINDRIFF) != MMSYSERR_NOERROR) {
    error = "Error descending into file";
  } else {
    m_ckSub.ckid = kFmt;
    if (mmioDescend(m_hFile, &m_ckSub, &m_ckRiff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR) {
      error = "Error descending in wave file";
    } else {
      const LONG want =
          m_ckSub.cksize < static_cast<DWORD>(kFormatSize) ? static_cast<LONG>(m_ckSub.cksize) : kFormatSize;
      // Read into a copy, so a failed read leaves m_format untouched. A 16-byte chunk, common for
      // PCM, fills everything but cbSize.
      WAVEFORMATEX record = m_format;
      const LONG got = want > 0 ? mmioRead(m_hFile, &record, want) : 0;
      // Fields the chunk does not reach keep their values.
      if (got > 0) std::memcpy(&m_format, &record, static_cast<std::size_t>(got));

      // Skips whatever the read left of the format chunk; the search for the data chunk must begin
      // at a chunk header.
      if (mmioAscend(m_hFile, &m_ckSub, 0) != MMSYSERR_NOERROR) {
        error = "Error ascending in File";
      } else {
        m_ckSub.ckid = kData;
        if (mmioDescend(m_hFile, &m_ckSub, &m_ckRiff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR)
          error = "error reading data chunk";
      }
    }
  }

  if (error != nullptr) {
    AfxMessageBox(error, MB_OK);
    mmioClose(m_hFile, 0);
    m_hFile = nullptr;
    m_nMode = MODE_NONE;
    return false;
  }
  // Bounds Read to the data chunk, so chunks after it are not taken for sound.
  m_nDataLeft = m_ckSub.cksize;
  return true;
}

bool CWavFile::Write(CSoundBuffer* buffer) {
  if (m_nMode != MODE_WRITE || m_hFile == nullptr || buffer == nullptr) return false;
  if (buffer->m_nLength < 0) return false;
  if (buffer->m_nLength == 0) return true;
  if (buffer->m_pData == nullptr) return false;
  if (mmioWrite(m_hFile, buffer->m_pData, buffer->m_nLength) != buffer->m_nLength) return false;
  m_nUnsized += static_cast<std::uint32_t>(buffer->m_nLength);
  // Refreshes the sizes about once per second of sound, so a recording cut short still has nearly
  // correct headers. At 176400 bytes per second and 4000-byte blocks, the 45th block (180000)
  // triggers it. A rate of 0 refreshes after each non-empty write.
  const std::uint32_t second = m_format.nAvgBytesPerSec > 0 ? m_format.nAvgBytesPerSec : 1;
  if (m_nUnsized >= second) return UpdateSizes();
  return true;
}

// Expects the position at the end of the sound. With the RIFF payload at 8 and the sound at 46,
// 4000 bytes end at 4046, which stores 4038 and 4000.
bool CWavFile::UpdateSizes() {
  const LONG end = mmioSeek(m_hFile, 0, SEEK_CUR);
  if (end < 0 || static_cast<DWORD>(end) < m_ckSub.dwDataOffset) return false;
  auto store = [this](DWORD at, DWORD value) {
    const BYTE le[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                        static_cast<BYTE>(value >> 24)};
    return mmioSeek(m_hFile, static_cast<LONG>(at), SEEK_SET) == static_cast<LONG>(at) &&
           mmioWrite(m_hFile, le, 4) == 4;
  };
  // Each size sits in the 4 bytes before its chunk's payload (the RIFF
  // chunk's payload starts with the form type).
  const bool ok = store(m_ckRiff.dwDataOffset - 4, static_cast<DWORD>(end) - m_ckRiff.dwDataOffset) &&
                  store(m_ckSub.dwDataOffset - 4, static_cast<DWORD>(end) - m_ckSub.dwDataOffset);
  // Done even when a store failed: the next Write must append, not overwrite the header or the
  // sound.
  if (mmioSeek(m_hFile, end, SEEK_SET) != end) return false;
  m_nUnsized = 0;
  return ok;
}

bool CWavFile::Read(CSoundBuffer* buffer) {
  if (m_nMode != MODE_READ || m_hFile == nullptr || buffer == nullptr) return false;
  LONG want = buffer->m_nLength;
  if (want <= 0 || buffer->m_pData == nullptr) want = 0;
  // With 1500 bytes left, a 4000-byte request yields 1500, and the next call gets 0 and returns
  // false.
  if (static_cast<std::uint32_t>(want) > m_nDataLeft) want = static_cast<LONG>(m_nDataLeft);
  const LONG got = want > 0 ? mmioRead(m_hFile, buffer->m_pData, want) : 0;
  if (got > 0) m_nDataLeft -= static_cast<std::uint32_t>(got);
  // A read error puts a negative length here, which callers must expect along with false.
  buffer->m_nLength = got;
  return got > 0;
}

void CWavFile::Close() {
  if (m_hFile == nullptr) return;
  if (m_nMode == MODE_WRITE) {
    // Inner chunk first: the RIFF size has to cover the finished data chunk.
    mmioAscend(m_hFile, &m_ckSub, 0);
    mmioAscend(m_hFile, &m_ckRiff, 0);
  }
  mmioClose(m_hFile, 0);
  m_hFile = nullptr;
}
