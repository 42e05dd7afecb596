// The web container's HTTP server: the practice page and its script
// library from the built-in assets, and per page one control that the page
// drives through JSON calls and watches through server-sent events.
//
//   GET  /, /kelpix.js, ...             the built-in assets (nothing else)
//   POST /api/pages                     {url, params, width, height} -> {page, token}
//   GET  /api/pages/ID/events?token=T   the page's stream (text/event-stream)
//   POST /api/pages/ID/call             {kind: get|put|call, name, args} -> {ok, result|error, events}
//   POST /api/pages/ID/size             {width, height}
//   POST /api/pages/ID/melody           {reference, attempt} -> the reference's contour, the take's match
//   GET  /api/info                      what the page shows beside the control (ServeOptions::info)
//   POST /api/pages/ID/close            releases the control
//
// Creating a page and the info need the server's own token (header X-Kelpix-Token),
// made at start and given in the address that the server prints; every
// /api/pages/ID request carries the page's token (header X-Kelpix-Token or
// query parameter token). Requests whose Host is not the server's own
// address, or whose Origin is another site's, are refused with 403, as are
// posts that are not JSON.
//
// One thread serves every connection (libmicrohttpd, epoll); a request
// that needs a control waits suspended while the page's apartment works,
// and event streams wait suspended between items, so no page holds up
// another. Connections that take too long over a request's head or body
// are cut.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "host/serve/serve_page.h"
#include "host/serve/serve_request.h"

struct ServeOptions {
  int port = 0;                                   // 0: any free port
  std::chrono::milliseconds releaseAfter{30000};  // a page without a stream for this long is gone
  std::chrono::milliseconds heartbeat{10000};     // keep-alive comment on idle streams
  std::chrono::milliseconds headTimeout{15000};   // a request's head, from connecting or the last answer
  std::chrono::milliseconds bodyTimeout{15000};   // a request's body, from its head
  std::chrono::milliseconds stopGrace{5000};      // for the pages' controls to end at Stop
  std::size_t maxPages = 16;
  // When every slot is taken, a new page takes the one of the page that
  // has been without a stream longest, once that is this long.
  std::chrono::milliseconds idleSlotAfter{3000};
  std::size_t streamsPerPage = 4;  // a page's event streams; a new one ends the oldest
  std::size_t callsPerPage = 8;    // a page's calls waiting for its control
  std::size_t maxConnections = 512;
  std::size_t maxBody = 64 * 1024;
  int maxSize = 4096;                              // largest control window side
  std::string token;                               // the server's token; empty: a random one
  ReferencePolicy references;                      // where a page's local paths may lead
  nlohmann::json info = nlohmann::json::object();  // answered to GET /api/info
};

class WebServer {
 public:
  WebServer(EmbeddingFactory factory, ServeOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on 127.0.0.1 (a port that another socket holds is refused);
  // false with `error` set when the port cannot be had.
  bool Bind(std::string& error);
  int Port() const;
  // The server's token and the address that carries it.
  const std::string& Token() const;
  std::string Address() const;
  // Serves until Stop; returns false when serving failed.
  bool Run();
  // Ends Run and releases every page; waits up to stopGrace for their
  // controls to end. Any thread.
  void Stop();

  std::size_t PageCount() const;
  // Pages whose control had not ended when Stop gave up on them (their
  // temporary directories are removed all the same).
  std::size_t StuckPages() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
