/*
 * Allocates or wraps a block of sound bytes, and frees it on destruction only when the buffer owns
 * it.
 */
#include "audio/sound_buffer.h"

#include <new>

#include "audio/diagnostics.h"

CSoundBuffer::CSoundBuffer(std::int32_t size, bool owns) : m_bOwns(owns) {
  if (size <= 0) return;
  m_pData = new (std::nothrow) BYTE[static_cast<std::size_t>(size)];
  if (m_pData == nullptr) {
    DiagnosticMessage("Out of memory!");
    return;
  }
  // Set last, so a failed allocation keeps length 0 beside the null pointer.
  m_nLength = size;
}

CSoundBuffer::CSoundBuffer(void* data, std::int32_t length)
    : m_pData(static_cast<BYTE*>(data)), m_nLength(data ? length : 0), m_bOwns(false) {}

CSoundBuffer::~CSoundBuffer() {
  if (m_bOwns && m_pData != nullptr) delete[] m_pData;
}
