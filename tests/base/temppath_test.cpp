#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base/temppath.h"

namespace {
std::string Get() {
  char buf[MAX_PATH];
  DWORD n = GetTempPathA(MAX_PATH, buf);
  return std::string(buf, n);
}
}  // namespace

TEST(TempPath, EnvironmentWithTrailingSlash) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp/k", 1);
  EXPECT_EQ(Get(), "/var/tmp/k/");
  setenv("TMPDIR", "/var/tmp/k/", 1);
  EXPECT_EQ(Get(), "/var/tmp/k/");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(Get(), "/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(Get(), "/tmp/");
  if (old) setenv("TMPDIR", saved.c_str(), 1);
}

TEST(TempPath, ShortBufferReportsSizeNeeded) {
  SetThreadTempPath(std::string(300, 'd'));
  char small[MAX_PATH] = "unchanged";
  EXPECT_EQ(GetTempPathA(MAX_PATH, small), 302u);  // 300 + '/' + terminator
  EXPECT_STREQ(small, "unchanged");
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
