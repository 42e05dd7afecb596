// libcurl is loaded by the first session, not before: the process maps it
// only once a session opens, and threads opening their first sessions at
// the same moment all get a working client (the library loaded once).
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/inet/inet.h"
#include "tests/net/net_fixture.h"

namespace {

bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// GET /ok/N from a fresh session; the body, or a description of the failure.
std::string Fetch(int port, int n, bool& ok) {
  ok = false;
  HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (!session) return "InternetOpenA failed: " + std::to_string(InternetGetLastError());
  HINTERNET connect = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = connect ? HttpOpenRequestA(connect, nullptr, ("/ok/" + std::to_string(n)).c_str(), nullptr,
                                                 nullptr, nullptr, 0, 0)
                              : nullptr;
  std::string body;
  bool good = request && HttpSendRequestA(request, nullptr, 0, nullptr, 0);
  while (good) {
    char piece[4096];
    DWORD read = 0;
    good = InternetReadFile(request, piece, sizeof piece, &read);
    if (good && read == 0) break;
    body.append(piece, read);
  }
  const DWORD error = InternetGetLastError();
  if (request) InternetCloseHandle(request);
  if (connect) InternetCloseHandle(connect);
  InternetCloseHandle(session);
  if (!good) return "the transfer failed: " + std::to_string(error);
  ok = true;
  return body;
}

TEST(CurlLoad, TheFirstSessionsOfManyThreadsLoadItOnce) {
  ClearProxyEnvironment();
  TempDir dir;
  ScriptedServer server(dir.path(), "origin");
  EXPECT_FALSE(Mapped("libcurl")) << "libcurl is mapped before any session";
  InternetSetTimeouts(20000, 20000, 60000);  // no session needed

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> bodies(kThreads);
  std::vector<char> oks(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All start together, so that the first calls overlap.
      start.arrive_and_wait();
      bool ok = false;
      bodies[t] = Fetch(server.port(), 1000 + t, ok);
      oks[t] = ok;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(oks[t]) << bodies[t];
    const std::vector<unsigned char> want = Pattern(1000 + t);
    EXPECT_EQ(bodies[t], std::string(want.begin(), want.end()));
  }
  EXPECT_TRUE(Mapped("libcurl"));
}

}  // namespace
