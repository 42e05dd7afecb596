// A RIFF WAVE file opened once, either for writing (a recording streamed into
// it) or for reading (its samples streamed out).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/sound_buffer.h"
#include "audio/wave_format.h"
#include "platform/mmio/mmio.h"

class CWavFile : public CWaveFormat {
 public:
  enum { MODE_NONE = 0, MODE_READ = 1, MODE_WRITE = 2 };

  // With a format: creates the file and writes that format (the record and,
  // as its cbSize says, the extra bytes that follow it). Without one: opens
  // the file for reading and takes its format from the file; a malformed file
  // is reported by a message box. IsOpen tells the outcome.
  CWavFile(const char* fileName, const WAVEFORMATEX* format = nullptr);
  ~CWavFile() override;

  CWavFile(const CWavFile&) = delete;
  CWavFile& operator=(const CWavFile&) = delete;

  bool IsOpen() const { return m_nMode != MODE_NONE; }

  // Appends the buffer's bytes; true when all were written. Writing mode only.
  // The RIFF and data sizes in the header are brought up to date after each
  // second of sound, so a file whose writer was killed is readable up to the
  // last update.
  bool Write(CSoundBuffer* buffer);
  // Fills the buffer from the current position and sets its length to the
  // count read; true when at least one byte was read. Reading stops at the
  // end of the "data" chunk (or of the file). Reading mode only; in another
  // mode the buffer is left unchanged.
  bool Read(CSoundBuffer* buffer);
  // Writing: finalises the chunk sizes. Then closes. The mode is kept.
  void Close();

 protected:
  bool CreateForWriting();
  bool OpenForReading();

  HMMIO m_hFile = nullptr;
  std::string m_strFileName;
  int m_nMode = MODE_NONE;
  MMCKINFO m_ckRiff{};
  MMCKINFO m_ckSub{};

 private:
  // Writing: stores the sizes the header would have if the file ended here.
  bool UpdateSizes();

  std::vector<BYTE> m_formatExtra;  // bytes after the format record (cbSize of them)
  std::uint32_t m_nDataLeft = 0;    // payload bytes of "data" not yet read
  std::uint32_t m_nUnsized = 0;     // bytes written since the header's sizes were updated
};
