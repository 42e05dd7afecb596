// RIFF file I/O over POSIX files.
//
// A handle holds one open file and a current position. Reads and writes go
// straight to the file (a failed write is reported by the call that made
// it). Chunk navigation follows the RIFF layout: a chunk is a four-character
// id, a 32-bit little-endian payload size and the payload, followed by one pad
// byte when the size is odd; "RIFF" and "LIST" chunks begin their payload with
// a four-character form type.
//
// A handle may be used by one thread at a time; different handles are
// independent.
#pragma once

#include "platform/base/types.h"
#include "platform/base/waveformat.h"
#include "platform/base/mmresult.h"

using FOURCC = DWORD;
using HPSTR = char*;

constexpr FOURCC mmioFOURCC(char c0, char c1, char c2, char c3) {
  return static_cast<FOURCC>(static_cast<BYTE>(c0)) | (static_cast<FOURCC>(static_cast<BYTE>(c1)) << 8) |
         (static_cast<FOURCC>(static_cast<BYTE>(c2)) << 16) | (static_cast<FOURCC>(static_cast<BYTE>(c3)) << 24);
}

constexpr FOURCC FOURCC_RIFF = mmioFOURCC('R', 'I', 'F', 'F');
constexpr FOURCC FOURCC_LIST = mmioFOURCC('L', 'I', 'S', 'T');

// Opaque handle of an open file.
struct MmioFile;
using HMMIO = MmioFile*;

// Chunk information.
struct MMCKINFO {
  FOURCC ckid;         // chunk id
  DWORD cksize;        // payload size as stored in the file (may exceed the file)
  FOURCC fccType;      // form type of a "RIFF" or "LIST" chunk
  DWORD dwDataOffset;  // file offset of the payload (the form type for RIFF/LIST)
  DWORD dwFlags;       // MMIO_DIRTY while a created chunk's size is not yet final
};
using LPMMCKINFO = MMCKINFO*;
using LPCMMCKINFO = const MMCKINFO*;

// Optional open information: receives the reason of a failed open.
struct MMIOINFO {
  DWORD dwFlags;
  UINT wErrorRet;
};
using LPMMIOINFO = MMIOINFO*;

// mmioOpenA flags. Access: MMIO_READ (0, the default), MMIO_WRITE or
// MMIO_READWRITE. MMIO_CREATE creates the file or truncates an existing one.
// MMIO_ALLOCBUF and the sharing flags are accepted; files are never locked.
constexpr DWORD MMIO_READ = 0x00000000;
constexpr DWORD MMIO_WRITE = 0x00000001;
constexpr DWORD MMIO_READWRITE = 0x00000002;
constexpr DWORD MMIO_COMPAT = 0x00000000;
constexpr DWORD MMIO_EXCLUSIVE = 0x00000010;
constexpr DWORD MMIO_DENYWRITE = 0x00000020;
constexpr DWORD MMIO_DENYREAD = 0x00000030;
constexpr DWORD MMIO_DENYNONE = 0x00000040;
constexpr DWORD MMIO_CREATE = 0x00001000;
constexpr DWORD MMIO_ALLOCBUF = 0x00010000;

// mmioDescend flags: search for a chunk id, a "RIFF" chunk of a form type or
// a "LIST" chunk of a form type. Without a flag, the next chunk is entered.
constexpr UINT MMIO_FINDCHUNK = 0x0010;
constexpr UINT MMIO_FINDRIFF = 0x0020;
constexpr UINT MMIO_FINDLIST = 0x0040;

// mmioCreateChunk flags: create a "RIFF" or "LIST" chunk of ck->fccType.
constexpr UINT MMIO_CREATERIFF = 0x0020;
constexpr UINT MMIO_CREATELIST = 0x0040;

// MMCKINFO::dwFlags
constexpr DWORD MMIO_DIRTY = 0x10000000;

// Error results (0, MMSYSERR_NOERROR, is success).
constexpr MMRESULT MMIOERR_BASE = 256;
constexpr MMRESULT MMIOERR_FILENOTFOUND = MMIOERR_BASE + 1;
constexpr MMRESULT MMIOERR_OUTOFMEMORY = MMIOERR_BASE + 2;
constexpr MMRESULT MMIOERR_CANNOTOPEN = MMIOERR_BASE + 3;
constexpr MMRESULT MMIOERR_CANNOTCLOSE = MMIOERR_BASE + 4;
constexpr MMRESULT MMIOERR_CANNOTREAD = MMIOERR_BASE + 5;
constexpr MMRESULT MMIOERR_CANNOTWRITE = MMIOERR_BASE + 6;
constexpr MMRESULT MMIOERR_CANNOTSEEK = MMIOERR_BASE + 7;
constexpr MMRESULT MMIOERR_CHUNKNOTFOUND = MMIOERR_BASE + 9;
constexpr MMRESULT MMIOERR_INVALIDFILE = MMIOERR_BASE + 16;

// Opens `fileName` without ever blocking on it, and without following a
// symbolic link when it lies in the process's private temporary directory. Reading takes a regular file
// only; writing also takes a character device; anything else (a directory,
// FIFO, socket) is refused with MMIOERR_INVALIDFILE. Returns null on
// failure; then info->wErrorRet, when info is given, holds the reason
// (MMIOERR_FILENOTFOUND, MMIOERR_INVALIDFILE or MMIOERR_CANNOTOPEN).
HMMIO mmioOpenA(const char* fileName, LPMMIOINFO info, DWORD flags);

// Flushes and closes; the handle is invalid afterwards, whatever the result.
MMRESULT mmioClose(HMMIO h, UINT flags);

// Reads up to `count` bytes at the current position and advances past them.
// Returns the count read: 0 at the end of the file, -1 on error (also for a
// null handle or buffer, a negative count, or a handle not open for reading).
LONG mmioRead(HMMIO h, void* buffer, LONG count);

// Writes `count` bytes at the current position and advances past them.
// Returns the count written, or -1 on error.
LONG mmioWrite(HMMIO h, const void* buffer, LONG count);

// Moves the current position (origin SEEK_SET, SEEK_CUR or SEEK_END).
// Returns the new position, or -1 when it would be negative or not fit a LONG.
LONG mmioSeek(HMMIO h, LONG offset, int origin);

// Searches forward from the current position for a chunk: inside `parent`
// (which must have been descended into) when it is given, else up to the end
// of the file. A match is a chunk whose whole 8-byte header (plus the form
// type for RIFF/LIST) lies inside the parent and the file. Skipped chunks are
// passed by their size and pad byte. On success *ck is filled (dwFlags 0) and
// the position is at the first payload byte (after the form type for
// RIFF/LIST); otherwise MMIOERR_CHUNKNOTFOUND is returned and *ck is unchanged.
MMRESULT mmioDescend(HMMIO h, LPMMCKINFO ck, LPCMMCKINFO parent, UINT flags);

// Leaves the chunk `ck`. For a chunk created by mmioCreateChunk (MMIO_DIRTY):
// the payload size becomes the bytes from its payload start to the current
// position; it is stored in the chunk header and in ck->cksize, a zero pad
// byte is written after an odd payload, and the position ends after the
// chunk. For a chunk found by mmioDescend: the position moves past the chunk
// and its pad byte; MMIOERR_CANNOTSEEK when the chunk's payload runs past the
// end of the file.
MMRESULT mmioAscend(HMMIO h, LPMMCKINFO ck, UINT flags);

// Writes a chunk header at the current position: ck->ckid and ck->cksize
// (a placeholder that mmioAscend corrects), or with MMIO_CREATERIFF /
// MMIO_CREATELIST the id "RIFF" / "LIST", ck->cksize and ck->fccType. Sets
// ck->dwDataOffset and ck->dwFlags = MMIO_DIRTY; the position is at the
// first payload byte (after the form type).
MMRESULT mmioCreateChunk(HMMIO h, LPMMCKINFO ck, UINT flags);
