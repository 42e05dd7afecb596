/*
 * Runs one control for each web page on that page's apartment thread and records what the page
 * must be told. Work goes in as tasks through thread_.Call, which waits, so callers on other
 * threads see finished results. News comes out as numbered entries in items_ and as the newest
 * picture in view_; both are guarded by mu_, and cv_ wakes the streams blocked in WaitStream.
 * embedding_ is changed only by tasks and hooks on the apartment thread. Close destroys the
 * control there, joins the thread and only then adds the final "closed" item.
 */
#include "host/serve_page.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "host/serve_json.h"
#include "platform/base/temppath.h"
#include "platform/gdi/gdi.h"
#include "platform/win/window.h"

namespace {

// Stream items kept for a page that reconnects.
constexpr std::size_t KEPT_ITEMS = 512;

// Set by a page's first task and cleared by its last one, so it is null on threads that run no
// page.
thread_local PageSession* t_current = nullptr;

std::string Base64(const std::vector<unsigned char>& data)
{
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Room for the padded length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes make four characters of 6 bits: 4D 61 6E splits into 19, 22, 5, 46, which is
    // "TWFu". Testing `i + 2 < size` instead of subtracting from the size keeps empty data from
    // wrapping around.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += ALPHABET[v >> 18];
        out += ALPHABET[v >> 12 & 63];
        out += ALPHABET[v >> 6 & 63];
        out += ALPHABET[v & 63];
    }
    // One byte is left: 4D gives 19 and 16, so "TQ==". With two left, three characters and one "="
    // are written.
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

} // namespace

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is
    // repeated until the buffer is full. The result has two digits for each byte.
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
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

bool SameSecret(const std::string& a, const std::string& b)
{
    // Differences are gathered in `diff` without an early return. The size test is needed by
    // itself: for "ab" against "abc" the loop finds no difference.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

// The clock starts at creation, so a page that has not opened its stream yet gets the full grace
// period before Abandoned reports it.
PageSession::PageSession(std::string id, std::string token)
    : id_(std::move(id)), token_(std::move(token)), lastStream_(Clock::now())
{
}

std::shared_ptr<PageSession> PageSession::Create(std::string id, std::string token, const EmbeddingFactory& factory,
                                                 EmbedRequest request, std::string& error)
{
    std::shared_ptr<PageSession> page(new PageSession(std::move(id), std::move(token)));
    PageSession* self = page.get();
    // The handler holds a plain pointer, because a shared one stored inside the control would keep
    // the page alive for good. The destructor's Close destroys the control before the members go
    // away.
    request.onEvent = [self](const std::string& name, const std::vector<CVariant>& args) {
        nlohmann::json list = nlohmann::json::array();
        for (const CVariant& a : args)
            list.push_back(VariantToJson(a));
        self->Push({{"type", "event"}, {"name", name}, {"args", list}});
    };
    // Capturing the locals by reference works because Call returns only after the task has run.
    bool ran = self->thread_.Call([&] {
        // Set before the factory runs, so that code reached while the control is being created
        // already finds its page through Current.
        t_current = self;
        // Each page's recordings and downloads go to a directory of its own,
        // so that pages recording at once do not share recout.wav.
        char base[MAX_PATH];
        DWORD length = GetTempPathA(MAX_PATH, base);
        // A result of MAX_PATH or more is the size the buffer would have needed, not a path. If no
        // directory can be made, the thread's temp path is left as it was.
        if (length > 0 && length < static_cast<DWORD>(MAX_PATH)) {
            std::string dir = std::string(base, length) + "kelpix-page-" + self->id_;
            if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
                SetThreadTempPath(dir);
        }
        try {
            self->embedding_ = factory(request, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!self->embedding_) {
            if (error.empty())
                error = "the control could not be created";
            return;
        }
        ApartmentThread::Hooks hooks;
        hooks.idle = [self] { self->CaptureView(); };
        // A window of this page asked its thread to quit (DoExitApp naming
        // the page's own window): the page's control is gone.
        hooks.quit = [self] {
            // Only the control goes here; closed_ stays false and the thread runs on. Later calls
            // find embedding_ null and answer that the control is gone, until Close ends the page.
            self->embedding_.reset();
            self->Push({{"type", "closed"}, {"reason", "the control's window was closed"}});
        };
        self->thread_.SetHooks(std::move(hooks));
        self->CaptureView();
    });
    if (!ran || !self->embedding_) {
        page->Close("not created");
        return nullptr;
    }
    return page;
}

PageSession::~PageSession()
{
    Close("released");
}

PageSession* PageSession::Current()
{
    return t_current;
}

std::uint64_t PageSession::Push(nlohmann::json item)
{
    std::lock_guard lock(mu_);
    return PushLocked(std::move(item));
}

std::uint64_t PageSession::PushLocked(nlohmann::json item)
{
    // Numbers are given under mu_, so items_ stays in ascending order. Beyond KEPT_ITEMS the
    // oldest items drop out, and a stream that is further behind does not get them.
    std::uint64_t seq = nextSeq_++;
    item["seq"] = seq;
    items_.push_back(std::move(item));
    while (items_.size() > KEPT_ITEMS)
        items_.pop_front();
    cv_.notify_all();
    return seq;
}

void PageSession::Notice(const std::string& kind, const std::string& text, const std::string& caption)
{
    Push({{"type", "notice"}, {"kind", kind}, {"text", text}, {"caption", caption}});
}

// Runs as the idle hook, so often nothing has changed; equal pixels end it before the costly PNG
// encoding.
void PageSession::CaptureView()
{
    if (!embedding_)
        return;
    HWND hwnd = embedding_->Window();
    Surface pixels;
    if (!hwnd || !GetWindowPixels(hwnd, pixels))
        return;
    if (lastView_ && *lastView_ == pixels)
        return;
    std::vector<unsigned char> png = EncodeSurfacePng(pixels);
    if (png.empty())
        return;
    std::string url = "data:image/png;base64," + Base64(png);
    // Remembered only after the encoding succeeded, so a failed picture is tried again at the next
    // idle. mu_ is taken just for publishing the result. Older pictures are overwritten, so a slow
    // stream skips to the newest.
    lastView_ = std::move(pixels);
    std::lock_guard lock(mu_);
    view_.version++;
    view_.width = lastView_->Width();
    view_.height = lastView_->Height();
    view_.dataUrl = std::move(url);
    cv_.notify_all();
}

nlohmann::json PageSession::Invoke(Kind kind, const std::string& name, const nlohmann::json& args,
                                   std::uint64_t since)
{
    nlohmann::json reply;
    // Takes mu_ itself and runs after the task has finished, so events fired during the call are
    // in the reply.
    auto withEvents = [&]() -> nlohmann::json& {
        nlohmann::json events = nlohmann::json::array();
        std::lock_guard lock(mu_);
        for (const auto& item : items_) {
            if (item["seq"].get<std::uint64_t>() > since)
                events.push_back(item);
        }
        reply["events"] = std::move(events);
        return reply;
    };
    // An `hr` of 0 stands for an error found before any automation call, and then no "hresult" is
    // added.
    auto fail = [&](const std::string& message, HRESULT hr) {
        reply["ok"] = false;
        reply["error"] = {{"message", message}};
        if (hr)
            reply["error"]["hresult"] = HresultText(hr);
    };
    std::vector<CVariant> values;
    if (args.is_array()) {
        for (const auto& a : args) {
            CVariant v;
            std::string error;
            if (!JsonToVariant(a, v, error)) {
                fail(error, 0);
                return withEvents();
            }
            values.push_back(v);
        }
    } else if (!args.is_null()) {
        fail("\"args\" must be an array", 0);
        return withEvents();
    }
    if (kind == Kind::Get && !values.empty()) {
        fail("a property get takes no arguments", 0);
        return withEvents();
    }
    if (kind == Kind::Put && values.size() != 1) {
        fail("a property put takes one value", 0);
        return withEvents();
    }

    bool ran = thread_.Call([&] {
        if (!embedding_) {
            fail("the page's control is gone", 0);
            return;
        }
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
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                          static_cast<UINT>(reversed.size()), 0};
        WORD flags = DISPATCH_METHOD;
        if (kind == Kind::Get) {
            flags = DISPATCH_PROPERTYGET;
        } else if (kind == Kind::Put) {
            flags = DISPATCH_PROPERTYPUT;
            // Automation expects the new value of a property put as an argument named
            // DISPID_PROPERTYPUT.
            params.rgdispidNamedArgs = &named;
            params.cNamedArgs = 1;
        }
        CVariant result;
        EXCEPINFO excep{};
        UINT argErr = 0;
        hr = disp->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &excep, &argErr);
        // The caller owns the three strings of EXCEPINFO, so the description is copied before they
        // are freed.
        std::string description = BstrToUtf8(excep.bstrDescription);
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        if (FAILED(hr)) {
            std::string message = "the call of \"" + name + "\" failed";
            if (hr == DISP_E_EXCEPTION && !description.empty())
                message += ": " + description;
            fail(message, hr);
            // `argErr` counts in the reversed list, so it is turned back into the page's order:
            // with three arguments, 0 means the last one, 3 - 1 - 0 = 2.
            if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW)
                reply["error"]["argument"] = static_cast<int>(values.size()) - 1 - static_cast<int>(argErr);
            return;
        }
        reply["ok"] = true;
        reply["result"] = VariantToJson(result);
    });
    if (!ran)
        fail("the page's control is gone", 0);
    return withEvents();
}

bool PageSession::Resize(int width, int height)
{
    // Stays false when the thread still runs but the quit hook has already destroyed the control.
    bool done = false;
    bool ran = thread_.Call([&] {
        if (!embedding_)
            return;
        embedding_->Resize(width, height);
        done = true;
    });
    return ran && done;
}

PageSession::Batch PageSession::WaitStream(std::uint64_t afterSeq, std::uint64_t viewVersion,
                                           std::chrono::milliseconds timeout)
{
    Batch batch;
    std::unique_lock lock(mu_);
    auto ready = [&] {
        // The newest item has the number nextSeq_ - 1. With nextSeq_ at 5, a stream that has seen
        // 4 waits (5 > 5 is false), while one that has seen 3 returns at once.
        return closed_ || nextSeq_ > afterSeq + 1 || view_.version > viewVersion;
    };
    cv_.wait_for(lock, timeout, ready);
    for (const auto& item : items_) {
        if (item["seq"].get<std::uint64_t>() > afterSeq)
            batch.items.push_back(item);
    }
    if (view_.version > viewVersion)
        batch.view = view_;
    batch.closed = closed_;
    return batch;
}

void PageSession::StreamOpened()
{
    std::lock_guard lock(mu_);
    streams_++;
    lastStream_ = Clock::now();
}

void PageSession::StreamClosed()
{
    std::lock_guard lock(mu_);
    streams_--;
    // The grace period is measured from here once the last stream has closed.
    lastStream_ = Clock::now();
}

bool PageSession::Abandoned(Clock::time_point now, Clock::duration grace) const
{
    std::lock_guard lock(mu_);
    return streams_ == 0 && now - lastStream_ >= grace;
}

bool PageSession::IsClosed() const
{
    std::lock_guard lock(mu_);
    return closed_;
}

void PageSession::Close(const std::string& reason)
{
    // Held throughout, so a second caller returns only after the first has finished. It is taken
    // before mu_, which must stay free during Stop because the last tasks may still push items.
    std::lock_guard closing(closeMu_);
    if (thread_.OnThread())
        return; // never from the page's own thread
    thread_.Stop([this] {
        embedding_.reset();
        t_current = nullptr;
    });
    std::lock_guard lock(mu_);
    if (!closed_) {
        closed_ = true;
        PushLocked({{"type", "closed"}, {"reason", reason}});
    }
}
