// One page of the web container: its token, the control embedded for it on
// its own apartment thread, and the stream of what the page is told
// (events, notices, pictures of the control's window).
#pragma once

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
#include <utility>
#include <vector>

#include "host/serve_thread.h"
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
};

struct EmbedRequest {
    std::string pageUrl;                                     // the document's moniker
    std::vector<std::pair<std::string, std::string>> params; // the page's declared properties
    int width = 0;
    int height = 0;
    std::string windowTitle;                                 // of the top-level window
    // An event of the control, fired on the apartment thread.
    std::function<void(const std::string& name, const std::vector<CVariant>& args)> onEvent;
};

// Makes the embedding on the calling (apartment) thread; null with `error`
// set when the control cannot be created.
using EmbeddingFactory =
    std::function<std::unique_ptr<PageEmbedding>(const EmbedRequest& request, std::string& error)>;

// A picture of the control's window.
struct ViewImage {
    std::uint64_t version = 0;
    int width = 0;
    int height = 0;
    std::string dataUrl; // "data:image/png;base64,..."
};

class PageSession {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the apartment thread and creates the control there. Null, with
    // `error` set, when the control cannot be created.
    static std::shared_ptr<PageSession> Create(std::string id, std::string token, const EmbeddingFactory& factory,
                                               EmbedRequest request, std::string& error);
    ~PageSession();

    const std::string& Id() const { return id_; }
    const std::string& Token() const { return token_; }

    enum class Kind { Get, Put, Call };
    // One automation call by name (GetIDsOfNames, then Invoke) on the
    // apartment thread. The reply holds "ok", "result" or "error", and in
    // "events" the stream's items after `since` (the last one the page has
    // seen) up to the end of the call, in order: the page dispatches the
    // events a call fired before it takes the call's result.
    nlohmann::json Invoke(Kind kind, const std::string& name, const nlohmann::json& args, std::uint64_t since);
    // False when the page has been closed.
    bool Resize(int width, int height);

    // Stream items are JSON objects with "seq" (1, 2, ...) and "type"
    // ("event": name and args; "notice": a message box or dialog the control
    // showed; "closed": the control is gone).
    struct Batch {
        std::vector<nlohmann::json> items;
        std::optional<ViewImage> view;
        bool closed = false;
    };
    // Waits up to `timeout` for items after `afterSeq` or a picture newer
    // than `viewVersion`.
    Batch WaitStream(std::uint64_t afterSeq, std::uint64_t viewVersion, std::chrono::milliseconds timeout);
    // Streams open now; a page none has watched for a while is gone.
    void StreamOpened();
    void StreamClosed();
    // Whether no stream has been open since `limit` ago.
    bool Abandoned(Clock::time_point now, Clock::duration grace) const;

    // Destroys the control on its thread and ends the thread; waits for a
    // running call first. Idempotent.
    void Close(const std::string& reason);
    bool IsClosed() const;

    // The page whose control runs on the calling thread, or null.
    static PageSession* Current();
    // Adds a notice to the stream (any thread).
    void Notice(const std::string& kind, const std::string& text, const std::string& caption);

private:
    PageSession(std::string id, std::string token);
    std::uint64_t Push(nlohmann::json item); // returns its seq
    std::uint64_t PushLocked(nlohmann::json item);
    void CaptureView();                      // on the apartment thread

    const std::string id_;
    const std::string token_;
    ApartmentThread thread_;
    std::unique_ptr<PageEmbedding> embedding_; // apartment thread only

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> items_; // the latest items, seq ascending
    std::uint64_t nextSeq_ = 1;
    ViewImage view_;
    std::optional<Surface> lastView_; // the last picture sent; apartment thread only
    int streams_ = 0;
    Clock::time_point lastStream_;
    bool closed_ = false;
    std::mutex closeMu_;
};

// Random bytes from the kernel as lower-case hex; throws when none can be had.
std::string RandomHex(std::size_t bytes);
// Compares in time independent of where the texts differ.
bool SameSecret(const std::string& a, const std::string& b);
