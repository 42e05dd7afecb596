/*
 * Opens the same path through several CFile objects to check how access and share modes combine,
 * when a lock ends and which errors come back. The regular files live in a temporary directory and
 * their contents are read back through a separate helper, so a refused open can be shown to leave
 * the data alone. Failures are checked both ways: through the exception object passed to Open, and
 * as exceptions thrown by the constructor and by Write.
 */
#include "platform/base/file.h"

#include <gtest/gtest.h>

#include "tests/net/net_fixture.h"

namespace {
constexpr UINT kWriteDenyWrite = CFile::modeCreate | CFile::modeWrite | CFile::shareDenyWrite;
}

// In these rows an open succeeds when neither side denies the access the other uses. A reader that
// denies writing is therefore refused while a writer that denies nothing holds the file.
TEST(CFile, SharingModesDecideWhetherASecondOpenSucceeds) {
  struct Case {
    UINT held, wanted;
    bool opens;
  } cases[] = {
      {CFile::modeWrite | CFile::shareDenyWrite, CFile::modeWrite | CFile::shareDenyWrite, false},
      {CFile::modeWrite | CFile::shareDenyWrite, CFile::modeWrite | CFile::shareDenyNone, false},
      {CFile::modeWrite | CFile::shareDenyWrite, CFile::modeRead | CFile::shareDenyNone, true},
      {CFile::modeRead | CFile::shareDenyWrite, CFile::modeWrite | CFile::shareDenyNone, false},
      {CFile::modeRead | CFile::shareDenyWrite, CFile::modeRead | CFile::shareDenyWrite, true},
      {CFile::modeWrite | CFile::shareDenyNone, CFile::modeRead | CFile::shareDenyWrite, false},
      {CFile::modeWrite | CFile::shareDenyNone, CFile::modeWrite | CFile::shareDenyNone, true},
      {CFile::modeRead | CFile::shareDenyNone, kWriteDenyWrite, true},
      {CFile::modeRead | CFile::shareExclusive, CFile::modeRead | CFile::shareDenyNone, false},
      {CFile::modeReadWrite | CFile::shareDenyRead, CFile::modeRead | CFile::shareDenyNone, false},
  };
  TempDir dir;
  const std::string path = dir.File("shared.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "held " << c.held << " wanted " << c.wanted);
    // Written afresh for each row: the held modes lack modeCreate and need an existing file, and
    // the creating row empties it.
    WriteFile(path, "HELD");
    CFile holder;
    ASSERT_TRUE(holder.Open(path.c_str(), c.held));
    CFile second;
    CFileException error;
    EXPECT_EQ(second.Open(path.c_str(), c.wanted, &error) != FALSE, c.opens);
    if (!c.opens) {
      EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
    }
    EXPECT_EQ(ReadFile(path), c.opens && (c.wanted & CFile::modeCreate) ? "" : "HELD");
  }
}

TEST(CFile, LockEndsWithTheHolder) {
  TempDir dir;
  const std::string path = dir.File("a.wav");
  {
    CFile holder(path.c_str(), kWriteDenyWrite);
    holder.Write("1234", 4);
    // A refused create does not truncate the holder's data.
    EXPECT_THROW(CFile(path.c_str(), kWriteDenyWrite), CFileException);
    // Read while the holder is still open, so the four bytes must reach the file without a Close.
    EXPECT_EQ(ReadFile(path), "1234");
  }
  CFile again(path.c_str(), kWriteDenyWrite);  // truncates now
  EXPECT_EQ(again.GetLength(), 0u);
  again.Write("ab", 2);
  again.Close();
  EXPECT_EQ(ReadFile(path), "ab");
}

TEST(CFile, DevicesAreNotShareLocked) {
  // A device is shared by every process of the machine: two writers that
  // deny others write access both open it.
  CFile first("/dev/null", kWriteDenyWrite);
  EXPECT_NO_THROW(CFile("/dev/null", kWriteDenyWrite));
}

TEST(CFile, ErrorsRaiseFileExceptions) {
  // On Linux this device opens normally and fails writes with a no-space error.
  CFile full("/dev/full", kWriteDenyWrite);
  char block[1024] = {};
  try {
    full.Write(block, sizeof block);
    FAIL() << "writing to a full device succeeded";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::diskFull);
    EXPECT_EQ(e.m_strFileName, "/dev/full");
  }

  TempDir dir;
  CFileException error;
  CFile missing;
  // The parent directories do not exist, so modeCreate cannot help.
  EXPECT_FALSE(missing.Open(dir.File("no/such/dir.wav").c_str(), kWriteDenyWrite, &error));
  EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
  // After the failed Open the object has no file, and Write must throw.
  EXPECT_THROW(missing.Write("x", 1), CFileException);
}
