// kelpix serve's server: safety checks, calls by name on each page's own
// apartment thread, the event stream and the pictures of the control's
// window, release of abandoned pages. The control is a stand-in with a
// real window; requests are real HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "host/serve_assets.h"
#include "host/serve_server.h"
#include "platform/gdi/gdi.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class ColourWnd : public CWnd {
public:
    COLORREF colour = RGB(0, 0, 100);

protected:
    void OnPaint() override
    {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(&ps);
        RECT r;
        GetClientRect(&r);
        HBRUSH brush = CreateSolidBrush(colour);
        FillRect(dc, &r, brush);
        DeleteObject(brush);
        EndPaint(&ps);
    }
};

// What the stand-ins saw, for the test to check.
struct Record {
    std::mutex mu;
    std::vector<EmbedRequest> requests;
    std::set<DWORD> threads;
    std::atomic<int> live{0};
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
};

// A control with one property, a method that fires two events, one that
// repaints in another colour, one that names its thread, and one that throws.
class FakeEmbedding : public PageEmbedding {
public:
    FakeEmbedding(const EmbedRequest& request, Record& record) : record_(record), onEvent_(request.onEvent)
    {
        record_.live++;
        DispatchTable table;
        table.MemberProperty("recTime", 3, VT_I4, &recTime_, [this] { Check(); });
        table.Method("Fire", 6, VT_EMPTY, {VT_BSTR}, [this](const DispArgs& args, CVariant&) {
            Check();
            onEvent_(args.String(0), {});
            onEvent_("ResultPitch", {CVariant::Float(42.5f)});
        });
        table.Method("Paint", 7, VT_EMPTY, {VT_I4}, [this](const DispArgs& args, CVariant&) {
            window_.colour = static_cast<COLORREF>(args.Long(0));
            window_.Invalidate();
        });
        table.Method("ThreadId", 8, VT_I4, {}, [this](const DispArgs&, CVariant& result) {
            result = CVariant::Long(static_cast<LONG>(GetCurrentThreadId()));
        });
        table.Method("Busy", 10, VT_EMPTY, {}, [this](const DispArgs&, CVariant&) {
            int now = ++record_.running;
            int most = record_.mostRunning.load();
            while (now > most && !record_.mostRunning.compare_exchange_weak(most, now)) {
            }
            std::this_thread::sleep_for(20ms);
            --record_.running;
        });
        table.Method("Fail", 9, VT_EMPTY, {}, [](const DispArgs&, CVariant&) {
            throw CDispatchException(E_FAIL, "it failed");
        });
        dispatch_ = new CDispatchObject(std::move(table));
        RECT rect{0, 0, request.width, request.height};
        window_.Create(nullptr, request.windowTitle.c_str(), WS_POPUP | WS_VISIBLE, rect, nullptr);
        std::lock_guard lock(record_.mu);
        record_.requests.push_back(request);
        record_.threads.insert(GetCurrentThreadId());
    }
    ~FakeEmbedding() override
    {
        Check();
        window_.DestroyWindow();
        dispatch_->Release();
        record_.live--;
    }
    IDispatch* Dispatch() override { return dispatch_; }
    HWND Window() override { return window_.GetSafeHwnd(); }
    void Resize(int width, int height) override { window_.MoveWindow(0, 0, width, height); }

private:
    // Every call comes on the thread that created the control.
    void Check()
    {
        std::lock_guard lock(record_.mu);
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
    void Start(ServeOptions options = {})
    {
        options.heartbeat = 200ms;
        server_ = std::make_unique<WebServer>(
            [this](const EmbedRequest& request, std::string&) {
                return std::make_unique<FakeEmbedding>(request, record_);
            },
            options);
        std::string error;
        ASSERT_TRUE(server_->Bind(error)) << error;
        port_ = server_->Port();
        origin_ = "http://127.0.0.1:" + std::to_string(port_);
        runner_ = std::thread([this] { server_->Run(); });
    }
    void TearDown() override
    {
        if (server_)
            server_->Stop();
        if (runner_.joinable())
            runner_.join();
        EXPECT_EQ(record_.live.load(), 0);
    }

    httplib::Client Client()
    {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(20, 0);
        return c;
    }
    httplib::Result Post(const std::string& path, const json& body, httplib::Headers headers = {})
    {
        auto c = Client();
        if (!headers.count("Origin"))
            headers.emplace("Origin", origin_);
        return c.Post(path.c_str(), headers, body.dump(), "application/json");
    }
    // Creates a page; returns {id, token}.
    std::pair<std::string, std::string> NewPage(json params = json::object(), int w = 64, int h = 32)
    {
        auto res = Post("/api/pages", {{"url", origin_ + "/"}, {"params", params}, {"width", w}, {"height", h}});
        EXPECT_TRUE(res);
        if (!res)
            return {};
        EXPECT_EQ(res->status, 200) << res->body;
        json reply = json::parse(res->body);
        return {reply["page"], reply["token"]};
    }
    json Call(const std::pair<std::string, std::string>& page, const std::string& kind, const std::string& name,
              json args = json::array(), int* status = nullptr)
    {
        auto res = Post("/api/pages/" + page.first + "/call", {{"kind", kind}, {"name", name}, {"args", args}},
                        {{"X-Kelpix-Token", page.second}});
        EXPECT_TRUE(res);
        if (!res)
            return nullptr;
        if (status)
            *status = res->status;
        return json::parse(res->body, nullptr, false);
    }

    // Reads the page's stream until `done` says so over the items and
    // pictures seen (or 20 s pass).
    struct Seen {
        std::vector<json> items;
        std::vector<json> views;
    };
    Seen Watch(const std::pair<std::string, std::string>& page, const std::function<bool(const Seen&)>& done)
    {
        Seen seen;
        std::string buffer;
        auto start = std::chrono::steady_clock::now();
        auto c = Client();
        c.Get(("/api/pages/" + page.first + "/events?token=" + page.second).c_str(),
              httplib::Headers{{"Origin", origin_}}, [&](const char* data, size_t n) {
                  buffer.append(data, n);
                  size_t end;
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
                      if (event == "kelpix")
                          seen.items.push_back(json::parse(payload));
                      else if (event == "view")
                          seen.views.push_back(json::parse(payload));
                  }
                  return !done(seen) && std::chrono::steady_clock::now() - start < 20s;
              });
        return seen;
    }

    Record record_;
    std::unique_ptr<WebServer> server_;
    std::thread runner_;
    int port_ = 0;
    std::string origin_;
};

Surface DecodeView(const json& view)
{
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

} // namespace

TEST_F(ServeTest, ServesOnlyItsAssetsToItsOwnAddress)
{
    Start();
    auto c = Client();
    auto index = c.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_NE(index->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    const ServeAsset* js = FindServeAsset("/kelpix.js");
    ASSERT_NE(js, nullptr);
    auto script = c.Get("/kelpix.js");
    ASSERT_TRUE(script);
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

TEST_F(ServeTest, CreatingAPageNeedsItsOwnOriginJsonAndOwnUrl)
{
    Start();
    json good = {{"url", origin_ + "/practice"}, {"width", 40}, {"height", 20}};
    auto other = Post("/api/pages", good, {{"Origin", "http://evil.test"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 403);
    auto c = Client();
    auto text = c.Post("/api/pages", {{"Origin", origin_}}, good.dump(), "text/plain");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 415);
    auto foreign = Post("/api/pages", {{"url", "file:///home/"}, {"width", 40}, {"height", 20}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 400);
    auto huge = Post("/api/pages", {{"url", origin_ + "/"}, {"width", 1e6}, {"height", 20}});
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 400);
    EXPECT_EQ(record_.live.load(), 0);

    auto ok = Post("/api/pages", good);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200);
    std::lock_guard lock(record_.mu);
    ASSERT_EQ(record_.requests.size(), 1u);
    EXPECT_EQ(record_.requests[0].pageUrl, origin_ + "/practice");
    EXPECT_EQ(record_.requests[0].width, 40);
    EXPECT_EQ(record_.requests[0].height, 20);
}

TEST_F(ServeTest, CallsByNameOnEachPagesOwnThread)
{
    Start();
    auto a = NewPage({{"RecTime", "5"}, {"ColorBG", 255}});
    auto b = NewPage();
    {
        std::lock_guard lock(record_.mu);
        ASSERT_EQ(record_.requests.size(), 2u);
        using P = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(record_.requests[0].params, (P{{"ColorBG", "255"}, {"RecTime", "5"}}));
        EXPECT_TRUE(record_.requests[1].params.empty());
        EXPECT_NE(record_.requests[0].windowTitle, record_.requests[1].windowTitle);
    }

    EXPECT_EQ(Call(a, "put", "RECTIME", {7})["ok"], true); // names ignore case, as GetIDsOfNames does
    EXPECT_EQ(Call(a, "get", "recTime")["result"], 7);
    EXPECT_EQ(Call(b, "get", "recTime")["result"], 10);
    EXPECT_EQ(Call(a, "put", "recTime", {"12"})["ok"], true); // coerced by the dispatch layer
    EXPECT_EQ(Call(a, "get", "recTime")["result"], 12);

    json unknown = Call(a, "call", "NoSuchMethod");
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"]["hresult"], "0x80020006");
    json mismatch = Call(a, "put", "recTime", {"seven"});
    EXPECT_EQ(mismatch["ok"], false);
    EXPECT_EQ(mismatch["error"]["hresult"], "0x80020005");
    json thrown = Call(a, "call", "Fail");
    EXPECT_EQ(thrown["ok"], false);
    EXPECT_NE(thrown["error"]["message"].get<std::string>().find("it failed"), std::string::npos);
    int status = 0;
    EXPECT_EQ(Call(a, "call", "Fire", {{{"x", 1}}}, &status)["ok"], false); // objects are no arguments
    EXPECT_EQ(status, 200);

    // Two pages, two apartments; calls from any HTTP thread land on them.
    std::vector<std::future<json>> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(std::async(std::launch::async, [&, i] { return Call(i % 2 ? b : a, "call", "ThreadId"); }));
    std::set<long> threads;
    for (auto& f : ids)
        threads.insert(f.get()["result"].get<long>());
    EXPECT_EQ(threads.size(), 2u);
    // The controls share one module: their code never runs at the same time.
    std::vector<std::future<json>> busy;
    for (int i = 0; i < 6; ++i)
        busy.push_back(std::async(std::launch::async, [&, i] { return Call(i % 2 ? b : a, "call", "Busy"); }));
    for (auto& f : busy)
        EXPECT_EQ(f.get()["ok"], true);
    EXPECT_EQ(record_.mostRunning.load(), 1);
    std::lock_guard lock(record_.mu);
    EXPECT_EQ(std::set<long>(record_.threads.begin(), record_.threads.end()), threads);
}

TEST_F(ServeTest, TokensBelongToTheirPage)
{
    Start();
    auto a = NewPage();
    auto b = NewPage();
    auto call = [&](const std::string& id, httplib::Headers headers, const std::string& query = "") {
        auto res = Post("/api/pages/" + id + "/call" + query, {{"kind", "get"}, {"name", "recTime"}}, headers);
        return res ? res->status : -1;
    };
    EXPECT_EQ(call(a.first, {}), 403);
    EXPECT_EQ(call(a.first, {{"X-Kelpix-Token", "0"}}), 403);
    EXPECT_EQ(call(a.first, {{"X-Kelpix-Token", b.second}}), 403);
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

TEST_F(ServeTest, EventsInOrderOnTheStreamAndInTheCallsAnswer)
{
    Start();
    auto page = NewPage();
    json reply = Call(page, "call", "Fire", {"EndRec"});
    ASSERT_EQ(reply["ok"], true);
    ASSERT_EQ(reply["events"].size(), 2u);
    EXPECT_EQ(reply["events"][0]["name"], "EndRec");
    EXPECT_EQ(reply["events"][1]["name"], "ResultPitch");
    EXPECT_EQ(reply["events"][1]["args"][0], 42.5);
    Call(page, "call", "Fire", {"EndPlay"});

    Seen seen = Watch(page, [](const Seen& s) { return s.items.size() >= 4 && !s.views.empty(); });
    ASSERT_EQ(seen.items.size(), 4u);
    const char* names[] = {"EndRec", "ResultPitch", "EndPlay", "ResultPitch"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seen.items[i]["seq"], i + 1);
        EXPECT_EQ(seen.items[i]["name"], names[i]);
    }
    // The first picture: the window's size and colour.
    ASSERT_FALSE(seen.views.empty());
    Surface first = DecodeView(seen.views.back());
    EXPECT_EQ(first.Width(), 64);
    EXPECT_EQ(first.Height(), 32);
    EXPECT_EQ(first.Pixel(10, 10), RGB(0, 0, 100));

    // A stream that comes back goes on after what it saw.
    auto c = Client();
    std::string resumed;
    c.Get(("/api/pages/" + page.first + "/events?token=" + page.second).c_str(),
          httplib::Headers{{"Last-Event-ID", "3"}}, [&](const char* data, size_t n) {
              resumed.append(data, n);
              return resumed.find("event: view") == std::string::npos;
          });
    EXPECT_EQ(resumed.find("id: 3\n"), std::string::npos);
    EXPECT_NE(resumed.find("id: 4\n"), std::string::npos);
}

TEST_F(ServeTest, RepaintsAndResizesReachThePage)
{
    Start();
    auto page = NewPage();
    ASSERT_EQ(Call(page, "call", "Paint", {static_cast<int>(RGB(0, 200, 0))})["ok"], true);
    auto res = Post("/api/pages/" + page.first + "/size", {{"width", 50}, {"height", 40}},
                    {{"X-Kelpix-Token", page.second}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Seen seen = Watch(page, [](const Seen& s) {
        if (s.views.empty())
            return false;
        return s.views.back()["width"] == 50 && s.views.back()["height"] == 40;
    });
    ASSERT_FALSE(seen.views.empty());
    Surface last = DecodeView(seen.views.back());
    EXPECT_EQ(last.Width(), 50);
    EXPECT_EQ(last.Height(), 40);
    EXPECT_EQ(last.Pixel(49, 39), RGB(0, 200, 0));
}

TEST_F(ServeTest, PagesWithoutAStreamAreReleased)
{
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
    EXPECT_EQ(record_.live.load(), 2);
    int status = 0;
    Call(closed, "get", "recTime", json::array(), &status);
    EXPECT_EQ(status, 403);

    // `kept` is watched for longer than the grace; `gone` is not watched.
    auto start = std::chrono::steady_clock::now();
    Watch(kept, [&](const Seen&) { return std::chrono::steady_clock::now() - start > 1500ms; });
    EXPECT_EQ(Call(kept, "get", "recTime")["result"], 10);
    Call(gone, "get", "recTime", json::array(), &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(server_->PageCount(), 1u);
}
