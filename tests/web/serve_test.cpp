// kelpix serve's server: safety checks, calls by name on each page's own
// apartment thread, the event stream and the pictures of the control's
// window, release of abandoned pages. The control is a stand-in with a
// real window; requests are real HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "host/serve/serve_assets.h"
#include "host/serve/serve_server.h"
#include "platform/base/temppath.h"
#include "platform/gdi/gdi.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"
#include "tests/common/temp_dir.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class ColourWnd : public CWnd {
 public:
  // The window is filled with this one colour, so a single pixel of a picture tells which paint it
  // shows.
  COLORREF colour = RGB(0, 0, 100);

 protected:
  void OnPaint() override {
    PAINTSTRUCT ps;
    // BeginPaint also validates the invalid area; a paint handler that skipped it would be asked
    // to paint again and again.
    HDC dc = BeginPaint(&ps);
    RECT r;
    GetClientRect(&r);
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &r, brush);
    // A brush is created for each paint, so it has to be deleted here or GDI objects would pile
    // up.
    DeleteObject(brush);
    EndPaint(&ps);
  }
};

// What the stand-ins saw, for the test to check.
struct Record {
  // Guards the vectors and the thread set, which controls fill from their own threads while the
  // test reads them. The counters are atomic and need no lock.
  std::mutex mu;
  std::vector<EmbedRequest> requests;
  std::set<DWORD> threads;
  // Goes up in the control's constructor and down in its destructor; a test that ends with a value
  // other than 0 has left a control behind.
  std::atomic<int> live{0};
  std::atomic<int> running{0};
  // The highest value running has reached, kept because the overlap itself is over by the time the
  // test looks.
  std::atomic<int> mostRunning{0};
  std::vector<std::string> tempDirs;  // each control's temporary directory
  std::vector<bool> exitFound;        // what DoExitApp found
  // Block waits until released (or 20 s pass).
  std::mutex blockMu;
  std::condition_variable blockCv;
  bool released = false;
  std::atomic<int> blocked{0};
  void Release() {
    std::lock_guard lock(blockMu);
    // The flag stays set, so a Block that starts after the release returns at once.
    released = true;
    blockCv.notify_all();
  }
};

// A control with one property, a method that fires two events, one that
// repaints in another colour, one that names its thread, and one that throws.
class FakeEmbedding : public PageEmbedding {
 public:
  // Fills the dispatch table, then creates the window, and records itself last. It runs on the
  // page's apartment thread, and the thread id stored at the end is what Check() later compares
  // with.
  FakeEmbedding(const EmbedRequest& request, Record& record) : record_(record), onEvent_(request.onEvent) {
    record_.live++;
    DispatchTable table;
    table.MemberProperty("recTime", 3, VT_I4, &recTime_, [this] { Check(); });
    table.Method("Fire", 6, VT_EMPTY, {VT_BSTR}, [this](const DispArgs& args, CVariant&) {
      Check();
      onEvent_(args.String(0), {});
      // The value 42.5 is exact in binary, so it passes through a float and JSON unchanged and
      // tests can compare it for equality.
      onEvent_("ResultPitch", {CVariant::Float(42.5f)});
    });
    table.Method("Paint", 7, VT_EMPTY, {VT_I4}, [this](const DispArgs& args, CVariant&) {
      window_.colour = static_cast<COLORREF>(args.Long(0));
      // This only marks the window as needing paint. The new colour shows when the thread handles
      // its paint message, after the call.
      window_.Invalidate();
    });
    table.Method("ThreadId", 8, VT_I4, {}, [this](const DispArgs&, CVariant& result) {
      result = CVariant::Long(static_cast<LONG>(GetCurrentThreadId()));
    });
    table.Method("Busy", 10, VT_EMPTY, {}, [this](const DispArgs&, CVariant&) {
      int now = ++record_.running;
      int most = record_.mostRunning.load();
      // On failure compare_exchange_weak loads the current maximum into most, so the loop ends
      // once this thread has stored its count or another has stored one at least as high.
      while (now > most && !record_.mostRunning.compare_exchange_weak(most, now)) {
      }
      // The pause makes overlapping calls likely to meet, so a lack of serialisation would show in
      // mostRunning.
      std::this_thread::sleep_for(20ms);
      --record_.running;
    });
    table.Method("Fail", 9, VT_EMPTY, {},
                 [](const DispArgs&, CVariant&) { throw CDispatchException(E_FAIL, "it failed"); });
    table.Method("Block", 11, VT_EMPTY, {}, [this](const DispArgs&, CVariant&) {
      // Counted before the wait, so a test can poll blocked to learn that the control is really
      // inside the call.
      record_.blocked++;
      std::unique_lock lock(record_.blockMu);
      // The predicate covers a release that came earlier as well as spurious wakeups, and the
      // limit lets a test end even if nobody releases.
      record_.blockCv.wait_for(lock, 20s, [this] { return record_.released; });
      record_.blocked--;
    });
    table.Method("DoExitApp", 12, VT_EMPTY, {VT_BSTR}, [this](const DispArgs& args, CVariant&) {
      // The search goes by window title, which the constructor takes from the request; the test
      // uses it to see which pages' windows a control can find.
      bool found = FindWindowA(nullptr, args.String(0).c_str()) != nullptr;
      std::lock_guard lock(record_.mu);
      record_.exitFound.push_back(found);
    });
    // A recording: the header of recout.wav in the page's directory (the
    // test writes its samples); DoStopRec ends it.
    table.Method("DoRecWav", 13, VT_EMPTY, {}, [](const DispArgs&, CVariant&) {
      char dir[MAX_PATH];
      DWORD n = GetTempPathA(MAX_PATH, dir);
      // GetTempPathA returns a path that ends in a separator, so the name is appended directly.
      // The stream closes when the lambda returns, which leaves the 44-byte header on disk for the
      // test to append to.
      std::ofstream out(std::string(dir, n) + "recout.wav", std::ios::binary);
      // The format is PCM, mono, 16 bits: the bytes e0 ab are 0xabe0 = 44000 samples per second,
      // and c0 57 01 are 0x157c0 = 88000 bytes per second. Both size fields are 0, as in a take
      // still in progress.
      const unsigned char header[44] = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                        ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0xe0, 0xab, 0,   0,   0xc0, 0x57,
                                        1,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
      out.write(reinterpret_cast<const char*>(header), sizeof header);
    });
    table.Method("DoStopRec", 14, VT_EMPTY, {}, [this](const DispArgs&, CVariant&) { onEvent_("EndRec", {}); });
    // The table is moved into the object, so methods must be added before this line. The reference
    // held here is given up in the destructor.
    dispatch_ = new CDispatchObject(std::move(table));
    RECT rect{0, 0, request.width, request.height};
    window_.Create(nullptr, request.windowTitle.c_str(), WS_POPUP | WS_VISIBLE, rect, nullptr);
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, temp);
    std::lock_guard lock(record_.mu);
    record_.requests.push_back(request);
    record_.threads.insert(GetCurrentThreadId());
    record_.tempDirs.emplace_back(temp, n);
  }
  ~FakeEmbedding() override {
    Check();
    // Windows lets only the creating thread destroy a window, so the destructor has to run on the
    // page's own thread, which Check() looks at first.
    window_.DestroyWindow();
    dispatch_->Release();
    // Counted down last, so a test that sees the lower number knows that the window and the
    // dispatch object are gone.
    record_.live--;
  }
  IDispatch* Dispatch() override { return dispatch_; }
  HWND Window() override { return window_.GetSafeHwnd(); }
  void Resize(int width, int height) override { window_.MoveWindow(0, 0, width, height); }

 private:
  // Every call comes on the thread that created the control.
  void Check() {
    std::lock_guard lock(record_.mu);
    // The set holds the creating threads of the controls made so far, so a call that arrives on an
    // HTTP worker is noticed.
    EXPECT_TRUE(record_.threads.count(GetCurrentThreadId()));
  }
  Record& record_;
  std::function<void(const std::string&, const std::vector<CVariant>&)> onEvent_;
  CDispatchObject* dispatch_ = nullptr;
  ColourWnd window_;
  LONG recTime_ = 10;
};

class ServeTest : public ::testing::Test {
 protected:
  void Start(ServeOptions options = {}) {
    // Watch tests its end condition only when data arrives, so a quiet stream needs a short
    // interval between signs of life. This replaces the value in the options a test passes.
    options.heartbeat = 200ms;
    server_ = std::make_unique<WebServer>(
        [this](const EmbedRequest& request, std::string&) { return std::make_unique<FakeEmbedding>(request, record_); },
        options);
    std::string error;
    // Binding happens before the server thread starts, so the port is known when Start returns and
    // the origin can be built from it.
    ASSERT_TRUE(server_->Bind(error)) << error;
    port_ = server_->Port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    runner_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // The order matters: a control stuck in Block is let go first, so that Stop can end its page,
    // then the thread that runs the server is joined. Only after that must the count of live
    // controls be 0. A test may already have called Stop itself.
    record_.Release();
    if (server_) server_->Stop();
    if (runner_.joinable()) runner_.join();
    EXPECT_EQ(record_.live.load(), 0);
  }

  httplib::Client Client() {
    // A client is made for each request, so parallel calls in a test do not share a connection.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Result Post(const std::string& path, const json& body, httplib::Headers headers = {}) {
    auto c = Client();
    // A test that wants a foreign origin passes its own, which is kept; otherwise the request
    // looks like one from the server's own page.
    if (!headers.count("Origin")) headers.emplace("Origin", origin_);
    return c.Post(path.c_str(), headers, body.dump(), "application/json");
  }
  // Creates a page; returns {id, token}.
  std::pair<std::string, std::string> NewPage(json params = json::object(), int w = 64, int h = 32) {
    // Creating a page takes the server's token; the token in the reply belongs to the new page and
    // is the one its later calls need.
    auto res = Post("/api/pages", {{"url", origin_ + "/"}, {"params", params}, {"width", w}, {"height", h}},
                    {{"X-Kelpix-Token", server_->Token()}});
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    json reply = json::parse(res->body);
    return {reply["page"], reply["token"]};
  }
  json Call(const std::pair<std::string, std::string>& page, const std::string& kind, const std::string& name,
            json args = json::array(), int* status = nullptr) {
    auto res = Post("/api/pages/" + page.first + "/call", {{"kind", kind}, {"name", name}, {"args", args}},
                    {{"X-Kelpix-Token", page.second}});
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    if (status) *status = res->status;
    // With exceptions turned off, a body that is not JSON gives a discarded value, so calls that
    // expect a refusal can still read the status.
    return json::parse(res->body, nullptr, false);
  }

  // Reads the page's stream until `done` says so over the items and
  // pictures seen (or 20 s pass).
  struct Seen {
    std::vector<json> items;
    std::vector<json> views;
  };
  // Collects stream events until the caller is satisfied. It blocks the calling thread, and the
  // stream ends when it returns, so the page counts as unwatched from then on.
  Seen Watch(const std::pair<std::string, std::string>& page, const std::function<bool(const Seen&)>& done) {
    Seen seen;
    std::string buffer;
    auto start = std::chrono::steady_clock::now();
    auto c = Client();
    // The token goes in the query here, the way a browser's EventSource has to send it, since that
    // cannot set headers of its own.
    c.Get(("/api/pages/" + page.first + "/events?token=" + page.second).c_str(), httplib::Headers{{"Origin", origin_}},
          [&](const char* data, size_t n) {
            buffer.append(data, n);
            size_t end;
            // An event ends with an empty line, and network reads may split it anywhere. Complete
            // blocks are cut from the front, and an unfinished rest waits in the buffer for the
            // next read.
            while ((end = buffer.find("\n\n")) != std::string::npos) {
              std::string block = buffer.substr(0, end);
              buffer.erase(0, end + 2);
              std::string event, payload;
              size_t pos = 0;
              while (pos < block.size()) {
                size_t nl = block.find('\n', pos);
                std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                pos = nl == std::string::npos ? block.size() : nl + 1;
                if (line.rfind("event: ", 0) == 0)
                  event = line.substr(7);
                else if (line.rfind("data: ", 0) == 0)
                  payload = line.substr(6);
              }
              // Blocks with another name, or with none, are passed over; they still cause the end
              // condition to be checked.
              if (event == "kelpix")
                seen.items.push_back(json::parse(payload));
              else if (event == "view")
                seen.views.push_back(json::parse(payload));
            }
            // Returning false makes httplib drop the connection. The 20 s limit is looked at only
            // here, so it takes effect when data arrives.
            return !done(seen) && std::chrono::steady_clock::now() - start < 20s;
          });
    return seen;
  }

  // Declared before the server, and therefore destroyed after it, because the controls hold a
  // reference to it.
  Record record_;
  std::unique_ptr<WebServer> server_;
  std::thread runner_;
  int port_ = 0;
  std::string origin_;
};

Surface DecodeView(const json& view) {
  std::string src = view["src"];
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(src.rfind(prefix, 0), 0u);
  std::string b64 = src.substr(prefix.size());
  std::vector<unsigned char> bytes;
  unsigned bits = 0;
  int count = 0;
  for (char ch : b64) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '+')
      v = 62;
    else if (ch == '/')
      v = 63;
    else
      break;
    // Each character adds 6 bits, and a byte is taken from the top once 8 are there. For "TW", 19
    // and 22 give 19 * 64 + 22 = 1238 with 12 bits held, and 1238 >> 4 = 77 is the first byte,
    // leaving 4 bits. Older bits fall off the top of the unsigned value or are masked away. The
    // "=" at the end stops the loop.
    bits = bits << 6 | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<unsigned char>(bits >> count & 0xFF));
    }
  }
  Surface out;
  EXPECT_TRUE(DecodePng(bytes.data(), bytes.size(), out));
  return out;
}

// A plain TCP connection to the server, for clients that misbehave.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      // A value of -1 marks a failed connection: Ok() and Send() then report false, and the
      // destructor has nothing to close.
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns its descriptor, and a copy would close it a second time.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Send(const std::string& text) {
    // Without MSG_NOSIGNAL, sending on a connection the server has already cut would raise SIGPIPE
    // and end the test program.
    return fd_ >= 0 && send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads what arrives within `wait`; false once the server has closed
  // the connection (or reset it).
  bool Read(std::chrono::milliseconds wait, std::string* into = nullptr) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The time left is worked out anew in each round, so data trickling in cannot stretch the
      // wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      // Silence until the deadline means that the connection is still open.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed.
      if (n <= 0) return false;
      if (into) into->append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until `text` has arrived (true) or `wait` has passed.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds wait, std::string& into) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (into.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Read uses up its whole wait while the connection stays open, so it is called in slices of
      // at most 20 ms to notice the text soon after it arrives.
      if (left.count() <= 0 || !Read(std::min(left, std::chrono::milliseconds(20)), &into)) break;
    }
    // The text decides, not the state of the connection, so an answer that came just before a
    // close still counts.
    return into.find(text) != std::string::npos;
  }
  // Waits up to `wait` for the server to close the connection.
  bool ClosedWithin(std::chrono::milliseconds wait) { return !Read(wait); }

 private:
  int fd_ = -1;
};
}  // namespace

TEST_F(ServeTest, ServesOnlyItsAssetsToItsOwnAddress) {
  Start();
  auto c = Client();
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // The check is for the beginning, since a character set may follow the type.
  EXPECT_EQ(index->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_NE(index->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  const ServeAsset* js = FindServeAsset("/kelpix.js");
  ASSERT_NE(js, nullptr);
  auto script = c.Get("/kelpix.js");
  ASSERT_TRUE(script);
  // The size is passed explicitly because the asset is a block of bytes with a length, not a
  // terminated string.
  EXPECT_EQ(script->body, std::string(reinterpret_cast<const char*>(js->data), js->size));

  // No file system behind the URLs.
  for (const char* path : {"/etc/passwd", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/host/serve.cmake",
                           "/web/kelpix.js", "/index.html/"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }

  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const std::string port = std::to_string(port_);
  // Host and Origin are checked separately. A rebinding name resolves to this machine but still
  // appears in Host, and a foreign page gives itself away in Origin. The name localhost is
  // accepted when both headers use it with the right port.
  const Case cases[] = {
      {"another host name (DNS rebinding)", {{"Host", "evil.test:" + port}}, 403},
      {"another port", {{"Host", "127.0.0.1:1"}}, 403},
      {"another site's page", {{"Origin", "http://evil.test"}}, 403},
      {"a page of another local server", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"an opaque origin", {{"Origin", "null"}}, 403},
      {"localhost by name", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
  };
  for (const Case& k : cases) {
    auto res = c.Get("/", k.headers);
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, k.status) << k.what;
  }
}

TEST_F(ServeTest, CreatingAPageNeedsItsOwnOriginJsonAndOwnUrl) {
  Start();
  json good = {{"url", origin_ + "/practice"}, {"width", 40}, {"height", 20}};
  const httplib::Headers token = {{"X-Kelpix-Token", server_->Token()}};
  // The server's address carries its token in the query, which is how the first page gets it.
  EXPECT_EQ(server_->Address(), origin_ + "/?token=" + server_->Token());
  EXPECT_GE(server_->Token().size(), 32u);
  struct Case {
    const char* what;
    json body;
    httplib::Headers headers;
    int status;
  };
  // Refusals come in two kinds: 403 when the token or the origin is wrong, and 400 when the
  // request is entitled but its body is not acceptable. A document address containing the server's
  // token is among the latter, since that address is passed on to the control.
  const Case cases[] = {
      {"no token", good, {}, 403},
      {"a wrong token", good, {{"X-Kelpix-Token", "0123"}}, 403},
      {"the token as a query", good, {}, 403},
      {"another site", good, {{"X-Kelpix-Token", server_->Token()}, {"Origin", "http://evil.test"}}, 403},
      {"another document", {{"url", "file:///home/"}, {"width", 40}, {"height", 20}}, token, 400},
      {"the token in the document's address", {{"url", origin_ + "/?token=" + server_->Token()}}, token, 400},
      {"a huge window", {{"url", origin_ + "/"}, {"width", 1e6}, {"height", 20}}, token, 400},
      {"a nameless parameter", {{"url", origin_ + "/"}, {"params", {{"", "1"}}}}, token, 400},
  };
  for (const Case& k : cases) {
    // Compares pointers, not text: it holds just for the third entry, whose request carries the
    // token in the query. That way is accepted for a page's own calls but not for creating one.
    auto res = Post(std::string("/api/pages") + (k.what == cases[2].what ? "?token=" + server_->Token() : ""), k.body,
                    k.headers);
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, k.status) << k.what << ": " << res->body;
  }
  auto c = Client();
  httplib::Headers textHeaders = token;
  textHeaders.emplace("Origin", origin_);
  // A browser sends text/plain to another site without asking first, while JSON needs a preflight
  // request, so the content type is enforced even with a valid token.
  auto text = c.Post("/api/pages", textHeaders, good.dump(), "text/plain");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 415);
  // None of the refused requests may have got as far as building a control.
  EXPECT_EQ(record_.live.load(), 0);

  auto ok = Post("/api/pages", good, token);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  std::lock_guard lock(record_.mu);
  ASSERT_EQ(record_.requests.size(), 1u);
  EXPECT_EQ(record_.requests[0].pageUrl, origin_ + "/practice");
  EXPECT_EQ(record_.requests[0].width, 40);
  EXPECT_EQ(record_.requests[0].height, 20);
}

TEST_F(ServeTest, CallsByNameOnEachPagesOwnThread) {
  Start();
  auto a = NewPage({{"RecTime", "5"}, {"ColorBG", 255}});
  auto b = NewPage();
  {
    // The lock is confined to this block: the calls below make the control take the same mutex on
    // its own thread, and holding it here would block them.
    std::lock_guard lock(record_.mu);
    ASSERT_EQ(record_.requests.size(), 2u);
    using P = std::vector<std::pair<std::string, std::string>>;
    // The number 255 arrives as text, and the names come in sorted order, not in the order sent.
    EXPECT_EQ(record_.requests[0].params, (P{{"ColorBG", "255"}, {"RecTime", "5"}}));
    EXPECT_TRUE(record_.requests[1].params.empty());
    EXPECT_NE(record_.requests[0].windowTitle, record_.requests[1].windowTitle);
  }

  EXPECT_EQ(Call(a, "put", "RECTIME", {7})["ok"], true);  // names ignore case, as GetIDsOfNames does
  EXPECT_EQ(Call(a, "get", "recTime")["result"], 7);
  // The other page's control still has its initial 10, so the two do not share the property.
  EXPECT_EQ(Call(b, "get", "recTime")["result"], 10);
  EXPECT_EQ(Call(a, "put", "recTime", {"12"})["ok"], true);  // coerced by the dispatch layer
  EXPECT_EQ(Call(a, "get", "recTime")["result"], 12);

  json unknown = Call(a, "call", "NoSuchMethod");
  EXPECT_EQ(unknown["ok"], false);
  // This is DISP_E_UNKNOWNNAME, from looking up the name; the next case gives DISP_E_TYPEMISMATCH,
  // from converting "seven" to a number.
  EXPECT_EQ(unknown["error"]["hresult"], "0x80020006");
  json mismatch = Call(a, "put", "recTime", {"seven"});
  EXPECT_EQ(mismatch["ok"], false);
  EXPECT_EQ(mismatch["error"]["hresult"], "0x80020005");
  json thrown = Call(a, "call", "Fail");
  EXPECT_EQ(thrown["ok"], false);
  EXPECT_NE(thrown["error"]["message"].get<std::string>().find("it failed"), std::string::npos);
  int status = 0;
  EXPECT_EQ(Call(a, "call", "Fire", {{{"x", 1}}}, &status)["ok"], false);  // objects are no arguments
  // A failed call is a normal answer with ok set to false; HTTP error codes are kept for requests
  // that are refused.
  EXPECT_EQ(status, 200);

  // Two pages, two apartments; calls from any HTTP thread land on them.
  std::vector<std::future<json>> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(std::async(std::launch::async, [&, i] { return Call(i % 2 ? b : a, "call", "ThreadId"); }));
  std::set<long> threads;
  for (auto& f : ids) threads.insert(f.get()["result"].get<long>());
  // Six calls through separate connections yield two ids, one for each page, so the thread depends
  // on the page and not on the connection.
  EXPECT_EQ(threads.size(), 2u);
  // While the controls share their module's state, their code never runs
  // at the same time.
  std::vector<std::future<json>> busy;
  for (int i = 0; i < 6; ++i)
    busy.push_back(std::async(std::launch::async, [&, i] { return Call(i % 2 ? b : a, "call", "Busy"); }));
  for (auto& f : busy) EXPECT_EQ(f.get()["ok"], true);
  // If the apartments do not share state, overlapping calls are allowed and nothing is claimed
  // about the maximum.
  if (kApartmentsShareControlState) {
    EXPECT_EQ(record_.mostRunning.load(), 1);
  }
  std::lock_guard lock(record_.mu);
  // The threads that answered are exactly those that created the controls.
  EXPECT_EQ(std::set<long>(record_.threads.begin(), record_.threads.end()), threads);
}

TEST_F(ServeTest, TokensBelongToTheirPage) {
  Start();
  auto a = NewPage();
  auto b = NewPage();
  auto call = [&](const std::string& id, httplib::Headers headers, const std::string& query = "") {
    auto res = Post("/api/pages/" + id + "/call" + query, {{"kind", "get"}, {"name", "recTime"}}, headers);
    // A result of -1 stands for no answer at all, which cannot be mistaken for a status.
    return res ? res->status : -1;
  };
  EXPECT_EQ(call(a.first, {}), 403);
  EXPECT_EQ(call(a.first, {{"X-Kelpix-Token", "0"}}), 403);
  EXPECT_EQ(call(a.first, {{"X-Kelpix-Token", b.second}}), 403);
  // An unknown page gets the same 403 as a wrong token, so the answer does not tell which pages
  // exist.
  EXPECT_EQ(call("00112233", {{"X-Kelpix-Token", a.second}}), 403);
  EXPECT_EQ(call(a.first, {{"X-Kelpix-Token", a.second}, {"Origin", "http://evil.test"}}), 403);
  EXPECT_EQ(call(a.first, {{"X-Kelpix-Token", a.second}}), 200);
  EXPECT_EQ(call(a.first, {}, "?token=" + a.second), 200);
  auto c = Client();
  auto stream = c.Get(("/api/pages/" + a.first + "/events").c_str());
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 403);
  EXPECT_NE(a.second, b.second);
  EXPECT_EQ(a.second.size(), 64u);
}

TEST_F(ServeTest, EventsInOrderOnTheStreamAndInTheCallsAnswer) {
  Start();
  auto page = NewPage();
  // Events fired during a call are returned in its answer and also put on the page's stream, so
  // both places are checked.
  json reply = Call(page, "call", "Fire", {"EndRec"});
  ASSERT_EQ(reply["ok"], true);
  ASSERT_EQ(reply["events"].size(), 2u);
  EXPECT_EQ(reply["events"][0]["name"], "EndRec");
  EXPECT_EQ(reply["events"][1]["name"], "ResultPitch");
  EXPECT_EQ(reply["events"][1]["args"][0], 42.5);
  Call(page, "call", "Fire", {"EndPlay"});

  // The stream is opened after both calls, so the server must have kept the four events. Their
  // numbers start at 1 and rise by one across calls.
  Seen seen = Watch(page, [](const Seen& s) { return s.items.size() >= 4 && !s.views.empty(); });
  ASSERT_EQ(seen.items.size(), 4u);
  const char* names[] = {"EndRec", "ResultPitch", "EndPlay", "ResultPitch"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seen.items[i]["seq"], i + 1);
    EXPECT_EQ(seen.items[i]["name"], names[i]);
  }
  // The first picture: the window's size and colour.
  ASSERT_FALSE(seen.views.empty());
  // The size is the 64 by 32 that NewPage asks for by default, and the colour is the window's
  // initial one.
  Surface first = DecodeView(seen.views.back());
  EXPECT_EQ(first.Width(), 64);
  EXPECT_EQ(first.Height(), 32);
  EXPECT_EQ(first.Pixel(10, 10), RGB(0, 0, 100));

  // A stream that comes back goes on after what it saw.
  auto c = Client();
  std::string resumed;
  // The header names the last event the client saw, so sending must resume with number 4. Reading
  // stops at the first picture, by which time the missed event must have arrived.
  c.Get(("/api/pages/" + page.first + "/events?token=" + page.second).c_str(), httplib::Headers{{"Last-Event-ID", "3"}},
        [&](const char* data, size_t n) {
          resumed.append(data, n);
          return resumed.find("event: view") == std::string::npos;
        });
  EXPECT_EQ(resumed.find("id: 3\n"), std::string::npos);
  EXPECT_NE(resumed.find("id: 4\n"), std::string::npos);
}

TEST_F(ServeTest, RepaintsAndResizesReachThePage) {
  Start();
  auto page = NewPage();
  ASSERT_EQ(Call(page, "call", "Paint", {static_cast<int>(RGB(0, 200, 0))})["ok"], true);
  auto res =
      Post("/api/pages/" + page.first + "/size", {{"width", 50}, {"height", 40}}, {{"X-Kelpix-Token", page.second}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Pictures from before the change may come first, so the watch goes on until one has the new
  // size.
  Seen seen = Watch(page, [](const Seen& s) {
    if (s.views.empty()) return false;
    return s.views.back()["width"] == 50 && s.views.back()["height"] == 40;
  });
  ASSERT_FALSE(seen.views.empty());
  Surface last = DecodeView(seen.views.back());
  EXPECT_EQ(last.Width(), 50);
  EXPECT_EQ(last.Height(), 40);
  // The corner pixel lies in row 39, below the old height of 32, so it shows both that the new
  // area was painted and that the new colour is in use.
  EXPECT_EQ(last.Pixel(49, 39), RGB(0, 200, 0));
}

TEST_F(ServeTest, PagesWithoutAStreamAreReleased) {
  ServeOptions options;
  options.releaseAfter = 300ms;
  Start(options);
  auto kept = NewPage();
  auto gone = NewPage();
  auto closed = NewPage();
  EXPECT_EQ(record_.live.load(), 3);
  auto res = Post("/api/pages/" + closed.first + "/close", json::object(), {{"X-Kelpix-Token", closed.second}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The count has dropped as soon as the answer is there, so closing waits for the control to be
  // destroyed.
  EXPECT_EQ(record_.live.load(), 2);
  int status = 0;
  Call(closed, "get", "recTime", json::array(), &status);
  // A closed page's token is treated like a wrong one.
  EXPECT_EQ(status, 403);

  // `kept` is watched for longer than the grace; `gone` is not watched.
  auto start = std::chrono::steady_clock::now();
  // The stream stays open for 1500 ms, five times the 300 ms grace. The call after it has to
  // follow promptly, since the grace begins to run once the stream ends.
  Watch(kept, [&](const Seen&) { return std::chrono::steady_clock::now() - start > 1500ms; });
  EXPECT_EQ(Call(kept, "get", "recTime")["result"], 10);
  Call(gone, "get", "recTime", json::array(), &status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(server_->PageCount(), 1u);
}

// Each attack runs while a well-behaved page goes on: its page loads, its
// stream answers and its control scores, each within a second.
TEST_F(ServeTest, HoldsAgainstHostileClients) {
  ServeOptions options;
  // Short limits let slow connections be cut well within the 3 s that the test waits for them.
  options.headTimeout = 500ms;
  options.bodyTimeout = 500ms;
  options.streamsPerPage = 3;
  Start(options);
  auto good = NewPage();
  auto bad = NewPage();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  auto wellBehaved = [&](const char* during) {
    SCOPED_TRACE(during);
    httplib::Client c("127.0.0.1", port_);
    // One second to connect and one to read turn "still responsive" into something that fails when
    // the server lags.
    c.set_connection_timeout(1, 0);
    c.set_read_timeout(1, 0);
    auto index = c.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    Raw stream(port_);
    ASSERT_TRUE(
        stream.Send("GET /api/pages/" + good.first + "/events?token=" + good.second + " HTTP/1.1\r\n" + host + "\r\n"));
    std::string got;
    // This line opens a stream, so seeing it shows that the server accepted the request and began
    // to answer.
    EXPECT_TRUE(stream.ReadUntil("retry: 1000", 1000ms, got)) << got;
    // Where the apartments share state, a control stuck in a call keeps the others from running
    // too. The call is then left out, and only the page and its stream are checked.
    if (!kApartmentsShareControlState || record_.blocked == 0) {
      auto res =
          c.Post(("/api/pages/" + good.first + "/call").c_str(), {{"X-Kelpix-Token", good.second}, {"Origin", origin_}},
                 json({{"kind", "call"}, {"name", "Fire"}, {"args", {"EndRec"}}}).dump(), "application/json");
      ASSERT_TRUE(res);
      json reply = json::parse(res->body);
      EXPECT_EQ(reply["ok"], true);
      ASSERT_FALSE(reply["events"].empty());
      // Fire ends with ResultPitch, so the last event carries 42.5 whatever name was passed in.
      EXPECT_EQ(reply["events"].back()["args"][0], 42.5);
    }
  };
  // Takes the body as text, since the helper that takes JSON could not send these without building
  // them first.
  auto post = [&](const std::string& path, const std::string& body, const std::string& token) {
    auto c = Client();
    auto res = c.Post(path.c_str(), {{"X-Kelpix-Token", token}, {"Origin", origin_}}, body, "application/json");
    return res ? res->status : -1;
  };
  const std::string call = "/api/pages/" + bad.first + "/call";

  // Deep and long JSON is refused before it is built.
  std::string deep =
      R"({"kind":"call","name":"Fire","args":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The 400,000 brackets exceed the size limit and give 413. The 2,000 of the next request fit but
  // nest too deeply, which gives 400.
  EXPECT_EQ(post(call, deep, bad.second), 413);
  std::string nested =
      R"({"kind":"call","name":"Fire","args":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_EQ(post(call, nested, bad.second), 400);
  EXPECT_EQ(post("/api/pages", std::string(30000, '[') + std::string(30000, ']'), server_->Token()), 400);
  wellBehaved("after deep JSON");

  {
    // Connections that send their head, or their body, too slowly are cut.
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 60; ++i) {
      slow.push_back(std::make_unique<Raw>(port_));
      // Odd clients leave out the empty line that ends the head; even ones finish the head but
      // send 1 of the 100 bytes announced. The first kind runs into headTimeout, the second into
      // bodyTimeout.
      ASSERT_TRUE(slow.back()->Send(i % 2 ? "GET / HTTP/1.1\r\n" + host
                                          : "POST " + call + " HTTP/1.1\r\n" + host +
                                                "Content-Type: application/json\r\nContent-Length: 100\r\n"
                                                "X-Kelpix-Token: " +
                                                bad.second + "\r\n\r\n{"));
    }
    wellBehaved("during 60 slow clients");
    for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(3000ms));
    // An idle connection too.
    Raw idle(port_);
    EXPECT_TRUE(idle.ClosedWithin(3000ms));
  }

  {
    // A page's streams: the newest few stay, the others end.
    std::vector<std::unique_ptr<Raw>> streams;
    for (int i = 0; i < 20; ++i) {
      streams.push_back(std::make_unique<Raw>(port_));
      ASSERT_TRUE(streams.back()->Send("GET /api/pages/" + bad.first + "/events?token=" + bad.second + " HTTP/1.1\r\n" +
                                       host + "\r\n"));
      std::string head;
      // Waiting for the start of each stream before opening the next fixes the order in which the
      // server sees them.
      EXPECT_TRUE(streams.back()->ReadUntil("retry: 1000", 1000ms, head));
    }
    wellBehaved("during 20 streams of one page");
    int open = 0;
    // A stream that is still open gives true after 100 ms, while one the server ended gives false;
    // the number left must equal streamsPerPage.
    for (auto& s : streams) open += s->Read(100ms) ? 1 : 0;
    EXPECT_EQ(open, 3);
  }

  {
    // A control that does not return holds up only its own page.
    Raw blocking(port_);
    std::string body = json({{"kind", "call"}, {"name", "Block"}}).dump();
    // Sent over a plain socket because no answer comes until the release, and the test has to go
    // on meanwhile.
    ASSERT_TRUE(blocking.Send("POST " + call + " HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nX-Kelpix-Token: " + bad.second +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (record_.blocked == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The queue is tested only once the control is inside Block; before that, the next calls might
    // simply run.
    ASSERT_EQ(record_.blocked.load(), 1);
    // Calls that pile up behind it: a few wait, the rest are refused.
    std::string fire = json({{"kind", "call"}, {"name", "Fire"}, {"args", {"EndPlay"}}}).dump();
    std::vector<std::unique_ptr<Raw>> queued;
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
      queued.push_back(std::make_unique<Raw>(port_));
      ASSERT_TRUE(queued.back()->Send("POST " + call + " HTTP/1.1\r\n" + host +
                                      "Content-Type: application/json\r\nX-Kelpix-Token: " + bad.second +
                                      "\r\nContent-Length: " + std::to_string(fire.size()) + "\r\n\r\n" + fire));
      std::string answer;
      // The first seven calls should be queued, so 100 ms without a 429 is enough for them. The
      // last three should be refused and get a full second for the refusal to arrive.
      if (queued.back()->ReadUntil(" 429 ", i < 7 ? 100ms : 1000ms, answer)) {
        refused++;
        // Refused calls are removed, so the connections left are those that must be answered after
        // the release.
        queued.pop_back();
      }
    }
    EXPECT_EQ(refused, 3);
    wellBehaved("while another page's control is stuck");
    record_.Release();
    std::string answer;
    EXPECT_TRUE(blocking.ReadUntil("\"ok\":true", 2000ms, answer)) << answer;
    for (auto& q : queued) {
      std::string reply;
      // Queued calls are not lost: each runs and reports success once the control is free again.
      EXPECT_TRUE(q->ReadUntil("\"ok\":true", 2000ms, reply)) << reply;
    }
  }

  // Without the server's token no page is made, however often one asks.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(post("/api/pages", json({{"url", origin_ + "/"}}).dump(), ""), 403);
  // The two pages made at the start are still the only ones.
  EXPECT_EQ(server_->PageCount(), 2u);
  wellBehaved("after pages asked for without the token");
}

TEST_F(ServeTest, APortInUseIsRefused) {
  Start();
  // Another server on the port, and a socket that would share it.
  ServeOptions same;
  same.port = port_;
  // The factory returns null because this server is never meant to run; Bind has to fail before a
  // page could be created.
  WebServer second([](const EmbedRequest&, std::string&) { return nullptr; }, same);
  std::string error;
  EXPECT_FALSE(second.Bind(error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // On Linux, sockets that both set SO_REUSEPORT may listen on one port, and connections are then
  // divided between them. The server must refuse such a port instead of joining it.
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  // Binding to port 0 lets the system choose a free port, and this call finds out which.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ServeOptions shared;
  shared.port = ntohs(addr.sin_port);
  WebServer third([](const EmbedRequest&, std::string&) { return nullptr; }, shared);
  EXPECT_FALSE(third.Bind(error));
  close(fd);
}

TEST_F(ServeTest, PagesRemoveTheirTemporaryDirectories) {
  Start();
  auto closed = NewPage();
  auto open = NewPage();
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(record_.mu);
    dirs = record_.tempDirs;
  }
  ASSERT_EQ(dirs.size(), 2u);
  auto isDir = [](const std::string& d) {
    struct stat st;
    return stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (std::size_t i = 0; i < 2; ++i) {
    // The directories were recorded in the order of creation, so index 0 is the page to be closed
    // and index 1 the one left open. The page's id in the name keeps them apart.
    EXPECT_NE(dirs[i].find("kelpix-page-" + (i ? open : closed).first), std::string::npos) << dirs[i];
    EXPECT_TRUE(isDir(dirs[i]));
    // What the control leaves there goes with it.
    FILE* f = std::fopen((dirs[i] + "recout.wav").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto res = Post("/api/pages/" + closed.first + "/close", json::object(), {{"X-Kelpix-Token", closed.second}});
  ASSERT_TRUE(res);
  // Removal may finish after the answer to the close request, so it is polled for up to 5 s.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (isDir(dirs[0]) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(isDir(dirs[0]));
  EXPECT_TRUE(isDir(dirs[1]));
  server_->Stop();
  // Stop, in contrast, is expected to have removed the directory by the time it returns, so there
  // is no waiting here.
  EXPECT_FALSE(isDir(dirs[1]));
}

TEST_F(ServeTest, AControlFindsOnlyItsOwnPagesWindows) {
  Start();
  auto a = NewPage();
  auto b = NewPage();
  // The other page's window exists, but the search made by this control must not find it, in this
  // spelling or in capitals. The third call looks for the control's own window and shows that the
  // search works at all.
  EXPECT_EQ(Call(a, "call", "DoExitApp", {"Kelpix page " + b.first})["ok"], true);
  EXPECT_EQ(Call(a, "call", "DoExitApp", {"KELPIX PAGE " + b.first})["ok"], true);
  EXPECT_EQ(Call(a, "call", "DoExitApp", {"Kelpix page " + a.first})["ok"], true);
  std::lock_guard lock(record_.mu);
  EXPECT_EQ(record_.exitFound, (std::vector<bool>{false, false, true}));
}

TEST_F(ServeTest, StopEndsWhileAControlIsStuck) {
  ServeOptions options;
  // A short grace period keeps the wait for the stuck control brief; Block itself would hold on
  // for up to 20 s.
  options.stopGrace = 200ms;
  Start(options);
  auto page = NewPage();
  std::string dir;
  {
    std::lock_guard lock(record_.mu);
    dir = record_.tempDirs.at(0);
  }
  // The request runs on another thread because its answer is held up until the server stops.
  auto stuck = std::async(std::launch::async, [&] {
    auto res = Post("/api/pages/" + page.first + "/call", {{"kind", "call"}, {"name", "Block"}},
                    {{"X-Kelpix-Token", page.second}});
    return res ? res->status : -1;
  });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (record_.blocked == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(record_.blocked.load(), 1);
  server_->Stop();
  // A control that outlasts the grace period is counted here, and its directory is removed
  // although its thread is still inside the call.
  EXPECT_EQ(server_->StuckPages(), 1u);
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);
  // The stuck call's connection was answered or closed, not left hanging.
  ASSERT_EQ(stuck.wait_for(5s), std::future_status::ready);
  // A 200 would claim that the call had finished; an error status or a dropped connection (-1) is
  // accepted.
  EXPECT_NE(stuck.get(), 200);
  record_.Release();
  // The released control still refers to record_, so the test waits for its destructor before the
  // fixture is taken down.
  until = std::chrono::steady_clock::now() + 5s;
  while (record_.live > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

TEST_F(ServeTest, ANewPageTakesTheSlotOfOneLongWithoutAStream) {
  ServeOptions options;
  options.maxPages = 2;
  options.idleSlotAfter = 1500ms;
  Start(options);
  auto watched = NewPage();
  auto unwatched = NewPage();
  std::atomic<bool> stop{false};
  // The open stream marks this page as in use; the other page has none and becomes the one to give
  // up its slot.
  auto watcher = std::async(std::launch::async, [&] { Watch(watched, [&](const Seen&) { return stop.load(); }); });
  // Gives the watcher time to connect before the slots are contested.
  std::this_thread::sleep_for(50ms);
  // Both slots are young: no room.
  auto full = Post("/api/pages", {{"url", origin_ + "/"}}, {{"X-Kelpix-Token", server_->Token()}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);
  auto until = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // Asks again until the unwatched page has been idle for 1500 ms and its slot is handed over. The
  // limit of 10 s leaves room for a slow machine.
  while (std::chrono::steady_clock::now() < until) {
    auto res = Post("/api/pages", {{"url", origin_ + "/"}}, {{"X-Kelpix-Token", server_->Token()}});
    ASSERT_TRUE(res);
    status = res->status;
    if (status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
  Call(unwatched, "get", "recTime", json::array(), &status);
  // The page that lost its slot is gone, token included, while the watched one below still
  // answers.
  EXPECT_EQ(status, 403);
  EXPECT_EQ(Call(watched, "get", "recTime")["result"], 10);
  // Set before the event is fired: the watcher looks at the flag when data arrives, so the event
  // lets it finish promptly.
  stop = true;
  Call(watched, "call", "Fire", {"EndRec"});  // wakes the watcher
  watcher.wait();
}

TEST_F(ServeTest, InfoNeedsTheServersTokenAndMelodiesSayWhyThereIsNone) {
  kelpixtest::TempDir dir("kelpix-melody");
  // Resolved, so that the paths sent below lie under the root given to the server even if the
  // temporary directory is reached through a link.
  const std::string d = std::filesystem::canonical(dir.path()).string();
  const std::string ref = d + "/ref.wav";
  // The sox tool must be installed. It makes a 1.5 s tone gliding from 120 to 220 Hz, so there is
  // a pitch to follow throughout.
  ASSERT_EQ(std::system(("sox -n -r 16000 -b 16 -c 1 " + ref + " synth 1.5 sawtooth 120:220 gain -6").c_str()), 0);
  std::ofstream(d + "/notes.wav") << "not sound\n";
  ASSERT_EQ(std::system(("sox -n -r 4000 -b 16 -c 1 " + d + "/slow.wav synth 0.5 sine 200").c_str()), 0);
  ServeOptions options;
  // A lesson's file names need not be UTF-8: answered with replacements.
  options.info = {{"lessons", json::array({{{"name", "caf\xe9"}}})}};
  options.references.roots = {d};
  Start(options);

  auto c = Client();
  auto info = c.Get("/api/info", httplib::Headers{{"Origin", origin_}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 403);
  info = c.Get("/api/info", httplib::Headers{{"Origin", origin_}, {"X-Kelpix-Token", server_->Token()}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  // The lone byte e9 is not valid UTF-8, and the three bytes expected in its place are the
  // replacement character U+FFFD.
  EXPECT_EQ(json::parse(info->body)["lessons"][0]["name"], "caf\xef\xbf\xbd");

  auto page = NewPage();
  auto melody = [&](const json& body, int expectStatus = 200) {
    auto res = Post("/api/pages/" + page.first + "/melody", body, {{"X-Kelpix-Token", page.second}});
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, expectStatus) << res->body;
    return json::parse(res->body, nullptr, false);
  };
  // Several at once, beside calls of the control.
  std::vector<std::future<json>> many;
  for (int i = 0; i < 3; ++i)
    many.push_back(std::async(std::launch::async, [&] { return melody({{"reference", ref}}); }));
  // A call of the control goes on next to the melody requests, so neither kind may hold the other
  // up for good.
  Call(page, "call", "Busy");
  for (auto& f : many) {
    json reply = f.get();
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_NEAR(reply["reference"]["seconds"].get<double>(), 1.5, 0.01);
    EXPECT_GT(reply["reference"]["contour"].size(), 100u);
    // Without an attempt in the request just the reference is analysed, and there is no match to
    // report.
    EXPECT_TRUE(reply["match"].is_null());
  }

  struct Case {
    json body;
    const char* reason;
  };
  // These requests are well formed, so they get status 200 with a reason a page can act on. Asking
  // for an attempt fails first because no recording has ended on this page. The web address must
  // be reported as not loaded, which means the request does not fetch it.
  const Case cases[] = {
      {{{"reference", ref}, {"attempt", true}}, "record-first"},
      {{{"reference", d + "/missing.wav"}}, "not-found"},
      {{{"reference", d + "/notes.wav"}}, "not-wav"},
      {{{"reference", d + "/slow.wav"}}, "unsupported"},  // 4 kHz: a WAV file, out of the match's range
      {{{"reference", "/etc/passwd"}}, "outside"},
      {{{"reference", "http://127.0.0.1:1/never-loaded.wav"}}, "not-loaded"},
  };
  for (const Case& k : cases) {
    json reply = melody(k.body);
    EXPECT_EQ(reply["ok"], false) << k.body;
    EXPECT_EQ(reply["error"]["reason"], k.reason) << reply;
    EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
  }
  // Wrong types, or no reference at all, make the request itself invalid, hence 400 and not a
  // reason.
  for (const json& bad :
       {json{{"reference", 3}}, json{{"attempt", true}}, json{{"reference", ref}, {"attempt", "yes"}}})
    melody(bad, 400);
}

TEST_F(ServeTest, ATakeBeingRecordedIsSentLiveUntilItEnds) {
  kelpixtest::TempDir dir("kelpix-live");
  const std::string reference = dir.path() + "/ref.wav";
  ASSERT_EQ(std::system(("sox -n -r 16000 -b 16 -c 1 " + reference + " synth 1.5 sawtooth 150:250 gain -6").c_str()),
            0);
  ServeOptions options;
  // The reference lies in a temporary directory of the test, outside the page's own folder, so
  // local paths are opened up.
  options.references.anyPath = true;
  Start(options);
  auto page = NewPage();
  // Creates the file with its empty header; the samples are appended behind it by the thread
  // below.
  ASSERT_EQ(Call(page, "call", "DoRecWav")["ok"], true);
  std::string take;
  {
    std::lock_guard lock(record_.mu);
    take = record_.tempDirs.back() + "recout.wav";
  }
  // The learner speaks: 44 kHz samples of a 180 Hz voice-like tone arrive
  // while the stream is read.
  std::atomic<bool> stop{false};
  std::thread speaker([&] {
    std::ofstream out(take, std::ios::binary | std::ios::app);
    // Ends after 4 s of sound at the latest, or earlier when the test sets the flag.
    for (long t = 0; t < 44000L * 4 && !stop; ++t) {
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 180 * h * t / 44000.0) / h;
      const auto s = static_cast<std::int16_t>(std::lround(v * 6000));
      out.put(static_cast<char>(s & 0xff));
      out.put(static_cast<char>(s >> 8 & 0xff));
      // 2200 samples at 44000 per second are 50 ms, so flushing and sleeping at this step writes
      // the sound at about the speed it would be spoken.
      if (t % 2200 == 0) {
        out.flush();
        std::this_thread::sleep_for(50ms);  // as a sound card delivers it
      }
    }
  });
  std::vector<double> hz;
  Seen seen = Watch(page, [&](const Seen& s) {
    // The watch hands over everything seen so far each time, so the list is rebuilt; adding to it
    // would count pitches twice.
    hz.clear();
    for (const json& item : s.items)
      if (item["type"] == "live")
        for (const json& p : item["pitch"]) hz.push_back(p[1].get<double>());
    return hz.size() >= 30;
  });
  ASSERT_GE(hz.size(), 30u);
  // A tolerance of 5 percent admits estimation noise but not a jump to another octave.
  for (double f : hz) EXPECT_NEAR(f, 180, 9);
  const json* last = nullptr;
  for (const json& item : seen.items)
    if (item["type"] == "live") last = &item;
  ASSERT_TRUE(last);
  EXPECT_GT((*last)["seconds"].get<double>(), 0.3);
  // The tone is loud, so a level near the silence floor would mean that the samples were read
  // wrongly.
  EXPECT_GT((*last)["level"].get<double>(), -20);

  // Before EndRec the take is not there to compare; after it, it is.
  auto melody = [&] {
    auto res = Post("/api/pages/" + page.first + "/melody", {{"reference", reference}, {"attempt", true}},
                    {{"X-Kelpix-Token", page.second}});
    return res ? json::parse(res->body, nullptr, false) : json();
  };
  // Sound is already in the file, yet the take counts as recorded only when the control has fired
  // EndRec, which DoStopRec does next.
  EXPECT_EQ(melody()["error"]["reason"], "record-first");
  EXPECT_EQ(Call(page, "call", "DoStopRec")["ok"], true);
  stop = true;
  // Joining ends the thread's stream and flushes its last samples, so the length read below is
  // final.
  speaker.join();
  {
    // The sizes, as the recorder brings them up to date.
    std::fstream f(take, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint32_t>(f.tellg());
    auto le32 = [&](std::streamoff at, std::uint32_t v) {
      f.seekp(at);
      for (int i = 0; i < 4; ++i) f.put(static_cast<char>(v >> (8 * i) & 0xff));
    };
    // The header has 44 bytes, with the RIFF size at offset 4 and the data size at 40. They count
    // what follows them: the file less 8, and the file less 44.
    le32(4, size - 8);
    le32(40, size - 44);
  }
  json reply = melody();
  EXPECT_EQ(reply["ok"], true) << reply;
  // The reply names the file it compared, which must be the one in this page's own temporary
  // directory.
  EXPECT_EQ(reply["take"], take);
  EXPECT_GT(reply["match"]["attempt"].size(), 30u);
  // Two takes in a row: the live pass of each starts and ends with it.
  ASSERT_EQ(Call(page, "call", "DoRecWav")["ok"], true);
  // The second recording starts over with an empty header and ends at once, so its live pass may
  // find no samples and still has to stop properly.
  EXPECT_EQ(Call(page, "call", "DoStopRec")["ok"], true);
}
