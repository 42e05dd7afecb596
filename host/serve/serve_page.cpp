/*
 * Runs one web page's control and everything the page asks of it. Requests are posted as tasks:
 * calls and resizes go to the page's own thread, thread_, which creates, uses and releases the
 * control, and melody comparisons go to analysis_. Each answers through its done callback. Events,
 * notices and live levels become numbered items in items_, and the listening streams are woken to
 * fetch them with Poll. mu_ guards what several threads share, such as the items, streams, view
 * and paths. Start comes first, as calls made without a control fail, and Close ends the session
 * once.
 */
#include "host/serve/serve_page.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "host/serve/serve_json.h"
#include "host/serve/serve_live.h"
#include "host/serve/serve_request.h"
#include "melody/bands.h"
#include "melody/contour.h"
#include "melody/match.h"
#include "melody/speech.h"
#include "melody/track.h"
#include "platform/base/temppath.h"
#include "platform/gdi/gdi.h"
#include "platform/win/window.h"

namespace {

// Stream items kept for a page that reconnects.
constexpr std::size_t KEPT_ITEMS = 512;

// Set by Start's task on the page's thread and cleared there when the session closes. It lets the
// process-wide message box and dialog handlers find the page they belong to.
thread_local PageSession* t_current = nullptr;

// Member names reach the control through GetIDsOfNames, where case customarily does not matter, so
// the checks on names here must ignore it too. The casts keep tolower from getting a negative
// char, which is undefined.
bool EqualNoCase(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Three bytes become four characters of six bits each, and a shorter tail is padded with "=". The
// single byte 0xFF gives v = 0xFF0000, so indexes 63 and 48, and the text "/w==". Testing i + 2 <
// size rather than i < size - 2 keeps empty data from wrapping the unsigned size.
std::string Base64(const std::vector<unsigned char>& data) {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += ALPHABET[v & 63];
  }
  if (i + 1 == data.size()) {
    unsigned v = data[i] << 16;
    out += ALPHABET[v >> 18];
    out += ALPHABET[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = data[i] << 16 | data[i + 1] << 8;
    out += ALPHABET[v >> 18];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += '=';
  }
  return out;
}

}  // namespace

// Gives two hex digits for each byte, so 16 bytes make 32 characters. getrandom may return fewer
// bytes than asked or be interrupted, so the loop goes on until all are there; any other error
// throws rather than giving a weaker value.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes from the kernel");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// Looks at every character of a even after a difference, so the time taken does not tell how much
// of the text matched. A difference in length sets diff at the start, and since later steps only
// OR into it, it cannot be cleared again. Two empty strings are equal.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// lastStream_ starts at the present, so a page that has not opened its stream yet gets the full
// grace period before it counts as abandoned.
PageSession::PageSession(std::string id, std::string token)
    : id_(std::move(id)), token_(std::move(token)), lastStream_(Clock::now()) {}

std::shared_ptr<PageSession> PageSession::Make(std::string id, std::string token) {
  return std::shared_ptr<PageSession>(new PageSession(std::move(id), std::move(token)));
}

// The tasks and the live thread use this session's members, so all of them must have ended before
// the members go. StopLive comes after thread_ has stopped because a call running there may still
// start a live thread, and destroying a joinable std::thread ends the process.
PageSession::~PageSession() {
  Close("released");
  thread_.Stop();
  analysis_.Stop();
  StopLive();
}

// Creates the control on the page's thread and reports through done. The request's own onEvent is
// replaced by one that turns the control's events into stream items. error is shared between the
// task and the completion callback, as either may fill it.
void PageSession::Start(const EmbeddingFactory& factory, EmbedRequest request,
                        std::function<void(bool ok, const std::string& error)> done) {
  request.onEvent = [this](const std::string& name, const std::vector<CVariant>& args) {
    nlohmann::json list = nlohmann::json::array();
    for (const CVariant& a : args) list.push_back(VariantToJson(a));
    // Invoke compares this count before and after a call to see whether the call gave a result at
    // once instead of starting a recording.
    if (name == "ResultPitch") resultsFired_++;
    if (name == "EndRec") {
      // The live thread is joined before mu_ is taken: it needs mu_ to push, so joining it under
      // the lock could wait forever. Stopping it first also means no live item of this take comes
      // after its EndRec.
      StopLive();
      std::lock_guard lock(mu_);
      takeReady_ = true;
    }
    Push({{"type", "event"}, {"name", name}, {"args", list}});
  };
  auto error = std::make_shared<std::string>();
  auto task = [this, factory, request = std::move(request), error] {
    t_current = this;
    // Each page's recordings and downloads go to a directory of its own,
    // so that pages recording at once do not share recout.wav. The name
    // is fresh (random id): one that exists already is not used.
    char base[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, base);
    // GetTempPathA returns 0 on failure and the size it needs when the buffer is too small, so
    // both ends are tested.
    if (length == 0 || length >= static_cast<DWORD>(MAX_PATH)) {
      *error = "no temporary directory";
      return;
    }
    std::string dir = std::string(base, length) + "kelpix-page-" + id_;
    if (mkdir(dir.c_str(), 0700) != 0) {
      *error = "cannot make the page's temporary directory " + dir + ": " + std::strerror(errno);
      return;
    }
    {
      std::lock_guard lock(mu_);
      tempDir_ = dir;
    }
    // Must precede the factory call, so that a path the control asks for while it is being created
    // already lies in the page's directory.
    SetThreadTempPath(dir);
    try {
      embedding_ = factory(request, *error);
    } catch (const std::exception& e) {
      *error = e.what();
    }
    if (!embedding_) {
      if (error->empty()) *error = "the control could not be created";
      return;
    }
    ApartmentThread::Hooks hooks;
    hooks.idle = [this] { CaptureView(); };
    // A window of this page asked its thread to quit (DoExitApp naming
    // the page's own window): the page's control is gone.
    hooks.quit = [this] {
      // Tasks posted later find embedding_ null and answer that the control is gone. The session
      // itself stays open, so the page can still read the item that says why.
      embedding_.reset();
      {
        std::lock_guard lock(mu_);
        gone_ = true;
      }
      Push({{"type", "closed"}, {"reason", "the control's window was closed"}});
    };
    thread_.SetHooks(std::move(hooks));
    CaptureView();
  };
  // Counted before Post, since the completion callback may run on another thread and count down
  // before Post has returned. When Post refuses, the count is taken back here and done is called
  // directly.
  outstanding_++;
  bool posted = thread_.Post(std::move(task), [this, error, done](bool ran) {
    outstanding_--;
    bool ok = ran && embedding_ != nullptr;
    if (!ran && error->empty()) *error = "the page was closed";
    done(ok, *error);
  });
  if (!posted) {
    outstanding_--;
    done(false, "the page was closed");
  }
}

PageSession* PageSession::Current() { return t_current; }

std::uint64_t PageSession::Push(nlohmann::json item) {
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = PushLocked(std::move(item));
  }
  WakeAll();
  return seq;
}

// The caller holds mu_. Numbering and appending under the same lock keeps items_ in rising order
// of seq. Past KEPT_ITEMS the oldest items go, so a page that stays away too long misses them.
std::uint64_t PageSession::PushLocked(nlohmann::json item) {
  std::uint64_t seq = nextSeq_++;
  item["seq"] = seq;
  items_.push_back(std::move(item));
  while (items_.size() > KEPT_ITEMS) items_.pop_front();
  return seq;
}

void PageSession::WakeAll() {
  std::vector<std::shared_ptr<StreamListener>> streams;
  {
    std::lock_guard lock(mu_);
    // The list is copied and the lock released before Wake is called: a listener that polls in
    // response needs mu_ itself. The shared pointers keep each stream alive meanwhile.
    streams = streams_;
  }
  for (auto& s : streams) s->Wake();
}

void PageSession::WakeStreams() { WakeAll(); }

void PageSession::Notice(const std::string& kind, const std::string& text, const std::string& caption) {
  Push({{"type", "notice"}, {"kind", kind}, {"text", text}, {"caption", caption}});
}

// Runs on the page's thread, from Start and whenever that thread is idle, so lastView_ needs no
// lock. The raw pixels are compared first, because encoding a PNG on each idle turn would be far
// more costly. If encoding fails, lastView_ stays as it was and the next idle turn tries again.
void PageSession::CaptureView() {
  if (!embedding_) return;
  HWND hwnd = embedding_->Window();
  Surface pixels;
  if (!hwnd || !GetWindowPixels(hwnd, pixels)) return;
  if (lastView_ && *lastView_ == pixels) return;
  std::vector<unsigned char> png = EncodeSurfacePng(pixels);
  if (png.empty()) return;
  std::string url = "data:image/png;base64," + Base64(png);
  lastView_ = std::move(pixels);
  {
    std::lock_guard lock(mu_);
    view_.version++;
    view_.width = lastView_->Width();
    view_.height = lastView_->Height();
    view_.dataUrl = std::move(url);
  }
  WakeAll();
}

nlohmann::json PageSession::EventsAfter(std::uint64_t since) const {
  nlohmann::json events = nlohmann::json::array();
  std::lock_guard lock(mu_);
  for (const auto& item : items_) {
    if (item["seq"].get<std::uint64_t>() > since) events.push_back(item);
  }
  return events;
}

// Calls a method or gets or puts a property. Arguments are converted and counted on the caller's
// thread, so a bad request is answered without troubling the control; the rest runs on the page's
// thread. The reply also carries the events numbered after since, gathered last so that those the
// call itself raised are included.
void PageSession::Invoke(Kind kind, const std::string& name, const nlohmann::json& args, std::uint64_t since,
                         std::function<void(nlohmann::json reply)> done) {
  auto reply = std::make_shared<nlohmann::json>();
  auto fail = [reply](const std::string& message, HRESULT hr) {
    (*reply)["ok"] = false;
    (*reply)["error"] = {{"message", message}};
    if (hr) (*reply)["error"]["hresult"] = HresultText(hr);
  };
  auto finish = [this, reply, since, done](bool) {
    (*reply)["events"] = EventsAfter(since);
    done(std::move(*reply));
  };
  std::vector<CVariant> values;
  if (args.is_array()) {
    for (const auto& a : args) {
      CVariant v;
      std::string error;
      if (!JsonToVariant(a, v, error)) {
        fail(error, 0);
        return finish(true);
      }
      values.push_back(v);
    }
  } else if (!args.is_null()) {
    fail("\"args\" must be an array", 0);
    return finish(true);
  }
  if (kind == Kind::Get && !values.empty()) {
    fail("a property get takes no arguments", 0);
    return finish(true);
  }
  if (kind == Kind::Put && values.size() != 1) {
    fail("a property put takes one value", 0);
    return finish(true);
  }

  auto task = [this, kind, name, values = std::move(values), reply, fail]() mutable {
    if (!embedding_) {
      fail("the page's control is gone", 0);
      return;
    }
    // The control finds the windows of its own page only: a title that
    // names another page's window is passed on as one no window has.
    if (EqualNoCase(name, "DoExitApp") && !values.empty() && values[0].vt == VT_BSTR) {
      // If no window has the title, the name is passed on unchanged; only a window of another
      // thread makes it be replaced.
      HWND target = FindWindowA(nullptr, BstrToUtf8(values[0].bstrVal).c_str());
      if (target && GetWindowThreadId(target) != GetCurrentThreadId())
        values[0] = CVariant::String("no window of this page " + RandomHex(8));
    }
    // Recording and playing need their device: say so before the
    // control finds out on its own threads.
    const bool records = kind == Kind::Call && (EqualNoCase(name, "DoRecWav") || EqualNoCase(name, "DoRecWavWithComp"));
    const bool plays = kind == Kind::Call && EqualNoCase(name, "DoPlayWav");
    if (records || plays) {
      std::string why;
      if (!embedding_->SoundDevice(records, why)) {
        fail(std::string(records ? "no sound input: " : "no sound output: ") + why, 0);
        (*reply)["error"]["reason"] = "no-device";
        return;
      }
    }
    const int resultsBefore = resultsFired_;
    // Taken before the call, so that StartLive can tell the file of this take from one left by an
    // earlier take.
    const auto started = std::chrono::system_clock::now();
    IDispatch* disp = embedding_->Dispatch();
    std::u16string wide = Utf8ToUtf16(name);
    LPOLESTR names[1] = {wide.data()};
    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(hr)) {
      fail("the control has no member \"" + name + "\"", hr);
      return;
    }
    // DISPPARAMS holds the arguments last first.
    std::vector<VARIANTARG> reversed(values.rbegin(), values.rend());
    // A property put passes its value as a named argument with the id DISPID_PROPERTYPUT;
    // IDispatch expects this for puts, while calls and gets have no named arguments.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    WORD flags = DISPATCH_METHOD;
    if (kind == Kind::Get) {
      flags = DISPATCH_PROPERTYGET;
    } else if (kind == Kind::Put) {
      flags = DISPATCH_PROPERTYPUT;
      params.rgdispidNamedArgs = &named;
      params.cNamedArgs = 1;
    }
    CVariant result;
    EXCEPINFO excep{};
    UINT argErr = 0;
    hr = disp->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &excep, &argErr);
    // The caller of Invoke owns the strings in excep, so the description is copied before all
    // three are freed, whether or not the call failed.
    std::string description = BstrToUtf8(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (FAILED(hr)) {
      std::string message = "the call of \"" + name + "\" failed";
      if (hr == DISP_E_EXCEPTION && !description.empty()) message += ": " + description;
      fail(message, hr);
      // argErr counts in the reversed array, so it is turned back into the page's order: with
      // three arguments, argErr 0 is the last one, index 2.
      if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW)
        (*reply)["error"]["argument"] = static_cast<int>(values.size()) - 1 - static_cast<int>(argErr);
      return;
    }
    (*reply)["ok"] = true;
    (*reply)["result"] = VariantToJson(result);
    if (!values.empty() && values[0].vt == VT_BSTR) NoteCopy(name, BstrToUtf8(values[0].bstrVal));
    // A take started (no ResultPitch of a missing reference instead,
    // and not a call the control ignored while it records).
    if (records && resultsFired_ == resultsBefore && !live_.joinable()) {
      std::string dir;
      {
        // Until EndRec sets it again, TakePath gives nothing, so a half-written recording is not
        // compared. The path is copied out because StartLive must run without mu_.
        std::lock_guard lock(mu_);
        takeReady_ = false;
        dir = tempDir_;
      }
      if (!dir.empty()) StartLive(dir + "/recout.wav", started);
    }
  };
  auto after = [this, reply, fail, finish](bool ran) {
    outstanding_--;
    if (!ran) fail("the page's control is gone", 0);
    finish(ran);
  };
  outstanding_++;
  // A refused post goes through the same callback, so the count is restored and done is called in
  // either case.
  if (!thread_.Post(std::move(task), after)) after(false);
}

nlohmann::json PageSession::Refusal(const std::string& message, std::uint64_t since) const {
  return {{"ok", false}, {"error", {{"message", message}}}, {"events", EventsAfter(since)}};
}

void PageSession::Resize(int width, int height, std::function<void(bool)> done) {
  auto resized = std::make_shared<bool>(false);
  auto task = [this, width, height, resized] {
    if (!embedding_) return;
    embedding_->Resize(width, height);
    *resized = true;
  };
  auto after = [this, resized, done](bool ran) {
    outstanding_--;
    done(ran && *resized);
  };
  outstanding_++;
  if (!thread_.Post(std::move(task), after)) after(false);
}

// Gives what is newer than the caller's two positions. Only the latest view is kept, so a slow
// stream skips pictures in between. Close sets closed_ and pushes its item under the same lock, so
// a batch marked closed does not miss the reason.
PageSession::Batch PageSession::Poll(std::uint64_t afterSeq, std::uint64_t viewVersion) const {
  Batch batch;
  std::lock_guard lock(mu_);
  for (const auto& item : items_) {
    if (item["seq"].get<std::uint64_t>() > afterSeq) batch.items.push_back(item);
  }
  if (view_.version > viewVersion) batch.view = view_;
  batch.closed = closed_;
  return batch;
}

void PageSession::StreamOpened(const std::shared_ptr<StreamListener>& stream, std::size_t most) {
  std::vector<std::shared_ptr<StreamListener>> evicted;
  {
    std::lock_guard lock(mu_);
    streams_.push_back(stream);
    lastStream_ = Clock::now();
    // The new stream is at the back and the oldest is dropped first; with most at 2, a third
    // stream evicts the first. The limit is at least 1, so a new stream never evicts itself.
    while (streams_.size() > std::max<std::size_t>(most, 1)) {
      evicted.push_back(streams_.front());
      streams_.erase(streams_.begin());
    }
  }
  // Evict is called without mu_, so that a stream which answers by calling StreamClosed does not
  // lock it twice.
  for (auto& s : evicted) s->Evict();
}

void PageSession::StreamClosed(const StreamListener* stream) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.get() == stream; });
  if (it != streams_.end()) streams_.erase(it);
  lastStream_ = Clock::now();
}

// Unwatched is zero while a stream is open, so grace must be above zero or a watched page would
// count as abandoned too.
bool PageSession::Abandoned(Clock::time_point now, Clock::duration grace) const { return Unwatched(now) >= grace; }

PageSession::Clock::duration PageSession::Unwatched(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!streams_.empty()) return Clock::duration::zero();
  return now - lastStream_;
}

bool PageSession::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool PageSession::ControlGone() const {
  std::lock_guard lock(mu_);
  return closed_ || gone_;
}

// Swapping the path out under the lock makes other threads see none from then on, and a second
// call finds nothing to do. The slower removal runs without the lock, and its errors are ignored.
void PageSession::RemoveTempDir() {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    dir.swap(tempDir_);
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// The first call wins; a later one returns false and its closed callback is not called. The work
// is handed to the page's thread in a set order: the live thread ends, the control is released,
// and only then is the directory both used removed. closed comes last, when all of that is done.
bool PageSession::Close(const std::string& reason, std::function<void()> closed) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    PushLocked({{"type", "closed"}, {"reason", reason}});
  }
  WakeAll();
  analysis_.RequestStop();
  thread_.RequestStop([this, closed = std::move(closed)] {
    StopLive();
    embedding_.reset();
    t_current = nullptr;
    SetThreadTempPath("");
    RemoveTempDir();
    if (closed) closed();
  });
  return true;
}

// Starts a thread that looks at the recording every LIVE_PERIOD and pushes an item when something
// has arrived. Call it without mu_ held, as it first joins any earlier live thread.
void PageSession::StartLive(const std::string& path, std::chrono::system_clock::time_point started) {
  StopLive();
  live_ = std::thread([this, path, started] {
    LiveTake take(path);
    bool fresh = false;  // the file is this take's, not an earlier one
    for (;;) {
      {
        std::unique_lock lock(liveMu_);
        if (liveCv_.wait_for(lock, LIVE_PERIOD, [this] { return liveStop_; })) return;
      }
      if (!fresh) {
        // File times can lag a little behind the system clock, so 20 ms are allowed: for a take
        // started at 10.000 s, a file changed at 9.985 s counts as its own and one from 9.970 s
        // does not. Once accepted, the file is not tested again.
        struct stat st;
        fresh = stat(path.c_str(), &st) == 0 &&
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))) >=
                    started - std::chrono::milliseconds(20);
        if (!fresh) continue;
      }
      LiveTake::Update u;
      if (!take.Pass(u)) continue;
      nlohmann::json pitch = nlohmann::json::array();
      for (const auto& p : u.pitch) pitch.push_back({p[0], p[1]});
      Push({{"type", "live"},
            {"seconds", std::round(u.seconds * 100) / 100},
            {"level", std::round(u.peakDb * 10) / 10},
            {"pitch", pitch}});
    }
  });
}

// Does nothing when no thread runs, so it may be called at every end. The flag is set under
// liveMu_ so that the wait cannot miss it, and cleared after the join for the next take. The
// caller must not hold mu_, which the live thread may need to finish.
void PageSession::StopLive() {
  if (!live_.joinable()) return;
  {
    std::lock_guard lock(liveMu_);
    liveStop_ = true;
  }
  liveCv_.notify_all();
  live_.join();
  std::lock_guard lock(liveMu_);
  liveStop_ = false;
}

// Remembers which local file holds the download of a web reference, so that Melody can read it.
// The file depends on the member called, and a reference that is not on the web needs no entry.
void PageSession::NoteCopy(const std::string& member, const std::string& name) {
  const char* copy = EqualNoCase(member, "LoadWavFile")                                                ? "webout.wav"
                     : EqualNoCase(member, "DoRecWavWithComp") || EqualNoCase(member, "DoCompareWave") ? "webout2.wav"
                                                                                                       : nullptr;
  if (!copy || !IsWebReference(name)) return;
  std::lock_guard lock(mu_);
  if (tempDir_.empty()) return;
  const std::string local = tempDir_ + "/" + copy;
  // A download overwrites the file of the one before. After LoadWavFile of one address and then
  // another, webout.wav holds the second, so the first address's entry goes and LocalCopy finds
  // nothing for it.
  copies_.erase(std::remove_if(copies_.begin(), copies_.end(),
                               [&](const auto& c) { return c.first == name || c.second == local; }),
                copies_.end());
  struct stat st;
  if (stat(local.c_str(), &st) == 0) copies_.emplace_back(name, local);
}

// A local name comes back as it is. An empty result means a web reference without a current copy,
// which Melody reports as "not-loaded".
std::string PageSession::LocalCopy(const std::string& name) const {
  if (!IsWebReference(name)) return name;
  std::lock_guard lock(mu_);
  for (const auto& [web, local] : copies_)
    if (web == name) return local;
  return {};
}

std::string PageSession::TakePath() const {
  std::lock_guard lock(mu_);
  return takeReady_ && !tempDir_.empty() ? tempDir_ + "/recout.wav" : std::string();
}

namespace {

nlohmann::json Points(const std::vector<std::array<double, 2>>& points) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : points) out.push_back({std::round(p[0] * 1000) / 1000, std::round(p[1] * 100) / 100});
  return out;
}

// A reference's melody, or why there is none.
bool ReadMelody(const std::string& path, melody::Contour& contour, double& seconds, std::string& reason,
                std::string& message) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    reason = "not-found";
    message = path + " was not found";
    return false;
  }
  melody::Speech speech;
  std::string error;
  // Tested before opening, since a directory cannot be read as sound and opening a pipe could
  // block.
  if (!S_ISREG(st.st_mode)) {
    reason = "not-wav";
    message = path + " is not a file";
    return false;
  }
  // The reason depends on how the error text begins, so a change to that wording in ReadSpeech
  // must be made here as well.
  if (!melody::ReadSpeech(path, speech, error)) {
    // A file libsndfile cannot open is no sound file; one it opens may
    // still be out of the match's range (its rate, its length).
    const bool sound = error.rfind("cannot read it as a sound file", 0) != 0;
    reason = sound ? "unsupported" : "not-wav";
    message = sound ? path + " cannot be compared: " + error : path + " is not a WAV file (" + error + ")";
    return false;
  }
  seconds = speech.seconds;
  contour = melody::MakeContour(melody::TrackF0(speech.samples), speech.samples);
  return true;
}

}  // namespace

// Describes a reference's melody and, with attempt, compares the last take with it. The work runs
// on analysis_, so a long analysis does not hold up the control. Both paths are looked up before
// posting, and the task uses only these copies and the reply, not the session.
void PageSession::Melody(const std::string& reference, bool attempt, std::function<void(nlohmann::json reply)> done) {
  auto reply = std::make_shared<nlohmann::json>();
  auto fail = [reply](const std::string& reason, const std::string& message) {
    *reply = {{"ok", false}, {"error", {{"message", message}, {"reason", reason}}}};
  };
  const std::string local = LocalCopy(reference);
  const std::string take = TakePath();
  auto task = [reply, fail, reference, local, take, attempt] {
    if (local.empty()) {
      fail("not-loaded", reference + " has not been downloaded for this page: load it first");
      return;
    }
    if (attempt && take.empty()) {
      fail("record-first", "record first: there is no take of yours to compare yet");
      return;
    }
    melody::Contour ref;
    double seconds = 0;
    std::string reason, message;
    if (!ReadMelody(local, ref, seconds, reason, message)) {
      fail(reason, local == reference ? message : reference + ": the downloaded copy " + message);
      return;
    }
    // Frames without a finite pitch are left out, since JSON has no number for them; the page sees
    // them as gaps in time.
    nlohmann::json contour = nlohmann::json::array();
    for (std::size_t k = 0; k < ref.seconds.size(); ++k)
      if (std::isfinite(ref.semitones[k]))
        contour.push_back({std::round(ref.seconds[k] * 1000) / 1000, std::round(ref.semitones[k] * 100) / 100});
    *reply = {{"ok", true},
              {"reference", {{"seconds", seconds}, {"median_hz", ref.median_hz}, {"contour", contour}}},
              {"match", nullptr}};
    if (!attempt) return;
    melody::Contour mine;
    double mineSeconds = 0;
    if (!ReadMelody(take, mine, mineSeconds, reason, message)) {
      // fail replaces the whole reply, so the reference's contour filled in above is not sent with
      // an error about the take.
      fail(reason, "your take: " + message);
      return;
    }
    melody::MelodyResult m;
    if (!melody::Compare(ref, mine, m)) {
      fail("no-material",
           "too little voiced speech to compare the melodies: speak the whole sentence, closer "
           "to the microphone");
      return;
    }
    // The match is rounded to one decimal for display, but "right" is decided on the unrounded
    // value, so a match shown at the limit may still lie just below it.
    nlohmann::json feedback = nlohmann::json::array();
    for (const melody::Stretch& s : m.feedback)
      feedback.push_back({{"start", s.start}, {"end", s.end}, {"text", s.text}});
    (*reply)["match"] = {{"match", std::round(m.match * 10) / 10},
                         {"meaning", m.meaning},
                         {"right", m.match >= melody::kRightMelody},
                         {"caution", m.short_material ? nlohmann::json(melody::kShortCaution) : nlohmann::json()},
                         {"feedback", feedback},
                         {"reference", Points(m.reference)},
                         {"attempt", Points(m.attempt)}};
  };
  // When the task did not run, the reply is still empty and is replaced by an error with the
  // reason "closed".
  auto after = [this, reply, done, attempt, take](bool ran) {
    outstanding_--;
    if (!ran)
      *reply = {{"ok", false}, {"error", {{"message", "the page is closed"}, {"reason", "closed"}}}};
    else if (attempt && !take.empty())
      (*reply)["take"] = take;  // to hear it again, whatever the match
    done(std::move(*reply));
  };
  outstanding_++;
  if (!analysis_.Post(std::move(task), after)) after(false);
}
