/*
 * Runs CHttpDownloader against real child servers on the loopback address and checks both ends:
 * the request the server recorded, and the file, error text or exception left on this side. Most
 * tests share one scripted origin server, whose object path selects the answer; the body of /ok/N
 * is Pattern(N). The rule behind many of the checks is that a download either replaces the target
 * completely or leaves the earlier file, and no partial body, behind. Since LastRequest() and
 * RequestCount() belong to the shared server, a test must read them right after its own request.
 */
#include "net/http_downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/appname.h"
#include "platform/base/file.h"
#include "tests/common/certificates.h"
#include "tests/common/env.h"
#include "tests/common/file_limit.h"
#include "tests/net/net_fixture.h"

namespace {

INTERNET_PORT Port(int p) { return static_cast<INTERNET_PORT>(p); }

// Uses a new downloader for each call, so no body check or error text carries over. Tests that
// need ErrorText() create their own object instead.
bool Fetch(int port, const std::string& object, const std::string& path, bool secure = false) {
  CHttpDownloader downloader;
  return downloader.Download("127.0.0.1", Port(port), object, path, secure);
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  // With sin_port left at 0 the system picks a free port, and getsockname reads back which one.
  // The socket never listens and is closed before the number is returned.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The directory and the server are static, so they are started once for the suite and shared by
// its tests. Each test therefore works with file names of its own.
class Download : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the downloads: a proxy taken from the developer's environment would
    // otherwise receive the loopback requests.
    ClearProxyEnvironment();
    dir_ = new TempDir;
    origin_ = new ScriptedServer(dir_->path(), "origin");
  }
  static void TearDownTestSuite() {
    // The server goes first, since it was given the directory's path to work in.
    delete origin_;
    delete dir_;
  }
  static TempDir* dir_;
  static ScriptedServer* origin_;
};
TempDir* Download::dir_ = nullptr;
ScriptedServer* Download::origin_ = nullptr;

}  // namespace

TEST_F(Download, StaticServerBodiesArriveByteForByte) {
  TempDir docs;
  // The fixed seed gives the same bytes on each run. The size is 3145745 bytes, 17 past a multiple
  // of 1 MiB, so a transfer in power-of-two blocks of 32 bytes or more ends with a partial one.
  std::mt19937 rng(7);
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (auto& c : large) c = static_cast<char>(rng());
  WriteFile(docs.File("large.wav"), large);
  WriteFile(docs.File("empty.wav"), "");
  WriteFile(docs.File("small.wav"), "RIFF");
  ChildServer server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", docs.path()},
                     true);
  for (const char* name : {"large.wav", "empty.wav", "small.wav"}) {
    SCOPED_TRACE(name);
    const std::string local = dir_->File(std::string("copy-") + name);
    WriteFile(local, std::string(5000, 'x'));  // longer than some bodies: must be truncated
    EXPECT_TRUE(Fetch(server.port(), std::string("/") + name, local));
    EXPECT_EQ(ReadFile(local), ReadFile(docs.File(name)));
  }
}

TEST_F(Download, SendsTheFixedRequest) {
  ASSERT_TRUE(Fetch(origin_->port(), "/ok/10", dir_->File("req.wav")));
  const std::string req = origin_->LastRequest();
  EXPECT_EQ(JsonField(req, "method"), "GET");
  EXPECT_EQ(JsonField(req, "target"), "/ok/10");
  EXPECT_EQ(JsonField(req, "version"), "HTTP/1.1");
  EXPECT_EQ(JsonField(req, "headers.accept"), "*/*");
  EXPECT_EQ(JsonField(req, "headers.pragma"), "no-cache");
  EXPECT_EQ(JsonField(req, "headers.cache-control"), "no-cache");
  EXPECT_EQ(JsonField(req, "headers.connection"), "Keep-Alive");
  EXPECT_EQ(JsonField(req, "headers.user-agent"), AfxGetAppName());
  EXPECT_EQ(JsonField(req, "headers.host"), "127.0.0.1:" + std::to_string(origin_->port()));

  // Names are sent as given, with what a request line cannot hold encoded
  // and without the fragment.
  EXPECT_FALSE(Fetch(origin_->port(), "/my sounds/a%41.wav?v=1 2#start", dir_->File("req2.wav")));
  // The download fails, but the server has still recorded the target. Spaces become %20 in the
  // path and in the query alike, the existing %41 is neither decoded nor escaped again to %2541,
  // and #start is dropped.
  EXPECT_EQ(JsonField(origin_->LastRequest(), "target"), "/my%20sounds/a%41.wav?v=1%202");
}

// Temporary bodies the downloader left beside `dir`/`name`.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& name) {
  // Matches any entry that contains the name without being equal to it: for status.wav, an entry
  // status.wav.tmp would be reported but status.wav itself would not. A test file whose name
  // contains another test's name would thus show up as a leftover.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string entry = e.path().filename().string();
    if (entry != name && entry.find(name) != std::string::npos) out.push_back(entry);
  }
  return out;
}

// Which answers become the file; a refused or broken one leaves the earlier
// file as it was, and no partial body anywhere.
TEST_F(Download, StatusRulesAndBrokenBodies) {
  // A null `reason` marks a row that must succeed; `body` is compared only in those rows.
  // `lastTarget` is the final request after any redirects, so /redirect ends at /ok/1234.
  struct Case {
    const char* object;
    std::vector<unsigned char> body;  // the file after success
    const char* lastTarget;
    const char* reason;  // part of ErrorText() after a failure
  } cases[] = {
      {"/partial", Pattern(300), "/partial", nullptr},
      {"/redirect", Pattern(1234), "/ok/1234", nullptr},
      {"/empty", {}, "/empty", nullptr},
      {"/chunked/3000", Pattern(3000), "/chunked/3000", nullptr},
      {"/auth", {}, "/auth", "status 401 (it asks for a login)"},
      {"/proxyauth", {}, "/proxyauth", "status 407"},
      {"/missing", {}, "/missing", "status 404"},
      {"/error", {}, "/error", "status 500"},
      {"/loop", {}, "/loop", "redirect"},
      {"/cut", {}, "/cut", "before the whole file arrived"},
      {"/chunkedcut", {}, "/chunkedcut", "before the whole file arrived"},
  };
  for (const auto& c : cases) {
    for (bool existed : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.object << (existed ? " over an old file" : " without a file"));
      const std::string local = dir_->File("status.wav");
      // The rows share one file name, so the result of the previous round has to go before the
      // case without a file can be tested.
      std::remove(local.c_str());
      if (existed) WriteFile(local, "OLD");
      CHttpDownloader downloader;
      EXPECT_EQ(downloader.Download("127.0.0.1", Port(origin_->port()), c.object, local), c.reason == nullptr);
      EXPECT_EQ(JsonField(origin_->LastRequest(), "target"), c.lastTarget);
      if (c.reason == nullptr) {
        EXPECT_EQ(downloader.ErrorText(), "");
        std::vector<unsigned char> got;
        ASSERT_TRUE(ReadFile(local, got));
        EXPECT_EQ(got, c.body);
      } else {
        EXPECT_NE(downloader.ErrorText().find(c.reason), std::string::npos) << downloader.ErrorText();
        // A failure must neither create a file where there was none nor remove the one that was
        // there.
        EXPECT_EQ(Exists(local), existed);
        if (existed) {
          EXPECT_EQ(ReadFile(local), "OLD");
        }
      }
      EXPECT_EQ(Leftovers(dir_->path(), "status.wav"), std::vector<std::string>{});
    }
  }
}

// A body check decides over complete bodies; a refused one changes nothing.
TEST_F(Download, BodyCheckGuardsTheFile) {
  const std::string local = dir_->File("checked.wav");
  WriteFile(local, "OLD");
  CHttpDownloader downloader;
  std::vector<unsigned char> seen;
  // The check gets the path of a complete body while the target still holds OLD. It sets the
  // reason on every call; the return value alone decides, refusing 500 bytes and accepting 501.
  downloader.SetBodyCheck([&](const std::string& path, std::string& reason) {
    ReadFile(path, seen);
    reason = "not wanted";
    return seen.size() != 500;
  });
  EXPECT_FALSE(downloader.Download("127.0.0.1", Port(origin_->port()), "/ok/500", local));
  EXPECT_EQ(seen, Pattern(500));
  EXPECT_EQ(downloader.ErrorText(), "not wanted");
  EXPECT_EQ(ReadFile(local), "OLD");
  // Same object as before: the check stays installed, and a refusal does not stop the downloader
  // from being used again.
  EXPECT_TRUE(downloader.Download("127.0.0.1", Port(origin_->port()), "/ok/501", local));
  std::vector<unsigned char> got;
  ReadFile(local, got);
  EXPECT_EQ(got, Pattern(501));
  EXPECT_EQ(Leftovers(dir_->path(), "checked.wav"), std::vector<std::string>{});
}

// Bodies far beyond what the view holds are refused: announced ones before
// anything is written, unannounced ones once the limit is passed.
TEST_F(Download, OversizedBodiesAreRefused) {
  for (const char* object : {"/huge", "/hugechunked"}) {
    SCOPED_TRACE(object);
    const std::string local = dir_->File("huge.wav");
    WriteFile(local, "OLD");
    CHttpDownloader downloader;
    EXPECT_FALSE(downloader.Download("127.0.0.1", Port(origin_->port()), object, local));
    EXPECT_NE(downloader.ErrorText().find("too large"), std::string::npos) << downloader.ErrorText();
    EXPECT_EQ(ReadFile(local), "OLD");
    EXPECT_EQ(Leftovers(dir_->path(), "huge.wav"), std::vector<std::string>{});
  }
}

TEST_F(Download, UnreachableServersFail) {
  // Four ways to fail: a name under the reserved .invalid domain, which does not resolve, a port
  // without a listener, an empty server name, and a server name with a path attached.
  struct Case {
    const char* server;
    int port;
  } cases[] = {{"nowhere.invalid", 80}, {"127.0.0.1", ClosedPort()}, {"", 80}, {"127.0.0.1/evil", 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string local = dir_->File("unreachable.wav");
    CHttpDownloader downloader;
    EXPECT_FALSE(downloader.Download(c.server, Port(c.port), "/ok/10", local));
    EXPECT_FALSE(Exists(local));
  }
}

// A silent server, a stall and a trickle each end within their bound, and
// leave nothing behind.
TEST_F(Download, WaitsAreBounded) {
  InternetSetTimeouts(5000, 300, 1500);
  // The timeouts are set without a handle and outlive this test, so the destructor sets longer
  // ones for the tests that follow.
  struct Restore {
    ~Restore() { InternetSetTimeouts(30000, 20000, 300000); }
  } restore;
  for (const char* object : {"/silent", "/stall", "/trickle"}) {
    SCOPED_TRACE(object);
    const std::string local = dir_->File("bounded.wav");
    WriteFile(local, "OLD");
    auto start = std::chrono::steady_clock::now();
    CHttpDownloader downloader;
    EXPECT_FALSE(downloader.Download("127.0.0.1", Port(origin_->port()), object, local));
    // A loose ceiling: the three limits set above add up to only 6.8 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(downloader.ErrorText().find("timed out"), std::string::npos) << downloader.ErrorText();
    EXPECT_EQ(ReadFile(local), "OLD");
    EXPECT_EQ(Leftovers(dir_->path(), "bounded.wav"), std::vector<std::string>{});
  }
}

TEST_F(Download, FileHeldByAnotherWriterIsLeftAlone) {
  const std::string local = dir_->File("held.wav");
  const int before = origin_->RequestCount();
  {
    // The holder denies other writers but not readers, which is why ReadFile can still see HELD
    // below. The inner block ends its life, and the same download then succeeds.
    CFile holder(local.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::shareDenyWrite);
    holder.Write("HELD", 4);
    EXPECT_FALSE(Fetch(origin_->port(), "/ok/100", local));
    EXPECT_EQ(origin_->RequestCount(), before + 1);  // sent and answered, body not taken
    EXPECT_EQ(ReadFile(local), "HELD");
  }
  EXPECT_TRUE(Fetch(origin_->port(), "/ok/100", local));
  std::vector<unsigned char> got;
  ReadFile(local, got);
  EXPECT_EQ(got, Pattern(100));
}

// A write error (here the file size limit) is thrown, and neither the old
// file nor a partial body is left changed; a target that is not a regular
// file (a device) is not replaced.
TEST_F(Download, WriteErrorIsThrown) {
  const std::string local = dir_->File("limited.wav");
  WriteFile(local, "OLD");
  // Starts as `none`, so the check after the try block also catches the case where nothing was
  // thrown.
  int cause = CFileException::none;
  try {
    // Declared inside the try block so that the limit ends while the exception unwinds, before the
    // checks below. The 5000 byte body passes the 2000 byte limit partway through.
    kelpixtest::ScopedFileSizeLimit small(2000);
    Fetch(origin_->port(), "/ok/5000", local);
  } catch (const CFileException& e) {
    cause = e.m_cause;
  }
  EXPECT_NE(cause, CFileException::none) << "no exception";
  EXPECT_EQ(ReadFile(local), "OLD");
  EXPECT_EQ(Leftovers(dir_->path(), "limited.wav"), std::vector<std::string>{});

  CHttpDownloader downloader;
  // A device as target is reported through the return value and ErrorText(), not by an exception
  // as a write error is.
  EXPECT_FALSE(downloader.Download("127.0.0.1", Port(origin_->port()), "/ok/10", "/dev/null"));
  EXPECT_NE(downloader.ErrorText().find("not a regular file"), std::string::npos);
  struct stat st {};
  // Confirms that the path is still a character device and that no regular file has taken its
  // place.
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Download, GoesThroughTheConfiguredProxy) {
  ScriptedServer proxy(dir_->path(), "proxy");
  const std::string local = dir_->File("proxied.wav");
  bool ok;
  {
    // The variable is set only inside this block, so later downloads connect directly again; `ok`
    // is declared outside to carry the result out.
    kelpixtest::ScopedEnv viaProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    ok = Fetch(origin_->port(), "/ok/777", local);
  }
  EXPECT_TRUE(ok);
  // A proxy is sent the absolute URL, while the origin sees just the path. Checking both proves
  // that the request took the two hops.
  EXPECT_EQ(JsonField(proxy.LastRequest(), "target"),
            "http://127.0.0.1:" + std::to_string(origin_->port()) + "/ok/777");
  EXPECT_EQ(JsonField(origin_->LastRequest(), "target"), "/ok/777");
  std::vector<unsigned char> got;
  ReadFile(local, got);
  EXPECT_EQ(got, Pattern(777));
}

// HTTPS against a server whose certificate a test authority signed.
class SecureDownload : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClearProxyEnvironment();
    dir_ = new TempDir;
    const std::string d = dir_->path();
    // A failed ASSERT returns from this function with `server_` still null, which the delete in
    // TearDownTestSuite accepts.
    ASSERT_TRUE(kelpixtest::MakeTestCertificates(d)) << "openssl failed";
    server_ = new ScriptedServer(d, "tls", d + "/server.pem", d + "/server.key");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static TempDir* dir_;
  static ScriptedServer* server_;
};
TempDir* SecureDownload::dir_ = nullptr;
ScriptedServer* SecureDownload::server_ = nullptr;

TEST_F(SecureDownload, VerifiesTheCertificate) {
  const std::string local = dir_->File("secure.wav");
  // Names the test authority's certificate as the one to verify against, for as long as this
  // variable is set.
  kelpixtest::ScopedEnv authority("CURL_CA_BUNDLE", dir_->File("ca.pem"));
  EXPECT_TRUE(Fetch(server_->port(), "/ok/2000", local, true));
  std::vector<unsigned char> got;
  ReadFile(local, got);
  EXPECT_EQ(got, Pattern(2000));
  EXPECT_EQ(JsonField(server_->LastRequest(), "target"), "/ok/2000");

  // The system's authorities do not know the test authority.
  authority.Set(nullptr);
  // A new name, because secure.wav already exists from the successful download and would defeat
  // the Exists check.
  const std::string refused = dir_->File("refused.wav");
  const int before = server_->RequestCount();
  EXPECT_FALSE(Fetch(server_->port(), "/ok/2000", refused, true));
  EXPECT_FALSE(Exists(refused));
  // The refusal comes during the handshake, before any HTTP request is sent, so the server's count
  // must not move.
  EXPECT_EQ(server_->RequestCount(), before);
}
