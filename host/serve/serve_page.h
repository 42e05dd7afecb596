// One page of the web container: its token, the control embedded for it on
// its own apartment thread, and the stream of what the page is told
// (events, notices, pictures of the control's window).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/serve/serve_thread.h"
#include "platform/com/dispatch.h"
#include "platform/gdi/gdi.h"

// An embedded control as the web container drives it. Created, used and
// destroyed on the page's apartment thread.
class PageEmbedding {
 public:
  virtual ~PageEmbedding() = default;
  // The control's automation interface (owned by the embedding).
  virtual IDispatch* Dispatch() = 0;
  // The window whose pixels the page shows (the control's window fills it).
  virtual HWND Window() = 0;
  // Makes the control's window width x height.
  virtual void Resize(int width, int height) = 0;
  // Whether the sound input (`input`) or output can be opened now; false
  // with `error` saying which device failed and how to choose another.
  virtual bool SoundDevice(bool input, std::string& error) {
    (void)input;
    (void)error;
    return true;
  }
};

struct EmbedRequest {
  std::string pageUrl;                                      // the document's moniker
  std::vector<std::pair<std::string, std::string>> params;  // the page's declared properties
  int width = 0;
  int height = 0;
  std::string windowTitle;  // of the top-level window
  // An event of the control, fired on the apartment thread.
  std::function<void(const std::string& name, const std::vector<CVariant>& args)> onEvent;
};

// Makes the embedding on the calling (apartment) thread; null with `error`
// set when the control cannot be created.
using EmbeddingFactory = std::function<std::unique_ptr<PageEmbedding>(const EmbedRequest& request, std::string& error)>;

// A picture of the control's window.
struct ViewImage {
  std::uint64_t version = 0;
  int width = 0;
  int height = 0;
  std::string dataUrl;  // "data:image/png;base64,..."
};

// Someone watching a page's stream: told when there is something new.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // New items, a new picture, or the page closed (any thread; never
  // with the page's locks held).
  virtual void Wake() = 0;
  // The page has too many streams and this, the oldest, is to end.
  virtual void Evict() = 0;
};

// A page. Every operation returns at once: the control's work runs on the
// page's apartment thread, and its outcome is reported from there, so that
// a control that blocks holds up only its own page.
class PageSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the page's apartment thread (no control yet).
  static std::shared_ptr<PageSession> Make(std::string id, std::string token);
  // Joins the apartment thread: release a page only once it has Ended.
  ~PageSession();

  const std::string& Id() const { return id_; }
  const std::string& Token() const { return token_; }

  // Creates the control on the apartment thread, in a temporary
  // directory of its own; `done` runs there with the outcome (false with
  // `error` set when the control or its directory cannot be made).
  void Start(const EmbeddingFactory& factory, EmbedRequest request,
             std::function<void(bool ok, const std::string& error)> done);

  enum class Kind { Get, Put, Call };
  // One automation call by name (GetIDsOfNames, then Invoke) on the
  // apartment thread; `done` gets the reply, which holds "ok", "result"
  // or "error", and in "events" the stream's items after `since` (the last
  // one the page has seen) up to the end of the call, in order: the page
  // dispatches the events a call fired before it takes the call's result.
  void Invoke(Kind kind, const std::string& name, const nlohmann::json& args, std::uint64_t since,
              std::function<void(nlohmann::json reply)> done);
  // The melody of `reference` (a local path, or a web name the control
  // has downloaded for this page), and with `attempt` its match with the
  // page's last take, worked out on the page's analysis thread; `done`
  // gets {ok, reference: {seconds, median_hz, contour}, match} or
  // {ok: false, error: {message, reason}} (reason: "not-found",
  // "not-wav", "unsupported" (its rate or length), "not-loaded",
  // "record-first", "no-material").
  void Melody(const std::string& reference, bool attempt, std::function<void(nlohmann::json reply)> done);
  // The page's last take, once one has been recorded (empty before).
  std::string TakePath() const;
  // Calls, resizes and the creation handed to the apartment and not yet
  // done.
  int Outstanding() const { return outstanding_.load(); }
  // The reply to a call refused before it reached the control.
  nlohmann::json Refusal(const std::string& message, std::uint64_t since) const;
  // `done` gets false when the page has been closed.
  void Resize(int width, int height, std::function<void(bool)> done);

  // Stream items are JSON objects with "seq" (1, 2, ...) and "type"
  // ("event": name and args; "notice": a message box or dialog the control
  // showed; "live": while a take is recorded, every LIVE_PERIOD, its
  // "seconds" so far, the "level" (peak dB) and the "pitch" of the new
  // voiced frames as [seconds, Hz]; "closed": the control is gone).
  struct Batch {
    std::vector<nlohmann::json> items;
    std::optional<ViewImage> view;
    bool closed = false;
  };
  // The items after `afterSeq` and the picture when newer than
  // `viewVersion`, as they are now.
  Batch Poll(std::uint64_t afterSeq, std::uint64_t viewVersion) const;
  // Streams open now. Opening one beyond `most` evicts the oldest; a page
  // none has watched for a while is gone.
  void StreamOpened(const std::shared_ptr<StreamListener>& stream, std::size_t most);
  void StreamClosed(const StreamListener* stream);
  // Whether no stream has been open since `grace` ago.
  bool Abandoned(Clock::time_point now, Clock::duration grace) const;
  // How long no stream has been open (zero while one is).
  Clock::duration Unwatched(Clock::time_point now) const;
  // Wakes every stream (for their keep-alives).
  void WakeStreams();

  // Destroys the control on its thread and removes the page's temporary
  // directory, then ends the thread. Does not wait (see Ended); `closed`
  // runs on the thread once the control is gone. False (and `closed` not
  // run) when the page was closed already.
  bool Close(const std::string& reason, std::function<void()> closed = {});
  bool IsClosed() const;
  // The control is gone (closed, or its window quit).
  bool ControlGone() const;
  // The apartment thread has ended (after Close).
  bool Ended() const { return thread_.Ended(); }
  // Removes the temporary directory now, whatever the thread does (for a
  // page that does not end at shutdown).
  void RemoveTempDir();

  // The page whose control runs on the calling thread, or null.
  static PageSession* Current();
  // Adds a notice to the stream (any thread).
  void Notice(const std::string& kind, const std::string& text, const std::string& caption);

  static constexpr std::chrono::milliseconds LIVE_PERIOD{150};

 private:
  PageSession(std::string id, std::string token);
  // The live pass over a take being recorded (apartment thread only).
  void StartLive(const std::string& path, std::chrono::system_clock::time_point started);
  void StopLive();
  // The control's local copy of a web name, or the name itself.
  std::string LocalCopy(const std::string& name) const;
  void NoteCopy(const std::string& member, const std::string& name);
  std::uint64_t Push(nlohmann::json item);  // returns its seq
  std::uint64_t PushLocked(nlohmann::json item);
  void WakeAll();
  void CaptureView();  // on the apartment thread
  nlohmann::json EventsAfter(std::uint64_t since) const;

  const std::string id_;
  const std::string token_;
  ApartmentThread thread_;
  std::unique_ptr<PageEmbedding> embedding_;  // apartment thread only

  mutable std::mutex mu_;
  std::deque<nlohmann::json> items_;  // the latest items, seq ascending
  std::uint64_t nextSeq_ = 1;
  ViewImage view_;
  std::optional<Surface> lastView_;                       // the last picture sent; apartment thread only
  std::vector<std::shared_ptr<StreamListener>> streams_;  // oldest first
  Clock::time_point lastStream_;
  bool closed_ = false;
  bool gone_ = false;
  std::string tempDir_;  // empty once removed
  std::atomic<int> outstanding_{0};
  // Web names and the control's downloaded copies (webout.wav, webout2.wav).
  std::vector<std::pair<std::string, std::string>> copies_;  // guarded by mu_
  bool takeReady_ = false;                                   // guarded by mu_
  int resultsFired_ = 0;                                     // apartment thread only

  std::mutex liveMu_;
  std::condition_variable liveCv_;
  bool liveStop_ = false;     // guarded by liveMu_
  std::thread live_;          // apartment thread only (and the destructor)
  ApartmentThread analysis_;  // melody analyses, beside the control's thread
};
// Random bytes from the kernel as lower-case hex; throws when none can be had.
std::string RandomHex(std::size_t bytes);
// Compares in time independent of where the texts differ.
bool SameSecret(const std::string& a, const std::string& b);
