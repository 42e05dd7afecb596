// Binary files with sharing modes, and the exception their I/O errors raise.
//
// Sharing is advisory: every CFile announces its access (read, write) and the
// access it denies others through open-file-description locks on the file, and
// an Open whose access or denial conflicts with another holder's fails with
// CFileException::sharingViolation. Programs that do not use CFile are not
// stopped.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/base/types.h"

class CFileException : public std::exception {
 public:
  enum Cause {
    none,
    genericException,
    fileNotFound,
    badPath,
    tooManyOpenFiles,
    accessDenied,
    invalidFile,
    removeCurrentDir,
    directoryFull,
    badSeek,
    hardIO,
    sharingViolation,
    lockViolation,
    diskFull,
    endOfFile,
  };

  explicit CFileException(int cause = none, long osError = 0, std::string fileName = {});
  const char* what() const noexcept override { return m_what.c_str(); }

  // The cause matching an errno value.
  static int OsErrorToException(long osError);

  int m_cause;
  long m_lOsError;  // errno of the failed call, 0 when none
  std::string m_strFileName;

 private:
  std::string m_what;
};

class CFile {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareCompat = 0x0000,  // same as shareExclusive
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyRead = 0x0030,
    shareDenyNone = 0x0040,
    modeNoInherit = 0x0080,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    typeText = 0x4000,  // no effect: files are always binary
    typeBinary = 0x8000,
  };

  CFile();
  // Opens at once; throws CFileException when the file cannot be opened.
  CFile(const char* path, UINT openFlags);
  // Closes an open file, ignoring errors.
  virtual ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // modeCreate creates the file and, without modeNoTruncate, truncates it;
  // truncation happens only after the sharing check has passed. A file in
  // the process's private temporary directory (UsePrivateTempPath) is not
  // opened through a symbolic link. On failure
  // returns FALSE and fills *error when given.
  virtual BOOL Open(const char* path, UINT openFlags, CFileException* error = nullptr);
  // Reads up to `count` bytes; returns the number read (0 at end of file).
  virtual UINT Read(void* buffer, UINT count);
  // Writes all `count` bytes or throws CFileException (diskFull, hardIO, ...).
  virtual void Write(const void* buffer, UINT count);
  virtual std::uint64_t GetLength() const;
  // Closes the file; throws CFileException when closing reports an error.
  virtual void Close();
  // Closes the file without throwing.
  virtual void Abort();

  bool IsOpen() const { return m_fd >= 0; }
  const std::string& GetFilePath() const { return m_strFileName; }

 private:
  [[noreturn]] void Throw(long osError) const;

  int m_fd = -1;
  int m_lockFd = -1;  // descriptor holding the sharing locks; may equal m_fd
  std::string m_strFileName;
};
