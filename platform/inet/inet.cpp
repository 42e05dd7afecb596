/*
 * Implements a blocking HTTP client with WinINet-style handles on top of libcurl. A session leads
 * to a connection and that to a request, each copying its parent's settings when opened. Sending
 * gives the request its own easy and multi handle, and Pump then drives the transfer in the
 * calling thread until the final headers are in; reads pump further, holding one network chunk at
 * a time and pausing libcurl while it is unread. The libcurl callbacks only queue status
 * notifications, which are delivered once libcurl has returned. A request must be sent before it
 * can be queried or read.
 */
#include "platform/inet/inet.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Process-wide limits in milliseconds, atomic because threads may change them while others
// transfer. The connect and total limits are read when a request is sent, the idle limit before
// each wait, so a new idle limit also reaches running transfers.
std::atomic<DWORD> g_connectMs{30000};
std::atomic<DWORD> g_idleMs{20000};
std::atomic<DWORD> g_totalMs{300000};
// Written by Fail alone and not cleared on success, so it means something only right after a
// failed call on the same thread.
thread_local DWORD t_lastError = 0;

// libcurl, loaded at the first session: a process that downloads nothing
// maps neither it nor the TLS libraries it links. Only its header is used at
// build time; these are the functions called through it.
struct CurlLibrary {
  // decltype takes only the type from the header, so no symbol of libcurl has to be linked.
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Written once by LoadCurl, before any handle that uses it exists.
CurlLibrary g_curl{};

// Loads libcurl and resolves its functions on the first call (whichever
// thread makes it; the others wait for it); false when it cannot be loaded,
// then and on every later call.
bool LoadCurl() {
  static std::once_flag once;
  static bool loaded = false;
  // call_once also orders the writes to g_curl and loaded before the reads of other callers, so
  // neither needs a lock.
  std::call_once(once, [] {
    void* library = dlopen(KELPIX_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    // Filled locally and published only when complete, so g_curl is never half resolved.
    CurlLibrary l{};
    bool all = true;
    auto resolve = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
      all = all && function;
    };
    resolve(l.global_init, "curl_global_init");
    resolve(l.easy_init, "curl_easy_init");
    resolve(l.easy_setopt, "curl_easy_setopt");
    resolve(l.easy_getinfo, "curl_easy_getinfo");
    resolve(l.easy_pause, "curl_easy_pause");
    resolve(l.easy_cleanup, "curl_easy_cleanup");
    resolve(l.multi_init, "curl_multi_init");
    resolve(l.multi_add_handle, "curl_multi_add_handle");
    resolve(l.multi_remove_handle, "curl_multi_remove_handle");
    resolve(l.multi_perform, "curl_multi_perform");
    resolve(l.multi_info_read, "curl_multi_info_read");
    resolve(l.multi_poll, "curl_multi_poll");
    resolve(l.multi_cleanup, "curl_multi_cleanup");
    resolve(l.slist_append, "curl_slist_append");
    resolve(l.slist_free_all, "curl_slist_free_all");
    if (!all) {  // an older libcurl than the one built against
      dlclose(library);
      return;
    }
    // The library stays loaded for the life of the process.
    l.global_init(CURL_GLOBAL_DEFAULT);
    g_curl = l;
    loaded = true;
  });
  return loaded;
}

enum class Kind { Session, Connection, Request };

// Returns FALSE so that BOOL functions can write "return Fail(...)"; functions that return a
// handle call it and then return null.
BOOL Fail(DWORD error) {
  t_lastError = error;
  return FALSE;
}

}  // namespace

// Used as it is for sessions and connections, while Request derives from it. The virtual
// destructor lets InternetCloseHandle delete any of them through this type.
struct InternetHandle {
  explicit InternetHandle(Kind k) : kind(k) {}
  virtual ~InternetHandle() = default;

  // Opens a handle from `parent`: its settings and callback are inherited.
  void Inherit(const InternetHandle& parent) {
    // Copies, so later changes to the parent or closing it do not affect the child. context is
    // left out: each open call sets its own.
    callback = parent.callback;
    agent = parent.agent;
    accessType = parent.accessType;
    proxy = parent.proxy;
    proxyBypass = parent.proxyBypass;
    hasProxyBypass = parent.hasProxyBypass;
    server = parent.server;
    port = parent.port;
  }

  Kind kind;
  // Zero means no notifications, whatever the callback. Sessions keep it at zero.
  DWORD_PTR context = 0;
  INTERNET_STATUS_CALLBACK callback = nullptr;
  // Session settings.
  std::string agent;
  DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  std::string proxy, proxyBypass;
  bool hasProxyBypass = false;
  // Connection settings.
  std::string server;
  INTERNET_PORT port = 0;

  // The invalid-callback value is what InternetSetStatusCallback returns on failure; skipping it
  // here means a caller may hand it back without it being called. info is valid only during the
  // callback.
  void Notify(DWORD status, void* info, DWORD length) {
    if (callback && callback != INTERNET_INVALID_STATUS_CALLBACK && context != 0)
      callback(this, context, status, info, length);
  }
};

namespace {

// Keeps its own copy of the data, because delivery happens later than the event.
struct Notification {
  DWORD status;
  std::string text;  // text information, when `isText`
  DWORD number = 0;
  bool isText = false;
};

// One HTTP exchange, good for a single send. It owns its libcurl handles and header list, so a
// send that fails halfway is cleaned up when the handle is closed.
struct Request : InternetHandle {
  Request() : InternetHandle(Kind::Request) {}
  ~Request() override {
    // The easy handle has to leave the multi handle before it is cleaned up, and the header list
    // goes last because libcurl uses it without copying.
    if (easy && multi) g_curl.multi_remove_handle(multi, easy);
    if (easy) g_curl.easy_cleanup(easy);
    if (multi) g_curl.multi_cleanup(multi);
    if (headerList) g_curl.slist_free_all(headerList);
  }

  // What HttpOpenRequestA was given.
  std::string verb, object, version, referrer, accept;
  bool hasAccept = false;
  DWORD flags = 0;

  CURL* easy = nullptr;
  // Private to this request, so the transfer moves only while a call on this request pumps it.
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  // libcurl keeps a pointer to this buffer, so it has to live as long as easy.
  char errorText[CURL_ERROR_SIZE] = {};

  bool sent = false;
  bool headersDone = false;  // the final response's headers have arrived
  // Starts the idle limit in Pump; until then libcurl's connect timeout applies.
  bool connected = false;    // a connection stands for the current hop
  bool paused = false;       // libcurl holds a chunk we refused
  bool done = false;
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string location;  // Location header of the response being received
  Clock::time_point lastActivity;
  Clock::time_point deadline;  // the whole transfer, headers and body, ends by then

  // Replaced only once it is fully read; OnBody refuses new data until then.
  std::vector<char> chunk;  // one network chunk not yet handed to the caller
  size_t chunkPos = 0;
  std::vector<Notification> notes;

  bool HasData() const { return chunkPos < chunk.size(); }
  void Queue(DWORD s, std::string text) { notes.push_back({s, std::move(text), 0, true}); }
  void Queue(DWORD s, DWORD number) { notes.push_back({s, {}, number, false}); }
  // Delivers the queued notifications; never called from inside libcurl.
  void Flush() {
    // The queue is emptied before any callback runs, so a notification queued meanwhile waits for
    // the next Flush instead of disturbing this loop.
    std::vector<Notification> pending;
    pending.swap(notes);
    for (auto& n : pending) {
      // The length counts the terminating zero, so an empty text is reported with length 1.
      if (n.isText)
        Notify(n.status, n.text.data(), static_cast<DWORD>(n.text.size() + 1));
      else
        Notify(n.status, &n.number, sizeof n.number);
    }
  }
};

// Guards the set of open handles, not the objects behind them.
std::mutex g_handlesMutex;
std::unordered_set<InternetHandle*> g_handles;

HINTERNET Register(InternetHandle* h) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  g_handles.insert(h);
  return h;
}

// Membership is tested before kind is read, because a closed handle is a dangling pointer that
// must not be followed. The lock ends with the lookup, so a handle must not be closed while
// another call is using it.
InternetHandle* Lookup(HINTERNET h, Kind kind) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  if (h == nullptr || g_handles.count(h) == 0 || h->kind != kind) return nullptr;
  return h;
}

DWORD ErrorFor(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    // Pump also sets this code itself when the idle limit or the deadline runs out.
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_RECV_ERROR:
      return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    // Setup builds only http and https URLs, so an unsupported protocol normally comes from a
    // redirect to some other scheme.
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// A server name may not carry URL syntax of its own.
bool ValidServer(const std::string& s) {
  if (s.empty()) return false;
  // The bytes are read as unsigned so that those from 0x80 up fail the range test. That test comes
  // before strchr, which would also match a zero byte. ':' is allowed for IPv6 addresses: "::1"
  // passes, "host/x" does not.
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || std::strchr("/?#@\\\"<>`{}|^", c)) return false;
  return true;
}

// The request target: fragment dropped, a leading '/' ensured, and the bytes
// a URL cannot hold percent-encoded ('%' is kept: names arrive encoded).
std::string RequestTarget(const std::string& object) {
  // Example: "a b#c" loses "#c", gains the slash and ends as "/a%20b". A '?' passes unchanged, so
  // a query string stays intact.
  std::string o = object.substr(0, object.find('#'));
  if (o.empty() || o[0] != '/') o.insert(o.begin(), '/');
  std::string out;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : o) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Receives body data from libcurl. Returning n accepts the chunk; the pause code makes libcurl
// keep it and offer it again after the transfer is resumed.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  size_t n = size * count;
  if (n == 0) return 0;
  if (!r->headersDone) {  // body bytes belong to the final response
    r->headersDone = true;
    g_curl.easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &r->status);
  }
  // The previous chunk is still unread. The new one is refused whole, as libcurl takes any other
  // count than n for an error.
  if (r->HasData()) {
    r->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Copied because data is valid only during this callback.
  r->chunk.assign(data, data + n);
  r->chunkPos = 0;
  r->lastActivity = Clock::now();
  return n;
}

// libcurl calls this once per header line, including the blank line that ends each block. Lines
// before it only collect the Location; the blank line decides whether the response is final. data
// has no terminating zero, hence the string built from n bytes.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Request*>(user);
  size_t n = size * count;
  r->lastActivity = Clock::now();
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    r->location.clear();  // a new response begins
    return n;
  }
  if (!line.empty()) {
    // "location:" has 9 characters and the value starts at the first non-blank after them:
    // "Location: /next" stores "/next".
    if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
      size_t v = line.find_first_not_of(" \t", 9);
      r->location = v == std::string::npos ? std::string() : line.substr(v);
    }
    return n;
  }
  // A blank line: the header block is complete.
  long code = 0;
  g_curl.easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code / 100 == 1) return n;  // interim response
  bool follows = !(r->flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
  // Matches the responses libcurl will follow. A 302 with a Location leaves headersDone false, so
  // Pump goes on to the next response; without a Location, or with automatic redirects off, the
  // 302 is itself the final response.
  if (follows && code / 100 == 3 && code != 304 && !r->location.empty()) {
    r->Queue(INTERNET_STATUS_REDIRECT, r->location);
    r->connected = false;  // the next hop may connect anew
    return n;
  }
  r->status = code;
  r->headersDone = true;
  r->Queue(INTERNET_STATUS_RESPONSE_RECEIVED, static_cast<DWORD>(code));
  return n;
}

// libcurl calls this when a connection is ready and the request is about to be sent, hence the two
// notifications in this order.
int OnConnected(void* user, char*, char*, int, int) {
  auto* r = static_cast<Request*>(user);
  r->connected = true;
  r->lastActivity = Clock::now();
  r->Queue(INTERNET_STATUS_CONNECTED_TO_SERVER, r->server);
  r->Queue(INTERNET_STATUS_SENDING_REQUEST, std::string());
  return CURL_PREREQFUNC_OK;
}

// Drives the transfer until `ready()` holds or it ends. Returns false when
// libcurl itself failed.
template <class Ready>
bool Pump(Request* r, Ready ready) {
  r->lastActivity = Clock::now();  // time spent by the caller between calls is not idleness
  while (!ready() && !r->done) {
    // Here the transfer is ended without libcurl, so both done and result have to be set by hand.
    if (Clock::now() >= r->deadline) {  // also a server that trickles
      r->done = true;
      r->result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // Resumes only after the caller has read the held chunk. Resuming can run OnBody at once,
    // which may fill the chunk or pause again, so the loop conditions are tested anew before
    // libcurl is driven further.
    if (r->paused && !r->HasData()) {
      r->paused = false;
      g_curl.easy_pause(r->easy, CURLPAUSE_CONT);  // may deliver the held chunk at once
      r->Flush();
      continue;
    }
    int running = 0;
    if (g_curl.multi_perform(r->multi, &running) != CURLM_OK) return false;
    int left = 0;
    // The multi handle carries this one transfer, so a finished message always concerns r.
    while (CURLMsg* m = g_curl.multi_info_read(r->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        r->done = true;
        r->result = m->data.result;
      }
    }
    // The callbacks queued their notifications during multi_perform; libcurl has returned, so the
    // user's callback can run now.
    r->Flush();
    // Waiting on a paused transfer would only lose time, so the loop goes back to its tests.
    if (ready() || r->done || r->paused) continue;

    int waitMs = 1000;
    const auto untilDeadline = r->deadline - Clock::now();
    // Rounded up, because 0.4 ms cut down to 0 would make the loop spin. A deadline already passed
    // gives 0, and the next round ends the transfer.
    waitMs = static_cast<int>(
        std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(untilDeadline).count(), 0, waitMs));
    if (r->connected) {
      auto idle = std::chrono::milliseconds(g_idleMs.load());
      // Example: with a limit of 20000 ms and the last activity 19500 ms ago, 500 ms remain and
      // shorten the one-second wait to that.
      auto remaining = idle - (Clock::now() - r->lastActivity);
      if (remaining <= Clock::duration::zero()) {
        r->done = true;
        r->result = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      waitMs = static_cast<int>(
          std::min<long long>(waitMs, std::chrono::ceil<std::chrono::milliseconds>(remaining).count()));
    }
    // Returns early when the connection has something to do, so waitMs is only the upper bound.
    if (g_curl.multi_poll(r->multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) return false;
  }
  // Also true when the transfer ended in an error; callers have to look at r->result.
  return true;
}

// Turns the request's fields into libcurl options and attaches the transfer, but sends nothing
// yet: the first multi_perform in Pump does that. On false, what was created stays in r for its
// destructor.
bool Setup(Request* r, const char* headers, DWORD headersLength, const void* optional, DWORD optionalLength) {
  r->easy = g_curl.easy_init();
  r->multi = g_curl.multi_init();
  if (!r->easy || !r->multi) return false;
  CURL* e = r->easy;
  bool secure = r->flags & INTERNET_FLAG_SECURE;
  INTERNET_PORT port = r->port;
  if (port == INTERNET_INVALID_PORT_NUMBER) port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  std::string host =
      r->server.find(':') != std::string::npos && r->server[0] != '[' ? "[" + r->server + "]" : r->server;
  std::string url =
      std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(port) + RequestTarget(r->object);

  // The first option that fails clears ok and the later ones are skipped; the result is tested
  // once at the end. easy_setopt is variadic, so numbers must be passed as long, hence the L
  // suffixes and casts. Among the options, NOSIGNAL keeps libcurl from using process-wide signals
  // in a threaded program, and a secure request may be redirected to https only.
  bool ok = true;
  auto set = [&](CURLoption o, auto v) { ok = ok && g_curl.easy_setopt(e, o, v) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, r->errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, (r->flags & INTERNET_FLAG_NO_AUTO_REDIRECT) ? 0L : 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g_connectMs.load()));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTP_VERSION,
      static_cast<long>(r->version == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
  if (!r->agent.empty()) set(CURLOPT_USERAGENT, r->agent.c_str());
  if (!r->referrer.empty()) set(CURLOPT_REFERER, r->referrer.c_str());
  if (secure) {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The curl tool honours this variable but the library does not, so it is read here.
    const char* bundle = std::getenv("CURL_CA_BUNDLE");
    if (bundle && *bundle) set(CURLOPT_CAINFO, bundle);
  }
  // With INTERNET_OPEN_TYPE_PRECONFIG no branch applies, and libcurl takes its proxy from the
  // environment.
  if (r->accessType == INTERNET_OPEN_TYPE_DIRECT) {
    set(CURLOPT_PROXY, "");
  } else if (r->accessType == INTERNET_OPEN_TYPE_PROXY) {
    set(CURLOPT_PROXY, r->proxy.c_str());
    if (r->hasProxyBypass) set(CURLOPT_NOPROXY, r->proxyBypass.c_str());
  }

  // HEAD needs NOBODY, or libcurl would wait for a body that does not come. CUSTOMREQUEST changes
  // only the method word. POST is set up by the body options below.
  if (r->verb.empty() || r->verb == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r->verb == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (r->verb != "POST") {
    set(CURLOPT_CUSTOMREQUEST, r->verb.c_str());
  }
  // The size is set before COPYPOSTFIELDS, which otherwise measures up to the first zero byte and
  // would cut binary data. libcurl copies the data, so the caller's buffer is not needed after the
  // send.
  if (optional && optionalLength > 0) {
    set(CURLOPT_POSTFIELDSIZE, static_cast<long>(optionalLength));
    set(CURLOPT_COPYPOSTFIELDS, static_cast<const char*>(optional));
    // Giving a body switches libcurl to POST, so the GET method has to be put back.
    if (r->verb.empty() || r->verb == "GET") set(CURLOPT_CUSTOMREQUEST, "GET");
  } else if (r->verb == "POST") {
    set(CURLOPT_POSTFIELDSIZE, 0L);
    set(CURLOPT_POSTFIELDS, "");
  }

  std::vector<std::string> lines;
  // A header name with nothing after the colon tells libcurl to leave out its own default Accept
  // header.
  lines.push_back(r->hasAccept ? "Accept: " + r->accept : "Accept:");
  if (r->flags & INTERNET_FLAG_PRAGMA_NOCACHE) lines.push_back("Pragma: no-cache");
  if (r->flags & INTERNET_FLAG_RELOAD) lines.push_back("Cache-Control: no-cache");
  if (r->flags & INTERNET_FLAG_KEEP_CONNECTION) lines.push_back("Connection: Keep-Alive");
  if (headers) {
    std::string extra =
        headersLength == static_cast<DWORD>(-1) ? std::string(headers) : std::string(headers, headersLength);
    // Splits at each CR or LF and skips empty pieces: "A: 1\r\nB: 2" gives two headers, and the
    // empty piece between CR and LF is dropped.
    size_t start = 0;
    while (start < extra.size()) {
      size_t end = extra.find_first_of("\r\n", start);
      if (end == std::string::npos) end = extra.size();
      if (end > start) lines.push_back(extra.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const auto& l : lines) {
    // On failure slist_append returns null and leaves the old list alone, so headerList keeps its
    // value and can still be freed.
    curl_slist* next = g_curl.slist_append(r->headerList, l.c_str());
    if (!next) return false;
    r->headerList = next;
  }
  set(CURLOPT_HTTPHEADER, r->headerList);

  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, r);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, r);
  set(CURLOPT_PREREQFUNCTION, OnConnected);
  set(CURLOPT_PREREQDATA, r);
  return ok && g_curl.multi_add_handle(r->multi, e) == CURLM_OK;
}

}  // namespace

// Checks the arguments and loads libcurl, without any network traffic. Every other handle descends
// from a session, so code holding one can use g_curl without testing it.
HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy, const char* proxyBypass, DWORD flags) {
  if (flags != 0 ||
      (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
       accessType != INTERNET_OPEN_TYPE_PROXY) ||
      (accessType == INTERNET_OPEN_TYPE_PROXY && (proxy == nullptr || *proxy == '\0'))) {
    Fail(ERROR_INTERNET_INVALID_OPERATION);
    return nullptr;
  }
  if (!LoadCurl()) {
    Fail(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto* s = new InternetHandle(Kind::Session);
  s->agent = agent ? agent : "";
  s->accessType = accessType;
  if (accessType == INTERNET_OPEN_TYPE_PROXY) {
    s->proxy = proxy;
    // Remembers null apart from an empty list: with null, Setup does not touch libcurl's bypass
    // option.
    s->hasProxyBypass = proxyBypass != nullptr;
    s->proxyBypass = proxyBypass ? proxyBypass : "";
  }
  return Register(s);
}

// Failure is reported as the invalid-callback value, because null is a valid answer for a handle
// without a callback. The new callback reaches only this handle and children opened later.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback) {
  InternetHandle* h = nullptr;
  for (Kind k : {Kind::Session, Kind::Connection, Kind::Request})
    if (!h) h = Lookup(handle, k);
  if (!h) {
    Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return INTERNET_INVALID_STATUS_CALLBACK;
  }
  INTERNET_STATUS_CALLBACK previous = h->callback;
  h->callback = callback;
  return previous;
}

// Only records the server and port; the connection itself is made when a request is sent. The
// unnamed parameters are ignored.
HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port, const char*, const char*,
                           DWORD service, DWORD, DWORD_PTR context) {
  InternetHandle* s = Lookup(session, Kind::Session);
  if (!s) {
    Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  if (service != INTERNET_SERVICE_HTTP) {
    Fail(ERROR_INTERNET_INVALID_OPERATION);
    return nullptr;
  }
  if (server == nullptr || !ValidServer(server)) {
    Fail(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto* c = new InternetHandle(Kind::Connection);
  c->Inherit(*s);
  c->context = context;
  c->server = server;
  c->port = port;
  return Register(c);
}

HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* object, const char* version,
                           const char* referrer, const char** acceptTypes, DWORD flags, DWORD_PTR context) {
  InternetHandle* c = Lookup(connect, Kind::Connection);
  if (!c) {
    Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  std::string v = version ? version : "HTTP/1.1";
  if (v.empty()) v = "HTTP/1.1";
  if (v != "HTTP/1.1" && v != "HTTP/1.0") {
    Fail(ERROR_INTERNET_INVALID_OPERATION);
    return nullptr;
  }
  std::string verbText = verb ? verb : "";
  // A blank or line break inside the verb would break up the request line.
  for (unsigned char ch : verbText) {
    if (ch <= 0x20 || ch >= 0x7F) {
      Fail(ERROR_INTERNET_INVALID_OPERATION);
      return nullptr;
    }
  }
  auto* r = new Request();
  r->Inherit(*c);
  r->context = context;
  r->verb = verbText;
  r->object = object ? object : "";
  r->version = v;
  r->referrer = referrer ? referrer : "";
  r->flags = flags;
  if (acceptTypes) {
    r->hasAccept = true;
    // The array ends with a null pointer: "text/html" and "image/png" become "text/html,
    // image/png".
    for (const char** a = acceptTypes; *a; ++a) {
      if (!r->accept.empty()) r->accept += ", ";
      r->accept += *a;
    }
  }
  return Register(r);
}

// Blocks until the final response's headers are in. Any HTTP status counts as success, 404
// included; FALSE means that no usable response arrived.
BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headersLength, const void* optional,
                      DWORD optionalLength) {
  auto* r = static_cast<Request*>(Lookup(request, Kind::Request));
  if (!r) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  if (r->sent) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // Set before Setup, so a failed send cannot be repeated on the same handle.
  r->sent = true;
  // Fixed once and used by later reads too, so the time the caller spends between reads counts
  // against it.
  r->deadline = Clock::now() + std::chrono::milliseconds(g_totalMs.load());
  if (!Setup(r, headers, headersLength, optional, optionalLength)) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
  r->Queue(INTERNET_STATUS_RESOLVING_NAME, r->server);
  r->Flush();
  if (!Pump(r, [r] { return r->headersDone; })) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
  if (!r->headersDone) {
    if (r->result != CURLE_OK) return Fail(ErrorFor(r->result));
    // Ended without a header block the callback recognised.
    g_curl.easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &r->status);
    if (r->status == 0) return Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    r->headersDone = true;
  }
  return TRUE;
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* length, DWORD*) {
  auto* r = static_cast<Request*>(Lookup(request, Kind::Request));
  if (!r) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  if (!r->headersDone) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (length == nullptr) return Fail(ERROR_INTERNET_INVALID_OPERATION);
  std::string text;
  unsigned long long number = 0;
  bool numeric = true;
  // The low 16 bits choose the item; the number flag is tested separately below.
  switch (infoLevel & 0xFFFF) {
    case HTTP_QUERY_STATUS_CODE:
      number = static_cast<unsigned long long>(r->status);
      break;
    case HTTP_QUERY_CONTENT_LENGTH: {
      curl_off_t n = -1;
      // libcurl reports -1 when the length is unknown, as with a chunked response.
      if (g_curl.easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK || n < 0)
        return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
      number = static_cast<unsigned long long>(n);
      break;
    }
    case HTTP_QUERY_CONTENT_TYPE: {
      char* type = nullptr;
      if (g_curl.easy_getinfo(r->easy, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || type == nullptr)
        return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
      text = type;
      numeric = false;
      break;
    }
    default:
      return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
  }
  if (infoLevel & HTTP_QUERY_FLAG_NUMBER) {
    if (!numeric) return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    if (*length < sizeof(DWORD) || buffer == nullptr) {
      *length = sizeof(DWORD);
      return Fail(ERROR_INTERNET_INSUFFICIENT_BUFFER);
    }
    // A value too large for a DWORD is capped: a length of 5000000000 is reported as 0xFFFFFFFF.
    DWORD v = number > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(number);
    std::memcpy(buffer, &v, sizeof v);
    *length = sizeof v;
    return TRUE;
  }
  if (numeric) text = std::to_string(number);
  // When the buffer is too small, *length becomes the size needed with the terminator; on success
  // it excludes it. Status 200 asks for 4 bytes and reports 3.
  if (buffer == nullptr || *length < text.size() + 1) {
    *length = static_cast<DWORD>(text.size() + 1);
    return Fail(ERROR_INTERNET_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

// Hands out body bytes as they arrive, so a call may return fewer than toRead. TRUE with *read at
// 0 for a non-zero toRead marks the end of the body.
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
  auto* r = static_cast<Request*>(Lookup(request, Kind::Request));
  if (!r) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  if (read == nullptr || (buffer == nullptr && toRead > 0)) return Fail(ERROR_INTERNET_INVALID_OPERATION);
  *read = 0;
  if (!r->headersDone) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (toRead == 0) return TRUE;
  if (!Pump(r, [r] { return r->HasData(); })) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
  // Looked at before the result, so bytes that came in before a failure still reach the caller and
  // the error follows on a later call.
  if (r->HasData()) {
    // Example: from a chunk of 16384 bytes, toRead 10000 takes 10000 and the next call the other
    // 6384. Only then does Pump fetch more.
    size_t n = std::min<size_t>(toRead, r->chunk.size() - r->chunkPos);
    std::memcpy(buffer, r->chunk.data() + r->chunkPos, n);
    r->chunkPos += n;
    *read = static_cast<DWORD>(n);
    return TRUE;
  }
  if (r->result != CURLE_OK) return Fail(ErrorFor(r->result));
  return TRUE;
}

BOOL InternetCloseHandle(HINTERNET handle) {
  {
    // Erasing under the lock lets just one of two competing calls close the handle. The lock is
    // released before the callback runs, since a callback that uses this API would need the same
    // mutex.
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    if (handle == nullptr || g_handles.erase(handle) == 0) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  }
  HINTERNET h = handle;
  // The handle has left the set by now, so calls the callback makes with it fail, but the object
  // still exists until the delete.
  handle->Notify(INTERNET_STATUS_HANDLE_CLOSING, &h, sizeof h);
  delete handle;
  return TRUE;
}

// Zero leaves a limit as it is, so one can be changed without knowing the others.
void InternetSetTimeouts(DWORD connectMs, DWORD idleMs, DWORD totalMs) {
  if (connectMs != 0) g_connectMs = connectMs;
  if (idleMs != 0) g_idleMs = idleMs;
  if (totalMs != 0) g_totalMs = totalMs;
}

DWORD InternetGetLastError() { return t_lastError; }
