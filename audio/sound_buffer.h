// A block of sound bytes handed between the sound threads, the engine and
// wave files, and the callback through which a sound thread hands one over.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

class CSoundBuffer {
 public:
  // Allocates `size` bytes (with new[]); data points to them and length is
  // size. A size of 0 or less gives an empty buffer. On allocation failure
  // "Out of memory!" goes to DiagnosticMessage and the buffer is empty. When
  // `owns` is false the caller takes the memory and frees it with delete[].
  CSoundBuffer(std::int32_t size, bool owns);
  // Wraps existing memory without owning it; a null pointer gives length 0.
  CSoundBuffer(void* data, std::int32_t length);
  virtual ~CSoundBuffer();

  CSoundBuffer(const CSoundBuffer&) = delete;
  CSoundBuffer& operator=(const CSoundBuffer&) = delete;

  BYTE* m_pData = nullptr;     // the block's memory, or null
  std::int32_t m_nLength = 0;  // valid bytes; the capacity when handed out to be filled
  bool m_bOwns = false;        // whether the destructor frees m_pData
};

// Capture: the buffer holds recorded sound; the callee must not keep the
// pointer. Playback: the buffer's length is the capacity to fill; the callee
// writes sound and sets the length to the bytes written, or to 0 (or less)
// when it has no more sound.
using SoundCallback = void (*)(CSoundBuffer* buffer, void* owner);
