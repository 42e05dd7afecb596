/*
 * Implements chunked file access on a POSIX descriptor, with a position kept in the handle instead
 * of the kernel's file offset. Plain reads and writes, chunk searches and chunk creation share
 * that position, so each call continues where the last successful one left it. To write nested
 * chunks, create the outer one first, write the data, then ascend from the innermost outwards,
 * because an ascend derives the size from the current position. To read them, descend into the
 * parent and pass its filled chunk record to the search for a child. Numbers in chunk headers are
 * converted byte by byte, which makes the result independent of the host's byte order.
 */
#include "platform/mmio/mmio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include "platform/base/temppath.h"

// Created by mmioOpenA and deleted by mmioClose, which also closes fd. The access flags are
// checked before a transfer, and pos may lie beyond the end of the file.
struct MmioFile {
  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  std::int64_t pos = 0;  // current position
};

namespace {

// Positions and sizes are computed in 64 bits and compared with these limits before being narrowed
// to LONG or DWORD.
constexpr std::int64_t kLongMax = std::numeric_limits<LONG>::max();
constexpr std::int64_t kDwordMax = std::numeric_limits<DWORD>::max();

// The bytes 'R', 'I', 'F', 'F' (52 49 46 46 hex) give 0x46464952, the value mmioFOURCC builds, so
// ids read from a file compare directly with the constants.
DWORD GetLE32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

void PutLE32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

// These two ids carry four extra bytes ahead of their content, which shifts where child chunks
// begin.
bool HasFormType(FOURCC id) { return id == FOURCC_RIFF || id == FOURCC_LIST; }

// Reads up to n bytes at offset; returns the count read or -1.
std::int64_t ReadAt(int fd, void* buf, std::int64_t n, std::int64_t off) {
  std::int64_t done = 0;
  while (done < n) {
    ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + done, static_cast<size_t>(n - done), static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file is not an error: the caller gets a short count and must compare it with what it
    // asked for.
    if (r == 0) break;
    done += r;
  }
  return done;
}

// Writes n bytes at offset; returns true when all were written.
bool WriteAt(int fd, const void* buf, std::int64_t n, std::int64_t off) {
  std::int64_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + done, static_cast<size_t>(n - done),
                         static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress counts as a failure; otherwise this loop could spin for ever.
    if (r == 0) return false;
    done += r;
  }
  return true;
}

// Size of the file, or -1.
std::int64_t FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

HMMIO mmioOpenA(const char* fileName, LPMMIOINFO info, DWORD flags) {
  auto fail = [info](UINT err) -> HMMIO {
    if (info) info->wErrorRet = err;
    return nullptr;
  };
  if (fileName == nullptr || fileName[0] == '\0') return fail(MMIOERR_FILENOTFOUND);

  int oflags = O_CLOEXEC;
  bool canRead = true, canWrite = false;
  // The access mode is the low two bits; the value 3 matches no case and is refused.
  switch (flags & 0x3) {
    case MMIO_READ:
      oflags |= O_RDONLY;
      break;
    case MMIO_WRITE:
      oflags |= O_WRONLY;
      canRead = false;
      canWrite = true;
      break;
    case MMIO_READWRITE:
      oflags |= O_RDWR;
      canWrite = true;
      break;
    default:
      return fail(MMSYSERR_INVALFLAG);
  }
  if (flags & MMIO_CREATE) {
    // Refused before the open, so a read-only request can never truncate a file.
    if (!canWrite) return fail(MMSYSERR_INVALFLAG);
    oflags |= O_CREAT | O_TRUNC;
  }

  // The process's own temporary files are never reached through a link.
  if (IsInPrivateTempPath(fileName)) oflags |= O_NOFOLLOW;

  // Opened without blocking, so that a FIFO cannot hold the caller before
  // its type is known; the descriptor blocks again once it is accepted.
  int fd;
  do {
    fd = ::open(fileName, oflags | O_NONBLOCK | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return fail(MMIOERR_FILENOTFOUND);
    // A write-only, non-blocking open of a FIFO without a reader fails with ENXIO, so it gets the
    // same result as a FIFO that opens and is then rejected by type.
    return fail(errno == ENXIO ? MMIOERR_INVALIDFILE : MMIOERR_CANNOTOPEN);
  }

  // The type is taken from the open descriptor, not the path, so it describes the very file that
  // will be used even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail(MMIOERR_CANNOTOPEN);
  }
  // Reading takes regular files only; writing also takes a device (such as
  // /dev/null), never a directory, FIFO or socket.
  const bool accepted = S_ISREG(st.st_mode) || (!canRead && S_ISCHR(st.st_mode));
  const int blocking = ::fcntl(fd, F_GETFL);
  if (!accepted || blocking < 0 || ::fcntl(fd, F_SETFL, blocking & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return fail(accepted ? MMIOERR_CANNOTOPEN : MMIOERR_INVALIDFILE);
  }

  auto* f = new (std::nothrow) MmioFile;
  if (f == nullptr) {
    ::close(fd);
    return fail(MMIOERR_OUTOFMEMORY);
  }
  f->fd = fd;
  f->canRead = canRead;
  f->canWrite = canWrite;
  if (info) info->wErrorRet = MMSYSERR_NOERROR;
  return f;
}

MMRESULT mmioClose(HMMIO h, UINT /*flags*/) {
  if (h == nullptr) return MMSYSERR_INVALHANDLE;
  int rc = ::close(h->fd);
  delete h;
  // close() is not retried on EINTR: the descriptor is released either way.
  return rc == 0 || errno == EINTR ? MMSYSERR_NOERROR : MMIOERR_CANNOTCLOSE;
}

LONG mmioRead(HMMIO h, void* buffer, LONG count) {
  if (h == nullptr || buffer == nullptr || count < 0 || !h->canRead) return -1;
  if (count == 0) return 0;
  std::int64_t r = ReadAt(h->fd, buffer, count, h->pos);
  if (r < 0) return -1;
  h->pos += r;
  return static_cast<LONG>(r);
}

LONG mmioWrite(HMMIO h, const void* buffer, LONG count) {
  if (h == nullptr || buffer == nullptr || count < 0 || !h->canWrite) return -1;
  if (count == 0) return 0;
  // On failure the position stays put, although part of the data may already be in the file.
  if (!WriteAt(h->fd, buffer, count, h->pos)) return -1;
  h->pos += count;
  return count;
}

LONG mmioSeek(HMMIO h, LONG offset, int origin) {
  if (h == nullptr) return -1;
  std::int64_t base;
  switch (origin) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = h->pos;
      break;
    case SEEK_END:
      base = FileSize(h->fd);
      if (base < 0) return -1;
      break;
    default:
      return -1;
  }
  // The sum is 64-bit and cannot overflow. A target past the end of the file is allowed; a later
  // read there returns 0.
  std::int64_t target = base + offset;
  if (target < 0 || target > kLongMax) return -1;
  h->pos = target;
  return static_cast<LONG>(target);
}

MMRESULT mmioDescend(HMMIO h, LPMMCKINFO ck, LPCMMCKINFO parent, UINT flags) {
  if (h == nullptr || ck == nullptr) return MMSYSERR_INVALPARAM;
  if (!h->canRead) return MMIOERR_CANNOTREAD;

  std::int64_t end = FileSize(h->fd);
  if (end < 0) return MMIOERR_CANNOTREAD;
  std::int64_t start = h->pos;
  // For a LIST parent with dwDataOffset 20 and cksize 100, the search ends at 120 and starts no
  // earlier than 24, just after the form type. A position already further on is kept, so repeated
  // calls walk through the siblings.
  if (parent != nullptr) {
    std::int64_t payload = parent->dwDataOffset;
    std::int64_t parentEnd = payload + parent->cksize;
    if (parentEnd < end) end = parentEnd;
    if (HasFormType(parent->ckid)) payload += 4;
    if (start < payload) start = payload;
  }

  // With several flags set, MMIO_FINDRIFF wins over MMIO_FINDLIST, and both override the id in ck.
  const FOURCC wantId = (flags & MMIO_FINDRIFF) ? FOURCC_RIFF : (flags & MMIO_FINDLIST) ? FOURCC_LIST : ck->ckid;
  const bool matchId = (flags & (MMIO_FINDCHUNK | MMIO_FINDRIFF | MMIO_FINDLIST)) != 0;
  const bool matchType = (flags & (MMIO_FINDRIFF | MMIO_FINDLIST)) != 0;

  // Every step passes at least one 8-byte header, so the search ends.
  for (std::int64_t at = start; at + 8 <= end;) {
    BYTE hdr[12];
    if (ReadAt(h->fd, hdr, 8, at) != 8) break;
    const FOURCC id = GetLE32(hdr);
    const DWORD size = GetLE32(hdr + 4);
    const std::int64_t payload = at + 8;
    if (payload > kDwordMax) break;  // offsets beyond 4 GiB cannot be described

    bool match = !matchId || id == wantId;
    FOURCC type = 0;
    std::int64_t dataStart = payload;
    if (match && HasFormType(id)) {
      if (payload + 4 > end || ReadAt(h->fd, hdr + 8, 4, payload) != 4) {
        match = false;  // a form type that is not there: no such chunk
      } else {
        type = GetLE32(hdr + 8);
        dataStart += 4;
        if (matchType && type != ck->fccType) match = false;
      }
    }
    if (match) {
      ck->ckid = id;
      ck->cksize = size;
      ck->fccType = HasFormType(id) ? type : 0;
      ck->dwDataOffset = static_cast<DWORD>(payload);
      ck->dwFlags = 0;
      h->pos = dataStart;
      return MMSYSERR_NOERROR;
    }
    // A chunk at 12 with size 5 has its payload at 20, and the next header is at 20 + 5 + 1 = 26.
    // An unmatched RIFF or LIST is skipped whole; its children are not searched.
    at = payload + size + (size & 1);
  }
  return MMIOERR_CHUNKNOTFOUND;
}

MMRESULT mmioAscend(HMMIO h, LPMMCKINFO ck, UINT /*flags*/) {
  if (h == nullptr || ck == nullptr) return MMSYSERR_INVALPARAM;
  const std::int64_t payload = ck->dwDataOffset;

  // With the payload at 20 and the position at 25, the size is 5, the pad byte goes to 25, the
  // size field at 16 is rewritten and the position becomes 26. The dirty flag and position change
  // only after both writes succeed, so a failed call leaves them as they were.
  if (ck->dwFlags & MMIO_DIRTY) {
    std::int64_t size = h->pos - payload;
    if (size < 0 || size > kDwordMax || payload < 4) return MMIOERR_CANNOTSEEK;
    std::int64_t chunkEnd = h->pos;
    if (size & 1) {
      const BYTE pad = 0;
      if (!WriteAt(h->fd, &pad, 1, chunkEnd)) return MMIOERR_CANNOTWRITE;
      ++chunkEnd;
    }
    BYTE le[4];
    PutLE32(le, static_cast<DWORD>(size));
    if (!WriteAt(h->fd, le, 4, payload - 4)) return MMIOERR_CANNOTWRITE;
    ck->cksize = static_cast<DWORD>(size);
    ck->dwFlags &= ~MMIO_DIRTY;
    h->pos = chunkEnd;
    return MMSYSERR_NOERROR;
  }

  const std::int64_t dataEnd = payload + ck->cksize;
  const std::int64_t fileSize = FileSize(h->fd);
  // The pad byte is left out of this check, so a last chunk of odd size whose pad is absent is
  // still accepted, with the position one past the end.
  if (fileSize < 0 || dataEnd > fileSize) return MMIOERR_CANNOTSEEK;
  h->pos = dataEnd + (ck->cksize & 1);
  return MMSYSERR_NOERROR;
}

MMRESULT mmioCreateChunk(HMMIO h, LPMMCKINFO ck, UINT flags) {
  if (h == nullptr || ck == nullptr) return MMSYSERR_INVALPARAM;
  if (!h->canWrite) return MMIOERR_CANNOTWRITE;
  if (flags & MMIO_CREATERIFF)
    ck->ckid = FOURCC_RIFF;
  else if (flags & MMIO_CREATELIST)
    ck->ckid = FOURCC_LIST;

  const bool withType = (flags & (MMIO_CREATERIFF | MMIO_CREATELIST)) != 0;
  const std::int64_t payload = h->pos + 8;
  if (payload > kDwordMax) return MMIOERR_CANNOTWRITE;
  BYTE hdr[12];
  PutLE32(hdr, ck->ckid);
  PutLE32(hdr + 4, ck->cksize);
  PutLE32(hdr + 8, ck->fccType);
  const int n = withType ? 12 : 8;
  if (!WriteAt(h->fd, hdr, n, h->pos)) return MMIOERR_CANNOTWRITE;
  // The offset points at the form type, not behind it, so the size computed by mmioAscend includes
  // those four bytes.
  ck->dwDataOffset = static_cast<DWORD>(payload);
  ck->dwFlags = MMIO_DIRTY;
  h->pos += n;
  return MMSYSERR_NOERROR;
}
