// platform/inet built to load a libcurl that is not there: every session
// fails with ERROR_MOD_NOT_FOUND (the downloader's "cannot be loaded"),
// again on later calls, and nothing else of the client breaks.
#include <gtest/gtest.h>

#include "platform/inet/inet.h"

TEST(CurlMissing, SessionsFailWithTheLibraryMissing) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(InternetOpenA("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(InternetGetLastError(), ERROR_MOD_NOT_FOUND);
  }
  // Calls on handles that never opened are refused as before.
  EXPECT_EQ(InternetConnectA(nullptr, "127.0.0.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0), nullptr);
  EXPECT_EQ(InternetGetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  EXPECT_FALSE(InternetCloseHandle(nullptr));
}
