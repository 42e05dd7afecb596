/*
 * Checks which directory the temporary path calls report and that files in the private directory
 * cannot be redirected by links. A thread's own directory comes first, then the private one of the
 * process, then TMPDIR, and /tmp/ if that is empty. These settings outlive a test, so each test
 * that changes one clears it before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/temppath.h"
#include "platform/mmio/mmio.h"
#include "tests/common/env.h"

namespace {
std::string Get() {
  char buf[MAX_PATH];
  // On success n is the length without the terminator. A path that does not fit yields the size
  // needed instead, so this helper is for paths shorter than MAX_PATH.
  DWORD n = GetTempPathA(MAX_PATH, buf);
  return std::string(buf, n);
}
}  // namespace

TEST(TempPath, EnvironmentWithTrailingSlash) {
  kelpixtest::ScopedEnv tmpdir("TMPDIR", "/var/tmp/k");
  EXPECT_EQ(Get(), "/var/tmp/k/");
  tmpdir.Set("/var/tmp/k/");
  EXPECT_EQ(Get(), "/var/tmp/k/");
  tmpdir.Set("");
  EXPECT_EQ(Get(), "/tmp/");
  tmpdir.Set(nullptr);
  EXPECT_EQ(Get(), "/tmp/");
}

TEST(TempPath, ShortBufferReportsSizeNeeded) {
  SetThreadTempPath(std::string(300, 'd'));
  char small[MAX_PATH] = "unchanged";
  EXPECT_EQ(GetTempPathA(MAX_PATH, small), 302u);  // 300 + '/' + terminator
  EXPECT_STREQ(small, "unchanged");
  // The exact size suffices: 300 characters, the slash and the terminator. The result is then 301,
  // without the terminator.
  std::string big(302, '\0');
  EXPECT_EQ(GetTempPathA(302, big.data()), 301u);
  SetThreadTempPath("");
}

TEST(TempPath, ThreadOverrideIsPerThread) {
  SetThreadTempPath("/srv/page-a");
  std::string other;
  std::thread([&] { other = Get(); }).join();
  EXPECT_EQ(Get(), "/srv/page-a/");
  EXPECT_NE(other, "/srv/page-a/");
  SetThreadTempPath("");
}

TEST(TempPath, PrivateDirectoryIsOwnAndFollowsNoLinks) {
  namespace fs = std::filesystem;
  // Taken before the private directory exists, to compare with after its removal.
  const std::string base = Get();
  ASSERT_TRUE(PrivateTempPath().empty());
  std::string error;
  ASSERT_TRUE(UsePrivateTempPath(&error)) << error;
  const std::string dir = PrivateTempPath();
  EXPECT_EQ(Get(), dir + "/");
  EXPECT_EQ(dir.rfind(base + "kelpix-", 0), 0u) << dir;
  struct stat st {};
  // lstat does not follow links, so a link in place of the directory would fail the check below.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_TRUE(UsePrivateTempPath());
  EXPECT_EQ(PrivateTempPath(), dir) << "a second call keeps the directory";
  // A thread's own directory still comes first.
  SetThreadTempPath("/srv/page-b");
  EXPECT_EQ(Get(), "/srv/page-b/");
  SetThreadTempPath("");

  // A link planted under a name of the directory is not followed, by
  // either kind of file; what it names stays as it was.
  const std::string target = base + "kelpix-temppath-target";
  { std::ofstream(target) << "keep"; }
  // The doubled slash names the same file, so the protection must not hang on one exact spelling
  // of the path.
  const std::string link = dir + "//recout.wav";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  CFileException e;
  CFile file;
  // Following the link with modeCreate would empty the target.
  EXPECT_FALSE(file.Open(link.c_str(), CFile::modeCreate | CFile::modeWrite, &e));
  EXPECT_EQ(mmioOpenA(link.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE), nullptr);
  EXPECT_EQ(mmioOpenA(link.c_str(), nullptr, MMIO_READ), nullptr);
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // Outside the directory links are followed as before.
  HMMIO outside = mmioOpenA(target.c_str(), nullptr, MMIO_READ);
  EXPECT_NE(outside, nullptr);
  if (outside) mmioClose(outside, 0);

  // A regular file inside is opened as usual.
  const std::string plain = dir + "/webout.wav";
  EXPECT_TRUE(file.Open(plain.c_str(), CFile::modeCreate | CFile::modeWrite, &e)) << e.what();
  file.Close();

  RemovePrivateTempPath();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(target)) << "removal does not follow links";
  // With the private directory gone, the path falls back to what it was at the start.
  EXPECT_EQ(Get(), base);
  fs::remove(target);
}
