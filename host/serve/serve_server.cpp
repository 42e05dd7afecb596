/*
 * Serves the web container over HTTP on the loopback address, with one PageSession behind each
 * page. The daemon's thread reads and checks requests; one that needs a page's control is
 * suspended, and the page's callback stores an answer and resumes it, after which OnRequest queues
 * that answer. Event streams work alike: they suspend when their page has nothing new and are
 * woken by it. A reaper thread cuts late connections, releases pages that nobody watches and drops
 * closed ones whose threads have ended. Bind comes first, then Run, which blocks until a Stop from
 * another thread has finished.
 */
#include "host/serve/serve_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/serve/serve_assets.h"
#include "host/serve/serve_json.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The largest time point never compares as past in SweepDeadlines, so no separate flag is needed.
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();
// How often deadlines, keep-alives and released pages are looked at.
constexpr std::chrono::milliseconds SWEEP{100};

// Images may also be data: URLs because the pictures of the control's window are sent in that
// form.
const char* const CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// An answer built before it is queued.
struct Answer {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  const unsigned char* staticData = nullptr;  // a built-in asset instead of body
  std::size_t staticSize = 0;
};

// By default dump throws on text that is not valid UTF-8; with replace such bytes become the
// replacement character and the answer still goes out.
Answer JsonAnswer(unsigned status, const json& body) {
  Answer a;
  a.status = status;
  // Names from the file system need not be UTF-8.
  a.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return a;
}

Answer Refusal(unsigned status, const std::string& message) { return JsonAnswer(status, {{"error", message}}); }

// Security headers of every answer: nothing from elsewhere, never framed.
void SecureHeaders(MHD_Response* r) {
  // Answers can hold a page's token, so no cache is to keep them.
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "Content-Security-Policy", CSP);
}

// A built-in asset is sent from its own memory, which must outlive the response. A body is copied,
// since the Answer may be gone before the daemon has sent it. Destroying the response gives up
// just this function's reference; a queued one is held by the connection.
MHD_Result Queue(MHD_Connection* conn, const Answer& a) {
  MHD_Response* r = a.staticData ? MHD_create_response_from_buffer(
                                       a.staticSize, const_cast<unsigned char*>(a.staticData), MHD_RESPMEM_PERSISTENT)
                                 : MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                                                   MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  SecureHeaders(r);
  MHD_add_response_header(r, "Content-Type", a.contentType.c_str());
  MHD_Result ok = MHD_queue_response(conn, a.status, r);
  MHD_destroy_response(r);
  return ok;
}

// An absent header and an empty one both give an empty text. CheckOrigin must tell them apart and
// therefore does its own lookup.
std::string Header(MHD_Connection* conn, const char* name) {
  const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
  return v ? v : "";
}

std::string Query(MHD_Connection* conn, const char* name) {
  const char* v = MHD_lookup_connection_value(conn, MHD_GET_ARGUMENT_KIND, name);
  return v ? v : "";
}

// Lower case alone is accepted, as that is what RandomHex makes for page ids.
bool IsHex(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// A request that waits, suspended, for an answer from another thread.
struct Pending {
  // Shared by the request and the callback given to the page, so it outlives whichever goes first.
  // Its fields are guarded by suspendMu, and `conn` may be used only while `alive` holds.
  MHD_Connection* conn = nullptr;
  bool suspended = false;
  bool alive = true;  // the connection still has this request
  // The first answer counts; FinishLocked drops later ones.
  bool answered = false;
  Answer answer;
};

// Made by the first OnRequest call for a request, kept in the connection's con_cls and deleted in
// OnCompleted.
struct Request {
  std::string method;
  std::string path;
  std::string body;
  // Noted while the body arrives; the 413 is sent by Dispatch once the body has been read to its
  // end.
  bool tooLarge = false;
  // Tells the call after a resume from the one that ends the body, as both come with no data.
  bool dispatched = false;
  std::shared_ptr<Pending> pending;
};

// One event stream: writes what its page has new, and waits suspended
// when there is nothing.
struct StreamConn final : StreamListener {
  WebServer::Impl* impl = nullptr;
  MHD_Connection* conn = nullptr;
  std::shared_ptr<PageSession> page;
  // The seq of the last item put into `out`; the next Poll asks for what follows it.
  std::uint64_t after = 0;
  std::uint64_t viewVersion = 0;
  std::string out;  // written from `sent` on
  std::size_t sent = 0;
  Clock::time_point lastWrite{};
  // Guarded by the server's suspension lock.
  bool suspended = false;
  bool alive = true;
  // Looked at when `out` is next refilled, so text already begun is still written to its end.
  bool evicted = false;

  void Wake() override;
  void Evict() override;
};

// Three locks divide the state: `mu` for pages and the stop flags, `connMu` for connections,
// `suspendMu` for suspended requests and streams. No method takes one of them while holding
// another, and code that calls Retire, RemovePage or Finish must not hold the lock these take.
struct WebServer::Impl {
  EmbeddingFactory factory;
  ServeOptions options;
  std::string token;
  int port = 0;
  int listenFd = -1;
  MHD_Daemon* daemon = nullptr;

  mutable std::mutex mu;
  // Signalled by Stop twice: first to end the reaper's wait, then, with `stopped` set, to let Run
  // return.
  std::condition_variable cv;
  // Pages that still take requests, by id. Once a page is erased here Authorise no longer finds
  // it, although its thread may still be at work.
  std::map<std::string, std::shared_ptr<PageSession>> pages;
  std::vector<std::shared_ptr<PageSession>> closing;  // until their threads end
  bool stopping = false;
  bool stopped = false;
  std::vector<std::shared_ptr<PageSession>> stuckPages;  // did not end at Stop
  std::thread reaper;
  // Held for the whole of Stop: a second caller waits for the first and then finds `stopped` set.
  std::mutex stopMu;

  // Connections and their deadlines (for a request's head or body).
  struct ConnInfo {
    int fd = -1;
    Clock::time_point deadline = NO_DEADLINE;
  };
  std::mutex connMu;
  std::map<MHD_Connection*, ConnInfo> conns;

  // Every suspended request and stream; no suspension once stopping.
  std::mutex suspendMu;
  // Set once, by Stop. A connection suspended after that would have nobody left to resume it.
  bool noSuspend = false;
  std::set<std::shared_ptr<Pending>> waiting;
  // Plain pointers, valid because StreamFree erases its stream here before it lets go of it.
  std::set<StreamConn*> streams;

  // --- connections -------------------------------------------------------
  void SetDeadline(MHD_Connection* conn, Clock::time_point deadline) {
    std::lock_guard lock(connMu);
    auto it = conns.find(conn);
    if (it != conns.end()) it->second.deadline = deadline;
  }

  // Cuts the connections past their deadline: the server's thread then
  // sees them end and closes them.
  void SweepDeadlines(Clock::time_point now) {
    std::lock_guard lock(connMu);
    for (auto& [conn, info] : conns) {
      if (info.deadline <= now) {
        // Cleared so that a connection is cut once and not again at each sweep.
        info.deadline = NO_DEADLINE;
        // Shut down and not closed: the descriptor belongs to the daemon, which closes it itself.
        shutdown(info.fd, SHUT_RDWR);
      }
    }
  }

  static void OnConnection(void* cls, MHD_Connection* conn, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->connMu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      // The head's time runs from the moment of connecting, so a client that connects and sends
      // nothing is cut as well.
      self->conns[conn] = {info ? info->connect_fd : -1, Clock::now() + self->options.headTimeout};
    } else {
      self->conns.erase(conn);
    }
  }

  static void OnCompleted(void* cls, MHD_Connection* conn, void** con_cls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* req = static_cast<Request*>(*con_cls);
    *con_cls = nullptr;
    // The page may still be working on this request. With `alive` false its later Finish does
    // nothing, and the Pending it holds stays valid after the Request is deleted.
    if (req && req->pending) {
      std::lock_guard lock(self->suspendMu);
      req->pending->alive = false;
      self->waiting.erase(req->pending);
    }
    delete req;
    // The next request on this connection has its head's time.
    self->SetDeadline(conn, Clock::now() + self->options.headTimeout);
  }

  // --- suspension ----------------------------------------------------------
  // Suspends the request until Finish; false (not suspended) once the
  // server is stopping.
  bool Suspend(Request& req, MHD_Connection* conn) {
    // Callers must suspend before they hand the work to the page: the page's thread may answer at
    // once, and Finish needs the Pending in place and the connection already suspended. The lock
    // makes both appear together.
    std::lock_guard lock(suspendMu);
    if (noSuspend) return false;
    req.pending = std::make_shared<Pending>();
    req.pending->conn = conn;
    req.pending->suspended = true;
    waiting.insert(req.pending);
    MHD_suspend_connection(conn);
    return true;
  }

  void FinishLocked(const std::shared_ptr<Pending>& p, Answer answer) {
    // Nothing is done when the connection has ended or an answer is already there. Callers hold
    // suspendMu.
    if (!p->alive || p->answered) return;
    p->answered = true;
    p->answer = std::move(answer);
    if (p->suspended) {
      // The flag is cleared with the resume, so that each suspension is resumed once.
      p->suspended = false;
      waiting.erase(p);
      MHD_resume_connection(p->conn);
    }
  }

  void Finish(const std::shared_ptr<Pending>& p, Answer answer) {
    std::lock_guard lock(suspendMu);
    FinishLocked(p, std::move(answer));
  }

  // --- pages ---------------------------------------------------------------
  // Closes the page; it is kept until its thread has ended. False when
  // it was closed already (`closed` then does not run).
  bool Retire(const std::shared_ptr<PageSession>& page, const std::string& reason, std::function<void()> closed = {}) {
    // `closed` may run on the page's thread while this goes on. The page is kept in `closing` even
    // when it was closed already, because dropping the last reference joins its thread. It may be
    // listed twice; each entry is dropped by itself once the thread has ended.
    bool closing_now = page->Close(reason, std::move(closed));
    std::lock_guard lock(mu);
    closing.push_back(page);
    return closing_now;
  }

  std::shared_ptr<PageSession> Authorise(MHD_Connection* conn, const std::string& id, std::string& token) {
    token = Header(conn, "X-Kelpix-Token");
    // A browser's EventSource cannot set headers, so a stream gives its token in the query.
    if (token.empty()) token = Query(conn, "token");
    std::shared_ptr<PageSession> page;
    {
      std::lock_guard lock(mu);
      auto it = pages.find(id);
      if (it != pages.end()) page = it->second;
    }
    // An unknown page and a wrong token look the same.
    if (!page || token.empty() || !SameSecret(token, page->Token())) return nullptr;
    return page;
  }

  bool ParseBody(const Request& req, json& body, Answer& refusal) {
    std::string error;
    JsonLimits limits;
    limits.maxBytes = options.maxBody;
    // Valid JSON that is not an object leaves `error` empty, hence the text chosen below.
    if (!ParseJsonBounded(req.body, limits, body, error) || !body.is_object()) {
      refusal = Refusal(400, error.empty() ? "the body must be a JSON object" : error);
      return false;
    }
    return true;
  }

  // Frees a slot: the page that has gone longest without a stream, once
  // it has had none for a while. Called with `mu` held.
  std::shared_ptr<PageSession> TakeIdleSlotLocked() {
    auto now = Clock::now();
    auto best = pages.end();
    // Starting from the threshold leaves out pages that have not been idle long enough. With a
    // threshold of 30 s and pages idle for 10, 40 and 90 s, the one at 90 is taken; with 10 and 20
    // s none is.
    Clock::duration longest = options.idleSlotAfter;
    for (auto it = pages.begin(); it != pages.end(); ++it) {
      Clock::duration idle = it->second->Unwatched(now);
      if (idle >= longest) {
        longest = idle;
        best = it;
      }
    }
    if (best == pages.end()) return nullptr;
    auto page = best->second;
    // The page is out of the map but not closed. The caller has to Retire it after releasing `mu`,
    // which Retire locks.
    pages.erase(best);
    return page;
  }

  void CreatePage(MHD_Connection* conn, Request& req) {
    if (!SameSecret(Header(conn, "X-Kelpix-Token"), token)) {
      Queue(conn, Refusal(403, "the server's token is missing or wrong: open the address kelpix serve printed"));
      return;
    }
    json body;
    Answer refusal;
    if (!ParseBody(req, body, refusal)) {
      Queue(conn, refusal);
      return;
    }
    EmbedRequest request;
    PageRequestLimits limits;
    limits.maxSize = options.maxSize;
    std::string error;
    // The origin comes from the Host header, which Dispatch has already held to this server's two
    // names and port. A page opened as localhost must therefore give a localhost address too.
    if (!ParsePageRequest(body, "http://" + Header(conn, "Host"), limits, request, error)) {
      Queue(conn, Refusal(400, error));
      return;
    }
    // The control gets this address as its document's moniker, so a token in it would reach the
    // control.
    if (request.pageUrl.find(token) != std::string::npos) {
      Queue(conn, Refusal(400, "\"url\" must not carry the server's token"));
      return;
    }
    std::string id = RandomHex(8);
    auto page = PageSession::Make(id, RandomHex(32));
    std::shared_ptr<PageSession> evicted;
    {
      std::lock_guard lock(mu);
      // The test and the insertion share one hold of `mu`. Stop sets `stopping` and collects the
      // pages under it too, so a new page is either refused here or found by Stop.
      if (stopping) {
        Queue(conn, Refusal(503, "the server is stopping"));
        return;
      }
      // An idle page is looked for only when all the slots are taken; otherwise `evicted` stays
      // null.
      if (pages.size() >= options.maxPages && !(evicted = TakeIdleSlotLocked())) {
        Queue(conn, Refusal(503, "too many pages are open"));
        return;
      }
      pages[id] = page;
    }
    if (evicted) Retire(evicted, "released for a new page");
    // Stop may have begun since the page was entered in the map, so the page has to be taken out
    // and closed again here.
    if (!Suspend(req, conn)) {
      RemovePage(id);
      Retire(page, "the server stopped");
      Queue(conn, Refusal(503, "the server is stopping"));
      return;
    }
    request.windowTitle = "Kelpix page " + id;
    // The callback is held by the page's own work. A strong reference in it could become the last
    // one and be dropped on the page's thread, where the destructor would join that very thread.
    std::weak_ptr<PageSession> weak = page;
    page->Start(factory, std::move(request),
                [this, pending = req.pending, id, weak](bool ok, const std::string& error) {
                  if (ok) {
                    auto p = weak.lock();
                    Finish(pending, JsonAnswer(200, {{"page", id}, {"token", p ? p->Token() : ""}}));
                    return;
                  }
                  // Null means that someone else, such as Stop, has already taken the page out and
                  // will retire it.
                  if (auto p = RemovePage(id)) Retire(p, "not created");
                  Finish(pending, Refusal(500, error));
                });
  }

  // Hands the page to one caller; a second call for the same id gets null, so two threads cannot
  // both act on the same removal.
  std::shared_ptr<PageSession> RemovePage(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = pages.find(id);
    if (it == pages.end()) return nullptr;
    auto page = it->second;
    pages.erase(it);
    return page;
  }

  void Call(MHD_Connection* conn, Request& req, const std::shared_ptr<PageSession>& page) {
    json body;
    Answer refusal;
    if (!ParseBody(req, body, refusal)) {
      Queue(conn, refusal);
      return;
    }
    CallRequest call;
    std::string error;
    if (!ParseCallRequest(body, call, error)) {
      Queue(conn, Refusal(400, error));
      return;
    }
    // The page's own last take may be loaded again (to hear it).
    const bool ownTake = call.name == "LoadWavFile" && call.args.size() == 1 && call.args[0].is_string() &&
                         !page->TakePath().empty() && call.args[0].get<std::string>() == page->TakePath();
    // The refusal goes out with status 200 in the form of a call's reply, with the events after
    // `since`, so the page can treat it like a call that failed in the control.
    if (!ownTake && !CheckReferences(call.name, call.args, options.references, error)) {
      Queue(conn, JsonAnswer(200, page->Refusal(error, call.since)));
      return;
    }
    if (!Suspend(req, conn)) {
      Queue(conn, Refusal(503, "the server is stopping"));
      return;
    }
    // The callback captures the Pending and not the Request, which is deleted if the connection
    // ends before the control is done.
    page->Invoke(call.kind, call.name, call.args, call.since,
                 [this, pending = req.pending](json reply) { Finish(pending, JsonAnswer(200, reply)); });
  }

  void Size(MHD_Connection* conn, Request& req, const std::shared_ptr<PageSession>& page) {
    json body;
    Answer refusal;
    if (!ParseBody(req, body, refusal)) {
      Queue(conn, refusal);
      return;
    }
    int width = 0, height = 0;
    std::string error;
    if (!ParseSizeRequest(body, options.maxSize, width, height, error)) {
      Queue(conn, Refusal(400, error));
      return;
    }
    if (!Suspend(req, conn)) {
      Queue(conn, Refusal(503, "the server is stopping"));
      return;
    }
    page->Resize(width, height, [this, pending = req.pending](bool ok) {
      // False means the page was closed before the size could be set.
      Finish(pending, ok ? JsonAnswer(200, {{"ok", true}}) : Refusal(410, "the page's control is gone"));
    });
  }

  void Melody(MHD_Connection* conn, Request& req, const std::shared_ptr<PageSession>& page) {
    json body;
    Answer refusal;
    if (!ParseBody(req, body, refusal)) {
      Queue(conn, refusal);
      return;
    }
    auto ref = body.find("reference");
    auto attempt = body.find("attempt");
    if (ref == body.end() || !ref->is_string() || ref->get_ref<const std::string&>().empty() ||
        ref->get_ref<const std::string&>().size() > 4096 || (attempt != body.end() && !attempt->is_boolean())) {
      Queue(conn, Refusal(400, "a melody needs \"reference\" (text) and at most \"attempt\" (true or false)"));
      return;
    }
    std::string error;
    // The name of a member that opens a reference is passed so that the path rules for such calls
    // apply here too; with another name CheckReferences would let anything through.
    if (!CheckReferences("LoadWavFile", json::array({*ref}), options.references, error)) {
      Queue(conn, JsonAnswer(200, {{"ok", false}, {"error", {{"message", error}, {"reason", "outside"}}}}));
      return;
    }
    if (!Suspend(req, conn)) {
      Queue(conn, Refusal(503, "the server is stopping"));
      return;
    }
    page->Melody(ref->get<std::string>(), attempt != body.end() && attempt->get<bool>(),
                 [this, pending = req.pending](json reply) { Finish(pending, JsonAnswer(200, reply)); });
  }

  // Answers once the control has been released.
  void ClosePage(MHD_Connection* conn, Request& req, const std::shared_ptr<PageSession>& page) {
    // Out of the map first, so that no new request reaches a page that is being closed.
    RemovePage(page->Id());
    if (!Suspend(req, conn)) {
      Retire(page, "closed by the page");
      Queue(conn, JsonAnswer(200, {{"ok", true}}));
      return;
    }
    auto pending = req.pending;
    // When the page was closed already the callback does not run, and without this answer the
    // request would stay suspended until Stop.
    if (!Retire(page, "closed by the page", [this, pending] { Finish(pending, JsonAnswer(200, {{"ok", true}})); }))
      Finish(pending, JsonAnswer(200, {{"ok", true}}));
  }

  void Events(MHD_Connection* conn, const std::shared_ptr<PageSession>& page) {
    // A reconnecting stream goes on after the last item it saw.
    std::uint64_t after = 0;
    std::string last = Header(conn, "Last-Event-ID");
    // A browser sends Last-Event-ID when it reconnects by itself; a script that opens a new stream
    // can give "since" instead.
    if (last.empty()) last = Query(conn, "since");
    if (!last.empty()) {
      char* end = nullptr;
      errno = 0;
      after = std::strtoull(last.c_str(), &end, 10);
      // strtoull takes "-1" and wraps it to a huge number, so the sign is tested separately. Text
      // left over, as in "12x", and overflow (errno) are refused too.
      if (*end || errno || last[0] == '-') {
        Queue(conn, Refusal(400, "bad Last-Event-ID"));
        return;
      }
    }
    auto stream = std::make_shared<StreamConn>();
    stream->impl = this;
    stream->conn = conn;
    stream->page = page;
    stream->after = after;
    // Has the browser wait one second before it reconnects, and gives the first StreamRead
    // something to write at once.
    stream->out = "retry: 1000\n\n";
    stream->lastWrite = Clock::now();
    // The C callbacks carry a single pointer, so a shared pointer on the heap holds the stream for
    // as long as the response lives. StreamFree deletes it.
    auto* holder = new std::shared_ptr<StreamConn>(stream);
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &StreamRead, holder, &StreamFree);
    if (!r) {
      delete holder;
      return;
    }
    {
      std::lock_guard lock(suspendMu);
      // Entered before the response is queued, so that Stop finds the stream as soon as StreamRead
      // can suspend it.
      streams.insert(stream.get());
    }
    // This may evict the page's oldest stream, whose Evict takes suspendMu; the lock is therefore
    // released first.
    page->StreamOpened(stream, options.streamsPerPage);
    SecureHeaders(r);
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    // An ended stream ends its connection too.
    MHD_add_response_header(r, "Connection", "close");
    MHD_queue_response(conn, 200, r);
    // If queueing failed this was the last reference, and the response goes now, through
    // StreamFree.
    MHD_destroy_response(r);
  }

  static ssize_t StreamRead(void* cls, std::uint64_t, char* buf, std::size_t max) {
    StreamConn& s = **static_cast<std::shared_ptr<StreamConn>*>(cls);
    Impl& self = *s.impl;
    // New text is fetched only after the old has been written in full, so a long picture leaves in
    // several calls.
    if (s.sent >= s.out.size()) {
      s.out.clear();
      s.sent = 0;
      // Held from the Poll to the suspension. A Wake in between waits for the lock and then finds
      // `suspended` set; otherwise it could come too early and the new item would lie unsent.
      std::lock_guard lock(self.suspendMu);
      if (self.noSuspend || s.evicted) return MHD_CONTENT_READER_END_OF_STREAM;
      PageSession::Batch batch = s.page->Poll(s.after, s.viewVersion);
      for (const auto& item : batch.items) {
        s.after = item["seq"].get<std::uint64_t>();
        // The id is what the browser returns as Last-Event-ID. dump without indentation escapes
        // line breaks, so an item stays on its one data line.
        s.out += "id: " + std::to_string(s.after) + "\nevent: kelpix\ndata: " + item.dump() + "\n\n";
      }
      if (batch.view) {
        s.viewVersion = batch.view->version;
        json view = {{"version", batch.view->version},
                     {"width", batch.view->width},
                     {"height", batch.view->height},
                     {"src", batch.view->dataUrl}};
        // A picture has no id, so it does not move the place from which a reconnecting stream goes
        // on. The new stream starts at version 0 and gets the current picture.
        s.out += "event: view\ndata: " + view.dump() + "\n\n";
      }
      auto now = Clock::now();
      // A closed page's last items are written first; the stream ends at a later read that finds
      // nothing more.
      if (s.out.empty() && batch.closed) return MHD_CONTENT_READER_END_OF_STREAM;
      // Browsers ignore a line that begins with a colon, so this keeps the connection in use
      // without giving the page an event.
      if (s.out.empty() && now - s.lastWrite >= self.options.heartbeat) s.out = ": keep-alive\n\n";
      if (s.out.empty()) {
        // Nothing new: wait for a Wake (new items, keep-alive time).
        s.suspended = true;
        // Returning 0 without suspending would make the daemon ask again at once, in a busy loop.
        MHD_suspend_connection(s.conn);
        return 0;
      }
      s.lastWrite = now;
    }
    // With 40000 bytes waiting and room for 16384, three calls write 16384, 16384 and 7232.
    std::size_t n = std::min(max, s.out.size() - s.sent);
    std::memcpy(buf, s.out.data() + s.sent, n);
    s.sent += n;
    return static_cast<ssize_t>(n);
  }

  static void StreamFree(void* cls) {
    auto* holder = static_cast<std::shared_ptr<StreamConn>*>(cls);
    // The copy keeps the stream in being past the deletion of its holder, until the page has been
    // told.
    std::shared_ptr<StreamConn> s = *holder;
    delete holder;
    {
      std::lock_guard lock(s->impl->suspendMu);
      // The page may still hold this stream and wake it; from here on such a Wake leaves the
      // connection alone.
      s->alive = false;
      s->impl->streams.erase(s.get());
    }
    // Told after suspendMu has been released, and last, since it ends the page's count of this
    // stream as open.
    s->page->StreamClosed(s.get());
  }

  void WakeStream(StreamConn& s, bool evict) {
    std::lock_guard lock(suspendMu);
    if (evict) s.evicted = true;
    // A stream that is not suspended needs no wake: it polls the page again before it can suspend.
    if (s.alive && s.suspended) {
      s.suspended = false;
      MHD_resume_connection(s.conn);
    }
  }

  // --- requests ------------------------------------------------------------
  bool CheckHost(MHD_Connection* conn) const {
    // The name and port must match in full, so another host name that resolves to this machine is
    // refused. With port 8080 "localhost:8080" passes, while "localhost" and "localhost:80801" do
    // not.
    const std::string host = Header(conn, "Host");
    const std::string p = std::to_string(port);
    for (const char* name : {"127.0.0.1:", "localhost:"}) {
      const std::size_t n = std::char_traits<char>::length(name);
      if (host.size() == n + p.size() && host.compare(0, n, name) == 0 && host.compare(n, p.size(), p) == 0)
        return true;
    }
    return false;
  }

  bool CheckOrigin(MHD_Connection* conn) const {
    const char* origin = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Origin");
    // Browsers leave Origin out of ordinary requests to the same site, so its absence is accepted.
    // A value of "null" is refused.
    if (!origin) return true;
    std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
  }

  // The daemon calls this several times for one request: with the head, with each piece of the
  // body, with no data at the body's end, and again after a resume. The Request in con_cls carries
  // the state from one call to the next.
  static MHD_Result OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                              const char* data, std::size_t* size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    auto* req = static_cast<Request*>(*con_cls);
    if (!req) {
      // The head is in: the body has its own time.
      req = new Request;
      req->method = method;
      req->path = url;
      *con_cls = req;
      self->SetDeadline(conn, Clock::now() + self->options.bodyTimeout);
      return MHD_YES;
    }
    if (*size) {
      // Too long a piece is dropped but still reported as consumed, so memory stays within maxBody
      // while the rest is read.
      if (req->body.size() + *size > self->options.maxBody)
        req->tooLarge = true;
      else
        req->body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    if (req->dispatched) {
      // Resumed: the answer is ready.
      Answer answer;
      {
        std::lock_guard lock(self->suspendMu);
        if (req->pending && req->pending->answered)
          answer = std::move(req->pending->answer);
        else
          answer = Refusal(503, "the server is stopping");
      }
      return Queue(conn, answer);
    }
    req->dispatched = true;
    // From here the time is the control's or the stream's own, which may be long. OnCompleted sets
    // the next deadline.
    self->SetDeadline(conn, NO_DEADLINE);
    self->Dispatch(conn, *req);
    // Right for a suspended request too: nothing is queued yet, and the daemon calls again after
    // the resume.
    return MHD_YES;
  }

  // The checks that hold for every path come first, in a fixed order, so the handlers below can
  // rely on the host, the origin and the size of the body.
  void Dispatch(MHD_Connection* conn, Request& req) {
    if (!CheckHost(conn)) {
      Queue(conn, Refusal(403, "this server answers only requests for its own address"));
      return;
    }
    if (!CheckOrigin(conn)) {
      Queue(conn, Refusal(403, "requests from other sites are refused"));
      return;
    }
    if (req.tooLarge) {
      Queue(conn, Refusal(413, "the body is longer than " + std::to_string(options.maxBody) + " bytes"));
      return;
    }
    const bool post = req.method == "POST";
    // Compared as a prefix, so "application/json; charset=utf-8" passes. A plain HTML form cannot
    // send this type.
    if (post && Header(conn, "Content-Type").rfind("application/json", 0) != 0) {
      Queue(conn, Refusal(415, "posts must be application/json"));
      return;
    }
    if (req.path == "/api/info") {
      if (req.method != "GET")
        Queue(conn, Refusal(405, "the info is read with GET"));
      else if (!SameSecret(Header(conn, "X-Kelpix-Token"), token))
        Queue(conn, Refusal(403, "the server's token is missing or wrong: open the address kelpix serve printed"));
      else
        Queue(conn, JsonAnswer(200, options.info));
      return;
    }
    const std::string prefix = "/api/pages";
    if (req.path == prefix) {
      if (post)
        CreatePage(conn, req);
      else
        Queue(conn, Refusal(405, "pages are made with POST"));
      return;
    }
    if (req.path.rfind(prefix + "/", 0) == 0) {
      std::string rest = req.path.substr(prefix.size() + 1);
      std::size_t slash = rest.find('/');
      // "/api/pages/ab12/call" gives id "ab12" and action "call". Without a second slash the whole
      // rest is the id and the action is empty, which falls through to the 404.
      std::string id = rest.substr(0, slash);
      std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
      if (IsHex(id) && ((!post && action == "events") ||
                        (post && (action == "call" || action == "size" || action == "close" || action == "melody")))) {
        std::string pageToken;
        auto page = Authorise(conn, id, pageToken);
        if (!page) {
          Queue(conn, Refusal(403, "no such page, or the page's token is missing or wrong"));
          return;
        }
        // Calls wait for the page's control in turn, each holding its
        // connection: a page gets only a few at a time.
        if ((action == "call" || action == "size" || action == "melody") &&
            page->Outstanding() >= static_cast<int>(options.callsPerPage)) {
          // Streams and closing are exempt from this limit, so a page whose control hangs can
          // still be watched and closed.
          Queue(conn, Refusal(429, "too many calls of this page are waiting for its control"));
          return;
        }
        if (action == "events")
          Events(conn, page);
        else if (action == "call")
          Call(conn, req, page);
        else if (action == "size")
          Size(conn, req, page);
        else if (action == "melody")
          Melody(conn, req, page);
        else
          ClosePage(conn, req, page);
        return;
      }
    }
    // Only the built-in assets; no path ever reaches the file system.
    const ServeAsset* asset = req.method == "GET" || req.method == "HEAD" ? FindServeAsset(req.path) : nullptr;
    if (!asset) {
      Answer a;
      a.status = 404;
      a.contentType = "text/plain";
      a.body = "not found\n";
      Queue(conn, a);
      return;
    }
    Answer a;
    a.contentType = asset->contentType;
    // Sent without a copy (see Queue).
    a.staticData = asset->data;
    a.staticSize = asset->size;
    Queue(conn, a);
  }

  // --- the reaper ----------------------------------------------------------
  void Reap() {
    auto lastBeat = Clock::now();
    std::unique_lock lock(mu);
    while (!stopping) {
      // The wait lets go of `mu`, so requests go on between sweeps, and Stop can end it early.
      cv.wait_for(lock, SWEEP, [this] { return stopping; });
      if (stopping) break;
      auto now = Clock::now();
      // Pages are sorted into lists under the lock and acted on after it is released, because
      // Retire locks `mu` itself and waking a stream takes suspendMu.
      std::vector<std::shared_ptr<PageSession>> gone, live;
      for (auto it = pages.begin(); it != pages.end();) {
        if (it->second->Abandoned(now, options.releaseAfter) || it->second->ControlGone()) {
          gone.push_back(it->second);
          it = pages.erase(it);
        } else {
          live.push_back(it->second);
          ++it;
        }
      }
      // Pages whose threads have ended are let go of.
      std::vector<std::shared_ptr<PageSession>> ended;
      for (auto it = closing.begin(); it != closing.end();) {
        if ((*it)->Ended()) {
          // Moved out so that the destructor, which joins the thread, runs without `mu`.
          ended.push_back(std::move(*it));
          it = closing.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      SweepDeadlines(now);
      for (auto& page : gone) Retire(page, "the page is gone");
      // Waking at half the period bounds the delay. With a heartbeat of 10 s, a stream that last
      // wrote at 1 s is passed over at 10 s, being 9 s old, and writes at 15 s.
      if (now - lastBeat >= options.heartbeat / 2) {
        lastBeat = now;
        for (auto& page : live) page->WakeStreams();
      }
      // The references are dropped before `mu` is taken again, as the last one to a page runs its
      // destructor.
      gone.clear();
      live.clear();
      ended.clear();
      lock.lock();
    }
  }
};

void StreamConn::Wake() { impl->WakeStream(*this, false); }

void StreamConn::Evict() { impl->WakeStream(*this, true); }

WebServer::WebServer(EmbeddingFactory factory, ServeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->factory = std::move(factory);
  impl_->options = std::move(options);
  // 24 random bytes make a token of 48 hex digits, unless the options name one.
  impl_->token = impl_->options.token.empty() ? RandomHex(24) : impl_->options.token;
}

WebServer::~WebServer() {
  Stop();
  if (impl_->listenFd >= 0) close(impl_->listenFd);
  // A page's thread is joined when the page goes: one whose control is
  // still stuck is kept for the rest of the process instead.
  static std::mutex keptMu;
  // Made with new and never deleted, so that no destructor at the end of the process joins a stuck
  // thread.
  static auto* kept = new std::vector<std::shared_ptr<PageSession>>();
  // A second period of grace after the one in Stop, shared by all the stuck pages. Those that end
  // within it are destroyed with the server.
  auto deadline = Clock::now() + impl_->options.stopGrace;
  for (auto& page : impl_->stuckPages) {
    while (!page->Ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!page->Ended()) {
      std::lock_guard lock(keptMu);
      kept->push_back(std::move(page));
    }
  }
}

// On success the server holds a listening socket; on failure the socket is closed and nothing is
// kept, so another attempt may follow.
bool WebServer::Bind(std::string& error) {
  const int port = impl_->options.port;
  const std::string where = "127.0.0.1:" + std::to_string(port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  // Rebinding over connections that are closing is fine; sharing the
  // port with another listener (SO_REUSEPORT) is not.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only programs on this machine can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    close(fd);
    if (e == EADDRINUSE)
      error = "port " + std::to_string(port) +
              " on 127.0.0.1 is in use (another kelpix serve?); choose another with --port, or --port 0";
    else
      error = "cannot listen on " + where + ": " + std::strerror(e);
    return false;
  }
  socklen_t len = sizeof addr;
  if (listen(fd, 128) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  impl_->listenFd = fd;
  // With --port 0 the kernel picks the port, so it is read back from the socket. CheckHost,
  // CheckOrigin and Address depend on this value.
  impl_->port = ntohs(addr.sin_port);
  return true;
}

int WebServer::Port() const { return impl_->port; }

const std::string& WebServer::Token() const { return impl_->token; }

// Of use only after Bind, since the port is 0 until then. It carries the server's token, which
// CreatePage asks for.
std::string WebServer::Address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

bool WebServer::Run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // A Stop that came before Run counts as a normal end (true); a missing Bind is a failure
    // (false).
    if (s.stopping || s.listenFd < 0) return s.stopping;
    // Started with `mu` held, so that Stop sees either neither the daemon nor the reaper, or both.
    // The port argument is 0 because the socket is already listening.
    s.daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
                                nullptr, &Impl::OnRequest, &s, MHD_OPTION_LISTEN_SOCKET, s.listenFd,
                                MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s.options.maxConnections),
                                MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &s,
                                MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &s, MHD_OPTION_END);
    if (!s.daemon) return false;
    s.reaper = std::thread([&s] { s.Reap(); });
  }
  std::unique_lock lock(s.mu);
  // Waits for the end of Stop and not for its start, so the daemon has gone when this returns.
  s.cv.wait(lock, [&s] { return s.stopped; });
  return true;
}

// The order matters: no new pages, the reaper joined, pages closed, suspended connections resumed,
// the daemon stopped, then the wait for the pages' threads. It joins the reaper and the daemon's
// thread, so it must not be called from either.
void WebServer::Stop() {
  Impl& s = *impl_;
  std::lock_guard stopping(s.stopMu);
  std::vector<std::shared_ptr<PageSession>> pages;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopping = true;
    for (auto& [id, page] : s.pages) pages.push_back(page);
    s.pages.clear();
    s.cv.notify_all();
  }
  // Joined without `mu`, which the reaper needs in order to finish its round.
  if (s.reaper.joinable()) s.reaper.join();
  for (auto& page : pages) s.Retire(page, "the server stopped");
  // Every suspended request and stream goes on, to end.
  {
    std::lock_guard lock(s.suspendMu);
    // Set before the resumes, so that a stream that is woken ends at its next read and does not
    // suspend again. The daemon must have no suspended connection left when it is stopped.
    s.noSuspend = true;
    // A copy, because FinishLocked erases from the set being walked.
    auto waiting = s.waiting;
    for (const auto& p : waiting) s.FinishLocked(p, Refusal(503, "the server is stopping"));
    for (StreamConn* stream : s.streams) {
      if (stream->alive && stream->suspended) {
        stream->suspended = false;
        MHD_resume_connection(stream->conn);
      }
    }
  }
  if (s.daemon) {
    // Stopping the daemon runs OnCompleted and StreamFree for what is still open, and these take
    // suspendMu and connMu; none of the locks may be held here.
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
  }
  // The pages' controls end on their threads; one that does not end in
  // time (a control stuck in a call) is left running, its files removed.
  std::vector<std::shared_ptr<PageSession>> closing;
  {
    std::lock_guard lock(s.mu);
    closing.swap(s.closing);
  }
  // One deadline for all the pages, so ten stuck ones take no longer than one.
  auto deadline = Clock::now() + s.options.stopGrace;
  for (auto& page : closing) {
    while (!page->Ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!page->Ended()) {
      page->RemoveTempDir();
      std::lock_guard lock(s.mu);
      // Kept because dropping the last reference would join the stuck thread and block here.
      s.stuckPages.push_back(page);
    }
  }
  // Ended pages are destroyed here, before `mu` is taken.
  closing.clear();
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.cv.notify_all();
}

// Counts the pages that take requests; those being closed are no longer among them.
std::size_t WebServer::PageCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pages.size();
}

// Zero until Stop has given up waiting for a page.
std::size_t WebServer::StuckPages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stuckPages.size();
}
