/*
 * Serves the built-in assets and a JSON API over loopback HTTP, and gives each web page a
 * PageSession of its own. A request first passes the pre-routing checks of host, origin and
 * content type; requests for an existing page then go through Authorise, which wants its id and
 * token. Bind must come before Run, because the checks compare with the bound port. mu_ guards
 * pages_, creating_ and stopping_, and is released before a page is created or closed, since both
 * can take long. Pages leave the map through ClosePage, the reaper thread or Stop.
 */
#include "host/serve_server.h"

#include <httplib.h>

#include <cstdio>

#include "host/serve_assets.h"

namespace {

using nlohmann::json;

// Security headers of every answer: nothing from elsewhere, never framed.
void SecureHeaders(httplib::Response& res)
{
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    // The pictures of the control arrive as data URLs, hence `data:` for images; `connect-src
    // 'self'` admits the calls and the event stream.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                   "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

void Reply(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& message)
{
    Reply(res, status, {{"error", message}});
}

// Parses a JSON object body; answers 400 and returns false otherwise.
bool ParseBody(const httplib::Request& req, httplib::Response& res, json& body)
{
    // With exceptions turned off, text that is not JSON gives a discarded value, which is tested
    // below.
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        Refuse(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

// A missing key leaves its output untouched and is no error. CreatePage relies on this for its
// default size, and Size starts from 0 to notice the absence. On failure `width` may already have
// been changed.
bool ReadSize(const json& body, int limit, int& width, int& height, std::string& error)
{
    auto get = [&](const char* key, int& out) {
        auto it = body.find(key);
        if (it == body.end())
            return true;
        if (!it->is_number()) {
            error = std::string("\"") + key + "\" must be a number";
            return false;
        }
        double v = it->get<double>();
        // Checked as a double before the cast, so 1e300 is refused instead of overflowing an int.
        // A fraction within the limit is cut off: 480.9 becomes 480.
        if (!(v >= 1 && v <= limit)) {
            error = std::string("\"") + key + "\" must be from 1 to " + std::to_string(limit);
            return false;
        }
        out = static_cast<int>(v);
        return true;
    };
    return get("width", width) && get("height", height);
}

} // namespace

WebServer::WebServer(EmbeddingFactory factory, ServeOptions options)
    : factory_(std::move(factory)), options_(options), server_(std::make_unique<httplib::Server>())
{
    httplib::Server& s = *server_;
    // Streams hold a thread each for as long as a page is open.
    s.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // 1 << 20 is 1048576 bytes, the largest request body accepted.
    s.set_payload_max_length(1 << 20);
    // Runs before the routes. The headers are set first so that refusals carry them too, and
    // Handled keeps a refused request from reaching a route.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        SecureHeaders(res);
        if (!CheckHost(req)) {
            Refuse(res, 403, "this server answers only requests for its own address");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!CheckOrigin(req)) {
            Refuse(res, 403, "requests from other sites are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Only the start is compared, so "application/json; charset=utf-8" passes. HTML forms
        // cannot send this type.
        if (req.method == "POST" && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            Refuse(res, 415, "posts must be application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Routes are tried in the order of registration, so this one must stand before the catch-all
    // GET below. The group in the pattern is the page id that Authorise reads from matches[1].
    s.Get(R"(/api/pages/([0-9a-f]+)/events)",
          [this](const httplib::Request& req, httplib::Response& res) { Events(req, res); });
    s.Post("/api/pages", [this](const httplib::Request& req, httplib::Response& res) { CreatePage(req, res); });
    s.Post(R"(/api/pages/([0-9a-f]+)/call)",
           [this](const httplib::Request& req, httplib::Response& res) { Call(req, res); });
    s.Post(R"(/api/pages/([0-9a-f]+)/size)",
           [this](const httplib::Request& req, httplib::Response& res) { Size(req, res); });
    s.Post(R"(/api/pages/([0-9a-f]+)/close)",
           [this](const httplib::Request& req, httplib::Response& res) { ClosePage(req, res); });
    // Only the built-in assets; no path ever reaches the file system.
    s.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        const ServeAsset* asset = FindServeAsset(req.path);
        if (!asset) {
            res.status = 404;
            res.set_content("not found\n", "text/plain");
            return;
        }
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->contentType);
    });
}

WebServer::~WebServer()
{
    Stop();
}

// Listens on the loopback address only. Port 0 lets the system choose, and port_ then holds the
// real number, which CheckHost and CheckOrigin need.
bool WebServer::Bind(std::string& error)
{
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            error = "cannot listen on 127.0.0.1";
            return false;
        }
    } else {
        if (!server_->bind_to_port("127.0.0.1", options_.port)) {
            error = "cannot listen on 127.0.0.1:" + std::to_string(options_.port) + " (in use?)";
            return false;
        }
        port_ = options_.port;
    }
    return true;
}

bool WebServer::Run()
{
    {
        // Checking stopping_ and starting the reaper under one lock means that a Stop which came
        // first leaves no reaper behind. That case returns true, as an orderly end.
        std::lock_guard lock(mu_);
        if (stopping_)
            return true;
        reaper_ = std::thread([this] { Reap(); });
    }
    // Blocks until the server is stopped or fails. The Stop after it closes the remaining pages
    // and joins the reaper in both cases.
    bool ok = server_->listen_after_bind();
    Stop();
    return ok;
}

void WebServer::Stop()
{
    std::map<std::string, std::shared_ptr<PageSession>> pages;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Takes all pages out at once, so they can be closed without mu_ and a later Stop finds
        // none left. A page still being created is not in the map; CreatePage sees stopping_ and
        // closes it itself.
        pages.swap(pages_);
        reapCv_.notify_all();
    }
    // Closing a page ends its streams, so the server's threads can finish.
    for (auto& [id, page] : pages)
        page->Close("the server stopped");
    server_->stop();
    // A thread cannot join itself, hence the comparison of ids.
    if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id())
        reaper_.join();
}

std::size_t WebServer::PageCount() const
{
    std::lock_guard lock(mu_);
    return pages_.size();
}

// Looks through the pages at intervals and closes those that no stream has watched for
// `releaseAfter`, or that are closed already.
void WebServer::Reap()
{
    // A quarter of the release time, at most a second: 8 seconds give 2001 ms, cut to 1000. The
    // extra millisecond keeps a release time of 0 from making the loop spin without waiting.
    auto period = std::min<std::chrono::milliseconds>(options_.releaseAfter / 4 + std::chrono::milliseconds(1),
                                                      std::chrono::milliseconds(1000));
    std::unique_lock lock(mu_);
    while (!stopping_) {
        reapCv_.wait_for(lock, period, [this] { return stopping_; });
        if (stopping_)
            break;
        std::vector<std::shared_ptr<PageSession>> gone;
        auto now = PageSession::Clock::now();
        for (auto it = pages_.begin(); it != pages_.end();) {
            if (it->second->Abandoned(now, options_.releaseAfter) || it->second->IsClosed()) {
                gone.push_back(it->second);
                it = pages_.erase(it);
            } else {
                ++it;
            }
        }
        // Close waits for a running call of the control, and other requests must get at the map
        // meanwhile. The list is also cleared before locking again, because dropping the last
        // reference runs the page's destructor, which calls Close too.
        lock.unlock();
        for (auto& page : gone)
            page->Close("the page is gone");
        gone.clear();
        lock.lock();
    }
}

bool WebServer::CheckHost(const httplib::Request& req) const
{
    const std::string host = req.get_header_value("Host");
    const std::string port = std::to_string(port_);
    for (const char* name : {"127.0.0.1:", "localhost:"}) {
        const std::size_t n = std::char_traits<char>::length(name);
        if (host.size() == n + port.size() && host.compare(0, n, name) == 0 && host.compare(n, port.size(), port) == 0)
            return true;
    }
    return false;
}

bool WebServer::CheckOrigin(const httplib::Request& req) const
{
    // Browsers leave the header out of ordinary page loads, so its absence is accepted. When it is
    // present, it must match fully; the value "null" is refused.
    if (!req.has_header("Origin"))
        return true;
    std::string origin = req.get_header_value("Origin");
    std::string port = ":" + std::to_string(port_);
    return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port;
}

// Returns the page, or null once the refusal has been written, so callers just return. The shared
// pointer keeps the page alive even if it leaves the map during the request.
std::shared_ptr<PageSession> WebServer::Authorise(const httplib::Request& req, httplib::Response& res)
{
    std::string id = req.matches[1];
    std::string token = req.get_header_value("X-Kelpix-Token");
    // The browser's EventSource cannot set headers of its own, so a stream can bring the token as
    // a query parameter.
    if (token.empty() && req.has_param("token"))
        token = req.get_param_value("token");
    std::shared_ptr<PageSession> page;
    {
        std::lock_guard lock(mu_);
        auto it = pages_.find(id);
        if (it != pages_.end())
            page = it->second;
    }
    // An unknown page and a wrong token look the same.
    if (!page || token.empty() || !SameSecret(token, page->Token())) {
        Refuse(res, 403, "no such page, or the page's token is missing or wrong");
        return nullptr;
    }
    return page;
}

void WebServer::CreatePage(const httplib::Request& req, httplib::Response& res)
{
    json body;
    if (!ParseBody(req, res, body))
        return;
    EmbedRequest request;
    request.width = 480;
    request.height = 240;
    std::string error;
    if (!ReadSize(body, options_.maxSize, request.width, request.height, error)) {
        Refuse(res, 400, error);
        return;
    }
    // The document is one of this server's own pages.
    std::string own = "http://" + req.get_header_value("Host") + "/";
    auto url = body.find("url");
    if (url == body.end() || !url->is_string() || url->get<std::string>().rfind(own, 0) != 0) {
        Refuse(res, 400, "\"url\" must be the page's own address under " + own);
        return;
    }
    request.pageUrl = url->get<std::string>();
    if (auto params = body.find("params"); params != body.end() && !params->is_null()) {
        if (!params->is_object() || params->size() > 64) {
            Refuse(res, 400, "\"params\" must be an object of at most 64 names");
            return;
        }
        for (auto& [name, value] : params->items()) {
            // Parameters reach the control as text, so numbers and booleans are written out: 12
            // becomes "12", true becomes "true".
            std::string text;
            if (value.is_string())
                text = value.get<std::string>();
            else if (value.is_number() || value.is_boolean())
                text = value.dump();
            else {
                Refuse(res, 400, "the value of parameter \"" + name + "\" must be text or a number");
                return;
            }
            request.params.emplace_back(name, text);
        }
    }
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            Refuse(res, 503, "the server is stopping");
            return;
        }
        // Pages under construction count as well, since creation runs without the lock. With
        // maxPages 4, three open pages and one being created, a further request is refused.
        if (pages_.size() + creating_ >= options_.maxPages) {
            Refuse(res, 503, "too many pages are open");
            return;
        }
        creating_++;
    }
    // 8 bytes give an id of 16 hex digits, which fits the route patterns; the token has 64.
    std::string id = RandomHex(8);
    std::string token = RandomHex(32);
    request.windowTitle = "Kelpix page " + id;
    auto page = PageSession::Create(id, token, factory_, std::move(request), error);
    bool added = false;
    {
        std::lock_guard lock(mu_);
        // The reserved place is given back under the same lock that adds the page, so no other
        // request sees the page counted twice or not at all.
        creating_--;
        if (page && !stopping_) {
            pages_[id] = page;
            added = true;
        }
    }
    if (!page) {
        Refuse(res, 500, error);
        return;
    }
    // The server began to stop during creation and has already emptied the map, so the new page
    // must be closed here.
    if (!added) {
        page->Close("the server stopped");
        Refuse(res, 503, "the server is stopping");
        return;
    }
    Reply(res, 200, {{"page", id}, {"token", token}});
}

void WebServer::Call(const httplib::Request& req, httplib::Response& res)
{
    auto page = Authorise(req, res);
    if (!page)
        return;
    json body;
    if (!ParseBody(req, res, body))
        return;
    auto kind = body.find("kind");
    auto name = body.find("name");
    if (kind == body.end() || !kind->is_string() || name == body.end() || !name->is_string() ||
        name->get<std::string>().empty() || name->get<std::string>().size() > 256) {
        Refuse(res, 400, "a call needs \"kind\" and \"name\"");
        return;
    }
    PageSession::Kind k;
    std::string ks = kind->get<std::string>();
    if (ks == "get")
        k = PageSession::Kind::Get;
    else if (ks == "put")
        k = PageSession::Kind::Put;
    else if (ks == "call")
        k = PageSession::Kind::Call;
    else {
        Refuse(res, 400, "\"kind\" must be get, put or call");
        return;
    }
    json args = body.contains("args") ? body["args"] : json::array();
    std::uint64_t since = 0;
    // Anything but a non-negative integer is ignored and leaves 0, which makes the reply include
    // all items still kept.
    if (auto it = body.find("since"); it != body.end() && it->is_number_unsigned())
        since = it->get<std::uint64_t>();
    // A failure inside the control also answers 200; the page must look at "ok" in the reply.
    Reply(res, 200, page->Invoke(k, name->get<std::string>(), args, since));
}

void WebServer::Size(const httplib::Request& req, httplib::Response& res)
{
    auto page = Authorise(req, res);
    if (!page)
        return;
    json body;
    if (!ParseBody(req, res, body))
        return;
    int width = 0, height = 0;
    std::string error;
    // ReadSize accepts nothing below 1, so a 0 can only mean that the key was missing.
    if (!ReadSize(body, options_.maxSize, width, height, error) || width == 0 || height == 0) {
        Refuse(res, 400, error.empty() ? "a size needs \"width\" and \"height\"" : error);
        return;
    }
    if (!page->Resize(width, height)) {
        Refuse(res, 410, "the page's control is gone");
        return;
    }
    Reply(res, 200, {{"ok", true}});
}

void WebServer::ClosePage(const httplib::Request& req, httplib::Response& res)
{
    auto page = Authorise(req, res);
    if (!page)
        return;
    {
        std::lock_guard lock(mu_);
        // Removed before closing, so that new requests no longer find the page while Close waits
        // for a running call.
        pages_.erase(page->Id());
    }
    page->Close("closed by the page");
    Reply(res, 200, {{"ok", true}});
}

void WebServer::Events(const httplib::Request& req, httplib::Response& res)
{
    auto page = Authorise(req, res);
    if (!page)
        return;
    // A reconnecting stream goes on after the last item it saw.
    std::uint64_t after = 0;
    std::string last = req.get_header_value("Last-Event-ID");
    if (last.empty() && req.has_param("since"))
        last = req.get_param_value("since");
    if (!last.empty()) {
        // Text without a leading number, or a number beyond 64 bits, throws and is answered with
        // 400.
        try {
            after = std::stoull(last);
        } catch (const std::exception&) {
            Refuse(res, 400, "bad Last-Event-ID");
            return;
        }
    }
    // Counted only after the checks that can refuse the request, because the matching StreamClosed
    // comes from the provider's release callback at the end.
    page->StreamOpened();
    // Position of this one connection, kept between calls of the provider. A reconnect starts with
    // viewVersion 0 and so gets the current picture again.
    struct State {
        std::uint64_t after;
        std::uint64_t viewVersion = 0;
        bool started = false;
    };
    auto state = std::make_shared<State>(State{after});
    auto heartbeat = options_.heartbeat;
    res.set_chunked_content_provider(
        "text/event-stream",
        [page, state, heartbeat](size_t, httplib::DataSink& sink) {
            std::string out;
            if (!state->started) {
                state->started = true;
                out = "retry: 1000\n\n";
            }
            // Blocks for up to one heartbeat. The provider is called again after each return, so
            // every round sends either news or a sign of life.
            PageSession::Batch batch = page->WaitStream(state->after, state->viewVersion, heartbeat);
            for (const auto& item : batch.items) {
                state->after = item["seq"].get<std::uint64_t>();
                // The "id" line is what the browser returns as Last-Event-ID. dump() escapes line
                // breaks, so an item fits on one data line. The view event has no id and leaves
                // that position alone.
                out += "id: " + std::to_string(state->after) + "\nevent: kelpix\ndata: " + item.dump() + "\n\n";
            }
            if (batch.view) {
                state->viewVersion = batch.view->version;
                json view = {{"version", batch.view->version},
                             {"width", batch.view->width},
                             {"height", batch.view->height},
                             {"src", batch.view->dataUrl}};
                out += "event: view\ndata: " + view.dump() + "\n\n";
            }
            // Writing a comment line even without news lets a vanished client show up as a failed
            // write, which ends the stream.
            if (out.empty())
                out = ": keep-alive\n\n";
            if (!sink.write(out.data(), out.size()))
                return false;
            // Comes after the write, so the last items, "closed" among them, are sent before the
            // stream ends.
            if (batch.closed)
                sink.done();
            return true;
        },
        [page](bool) { page->StreamClosed(); });
}
