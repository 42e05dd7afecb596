/*
 * Opens, reads, writes and closes files through POSIX descriptors, and enforces sharing modes with
 * advisory locks on four fixed byte positions. Open validates the flags, opens the file, announces
 * its claims as shared locks, looks for conflicting claims and only then truncates. The locks live
 * as long as the descriptor that holds them, so closing it is what withdraws the claims. Open
 * reports failure by its return value, while the other operations throw an exception built from
 * errno.
 */
#include "platform/base/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/temppath.h"

namespace {

// Lock bytes: a holder takes a shared lock on the byte of each access it has
// and of each access it denies; these are advisory and do not touch the data.
constexpr off_t kAccessRead = 0;
constexpr off_t kAccessWrite = 1;
constexpr off_t kDenyRead = 2;
constexpr off_t kDenyWrite = 3;

// Shared locks coexist, so several holders can mark the same byte. The call does not wait, and fd
// must be open for reading.
bool LockShared(int fd, off_t byte) {
  // Zero-initialising matters: open-file-description lock commands require l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether some other open file description holds a lock on the byte.
bool HeldByOther(int fd, off_t byte) {
  struct flock fl {};
  // Probing with a write lock conflicts with the shared locks of others, but not with those taken
  // through this same description.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  // A query that fails counts as held, so Open refuses rather than risks a conflict.
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

const char* CauseText(int cause) {
  switch (cause) {
    case CFileException::none:
      return "no error";
    case CFileException::fileNotFound:
      return "file not found";
    case CFileException::badPath:
      return "bad path";
    case CFileException::tooManyOpenFiles:
      return "too many open files";
    case CFileException::accessDenied:
      return "access denied";
    case CFileException::invalidFile:
      return "invalid file";
    case CFileException::directoryFull:
      return "directory full";
    case CFileException::badSeek:
      return "bad seek";
    case CFileException::hardIO:
      return "hardware I/O error";
    case CFileException::sharingViolation:
      return "sharing violation";
    case CFileException::lockViolation:
      return "lock violation";
    case CFileException::diskFull:
      return "disk full";
    case CFileException::endOfFile:
      return "end of file";
    default:
      return "file error";
  }
}

}  // namespace

// The message is composed once, so what() only returns a pointer. Cause fileNotFound with ENOENT
// and "a.dat" gives "file not found: a.dat (No such file or directory)".
CFileException::CFileException(int cause, long osError, std::string fileName)
    : m_cause(cause), m_lOsError(osError), m_strFileName(std::move(fileName)) {
  m_what = std::string(CauseText(cause));
  if (!m_strFileName.empty()) m_what += ": " + m_strFileName;
  if (osError != 0) m_what += std::string(" (") + std::strerror(static_cast<int>(osError)) + ")";
}

int CFileException::OsErrorToException(long osError) {
  switch (osError) {
    case 0:
      return none;
    case ENOENT:
      return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR:
      return badPath;
    case EMFILE:
    case ENFILE:
      return tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return accessDenied;
    case EBADF:
      return invalidFile;
    case ESPIPE:
      return badSeek;
    case EIO:
      return hardIO;
    case EAGAIN:
      return sharingViolation;
    case ENOLCK:
      return lockViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return diskFull;
    default:
      return genericException;
  }
}

CFile::CFile() = default;

CFile::CFile(const char* path, UINT openFlags) {
  CFileException error;
  if (!Open(path, openFlags, &error)) throw error;
}

// Abort rather than Close, because Close can throw and a destructor must not.
CFile::~CFile() { Abort(); }

BOOL CFile::Open(const char* path, UINT openFlags, CFileException* error) {
  auto fail = [&](int cause, long osError) {
    if (error) *error = CFileException(cause, osError, path ? path : "");
    return FALSE;
  };
  if (IsOpen()) return fail(CFileException::genericException, EBUSY);
  if (path == nullptr || *path == '\0') return fail(CFileException::badPath, ENOENT);

  bool read = false, write = false;
  switch (openFlags & 0x3) {
    case modeRead:
      read = true;
      break;
    case modeWrite:
      write = true;
      break;
    case modeReadWrite:
      read = write = true;
      break;
    default:
      return fail(CFileException::genericException, EINVAL);
  }
  bool denyRead = false, denyWrite = false;
  // The sharing mode is a field of values, not independent bits: shareExclusive | shareDenyWrite
  // is 0x10 | 0x20 = 0x30, which means shareDenyRead. Values from 0x50 to 0x70 are rejected.
  switch (openFlags & 0x70) {
    case shareCompat:
    case shareExclusive:
      denyRead = denyWrite = true;
      break;
    case shareDenyWrite:
      denyWrite = true;
      break;
    case shareDenyRead:
      denyRead = true;
      break;
    case shareDenyNone:
      break;
    default:
      return fail(CFileException::genericException, EINVAL);
  }

  int flags = (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  flags |= O_CLOEXEC;
  if (openFlags & modeCreate) flags |= O_CREAT;  // truncated below, after the sharing check
  // The process's own temporary files are never reached through a link.
  if (IsInPrivateTempPath(path)) flags |= O_NOFOLLOW;
  // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP, which is
  // reported as badPath.
  int fd = ::open(path, flags, 0666);
  if (fd < 0) {
    int e = errno;
    return fail(CFileException::OsErrorToException(e), e);
  }

  // Sharing applies to regular files only: devices such as /dev/full are
  // shared by every process of the machine.
  struct stat st {};
  // If fstat fails, the file is treated like a device: no locks and no truncation.
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);

  // Read locks need a descriptor open for reading: reopen the same file.
  int lockFd = fd;
  if (!read && regular) {
    // Going through the descriptor reaches the same file even if the path has been renamed or
    // replaced meanwhile. It is a fresh open, so a write-only Open also needs read permission on
    // the file.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    lockFd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFd < 0) {
      int e = errno;
      ::close(fd);
      return fail(CFileException::OsErrorToException(e), e);
    }
  }
  auto closeBoth = [&] {
    if (lockFd != fd) ::close(lockFd);
    ::close(fd);
  };

  // Announce first, then check: of two racing openers at least one sees the other.
  const struct {
    bool on;
    off_t mine, conflicting;
  } claims[] = {
      {read, kAccessRead, kDenyRead},
      {write, kAccessWrite, kDenyWrite},
      {denyRead, kDenyRead, kAccessRead},
      {denyWrite, kDenyWrite, kAccessWrite},
  };
  // All claims are announced before any is checked. Two conflicting openers may therefore both
  // fail, but cannot both succeed.
  for (const auto& c : claims) {
    if (c.on && regular && !LockShared(lockFd, c.mine)) {
      int e = errno;
      closeBoth();
      return fail(CFileException::lockViolation, e);
    }
  }
  // For example, a holder with modeRead | shareDenyWrite has bytes 0 and 3 locked. A second opener
  // with modeWrite | shareDenyNone locks byte 1, finds byte 3 held and fails; with modeRead it
  // checks byte 2, finds it free and succeeds.
  for (const auto& c : claims) {
    if (c.on && regular && HeldByOther(lockFd, c.conflicting)) {
      closeBoth();
      return fail(CFileException::sharingViolation, EAGAIN);
    }
  }

  if ((openFlags & modeCreate) && !(openFlags & modeNoTruncate)) {
    if (regular && ftruncate(fd, 0) != 0) {
      int e = errno;
      closeBoth();
      return fail(CFileException::OsErrorToException(e), e);
    }
  }

  // Members change only once everything has succeeded, so a failed Open leaves the object closed.
  m_fd = fd;
  m_lockFd = lockFd;
  m_strFileName = path;
  return TRUE;
}

UINT CFile::Read(void* buffer, UINT count) {
  if (!IsOpen()) Throw(EBADF);
  auto* p = static_cast<char*>(buffer);
  UINT done = 0;
  // A read may deliver less than asked, so the loop goes on until count is reached or the end of
  // the file. An error throws even after some bytes have arrived.
  while (done < count) {
    ssize_t n = ::read(m_fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Throw(errno);
    }
    if (n == 0) break;
    done += static_cast<UINT>(n);
  }
  return done;
}

void CFile::Write(const void* buffer, UINT count) {
  if (!IsOpen()) Throw(EBADF);
  const auto* p = static_cast<const char*>(buffer);
  UINT done = 0;
  while (done < count) {
    ssize_t n = ::write(m_fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Throw(errno);
    }
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) Throw(ENOSPC);
    done += static_cast<UINT>(n);
  }
}

std::uint64_t CFile::GetLength() const {
  struct stat st {};
  // IsOpen is tested first, so errno is used only when fstat itself has failed.
  if (!IsOpen() || fstat(m_fd, &st) != 0) Throw(IsOpen() ? errno : EBADF);
  return static_cast<std::uint64_t>(st.st_size);
}

void CFile::Close() {
  if (!IsOpen()) return;
  int e = 0;
  if (m_lockFd != m_fd) ::close(m_lockFd);
  // Linux has already released the descriptor when close reports EINTR, so this is neither retried
  // nor treated as an error.
  if (::close(m_fd) != 0 && errno != EINTR) e = errno;
  // Reset before throwing, so that the destructor does not close the same descriptor numbers
  // again.
  m_fd = m_lockFd = -1;
  if (e != 0) Throw(e);
}

void CFile::Abort() {
  if (!IsOpen()) return;
  // The two descriptors may be the same one, which must be closed only once.
  if (m_lockFd != m_fd) ::close(m_lockFd);
  ::close(m_fd);
  m_fd = m_lockFd = -1;
}

void CFile::Throw(long osError) const {
  throw CFileException(CFileException::OsErrorToException(osError), osError, m_strFileName);
}
