// The web container's HTTP server: the practice page and its script
// library from the built-in assets, and per page one control that the page
// drives through JSON calls and watches through server-sent events.
//
//   GET  /, /kelpix.js, ...             the built-in assets (nothing else)
//   POST /api/pages                     {url, params, width, height} -> {page, token}
//   GET  /api/pages/ID/events?token=T   the page's stream (text/event-stream)
//   POST /api/pages/ID/call             {kind: get|put|call, name, args} -> {ok, result|error, events}
//   POST /api/pages/ID/size             {width, height}
//   POST /api/pages/ID/close            releases the control
//
// Every /api/pages/ID request carries the page's token (header
// X-Kelpix-Token or query parameter token). Requests whose Host is not the
// server's own address, or whose Origin is another site's, are refused
// with 403, as are posts that are not JSON.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/serve_page.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

struct ServeOptions {
    int port = 0;                                    // 0: any free port
    std::chrono::milliseconds releaseAfter{30000};   // a page without a stream for this long is gone
    std::chrono::milliseconds heartbeat{10000};      // keep-alive comment on idle streams
    std::size_t maxPages = 16;
    int maxSize = 4096;                              // largest control window side
};

class WebServer {
public:
    WebServer(EmbeddingFactory factory, ServeOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds 127.0.0.1; false with `error` set when the port cannot be had.
    bool Bind(std::string& error);
    int Port() const { return port_; }
    // Serves until Stop; returns false when serving failed.
    bool Run();
    // Ends Run and releases every page. Any thread.
    void Stop();

    std::size_t PageCount() const;

private:
    bool CheckHost(const httplib::Request& req) const;
    bool CheckOrigin(const httplib::Request& req) const;
    std::shared_ptr<PageSession> Authorise(const httplib::Request& req, httplib::Response& res);
    void CreatePage(const httplib::Request& req, httplib::Response& res);
    void Call(const httplib::Request& req, httplib::Response& res);
    void Size(const httplib::Request& req, httplib::Response& res);
    void ClosePage(const httplib::Request& req, httplib::Response& res);
    void Events(const httplib::Request& req, httplib::Response& res);
    void Reap();

    EmbeddingFactory factory_;
    ServeOptions options_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<PageSession>> pages_;
    std::size_t creating_ = 0;
    std::condition_variable reapCv_;
    bool stopping_ = false;
    std::thread reaper_;
};
