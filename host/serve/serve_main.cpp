// kelpix serve: the web container. Each page served gets its own control,
// made through the container of host/container/container.h on the page's own
// apartment thread.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/commands.h"
#include "host/container/console.h"
#include "host/container/container.h"
#include "host/score_bands.h"
#include "host/serve/serve_lesson.h"
#include "host/serve/serve_server.h"
#include "melody/bands.h"
#include "view/record_limit.h"
#include "platform/win/dialog.h"
#include "platform/win/msgbox.h"

namespace {

constexpr int DEFAULT_PORT = 8470;

// Adapts a ControlContainer to the interface PageSession works with. It owns the container, so
// when the session resets its embedding the container is destroyed with it.
class ContainerEmbedding final : public PageEmbedding {
 public:
  explicit ContainerEmbedding(std::unique_ptr<ControlContainer> container) : container_(std::move(container)) {}
  IDispatch* Dispatch() override { return container_->Dispatch(); }
  HWND Window() override { return container_->Window(); }
  void Resize(int width, int height) override { container_->Resize(width, height); }
  bool SoundDevice(bool input, std::string& error) override {
    return input ? ProbeSoundInput(error) : ProbeSoundOutput(SystemWaveFormat(), error);
  }

 private:
  std::unique_ptr<ControlContainer> container_;
};

// The factory handed to WebServer. PageSession::Start calls such a factory on the page's own
// thread, after setting that thread's temporary directory. A null result leaves the reason in
// error, and Start passes it on to its caller.
std::unique_ptr<PageEmbedding> MakeEmbedding(const EmbedRequest& request, std::string& error) {
  ContainerOptions options;
  options.pageUrl = request.pageUrl;
  options.properties = request.params;
  options.width = request.width;
  options.height = request.height;
  options.windowTitle = request.windowTitle;
  options.onEvent = request.onEvent;
  std::unique_ptr<ControlContainer> container = ControlContainer::Create(options, error);
  if (!container) return nullptr;
  return std::make_unique<ContainerEmbedding>(std::move(container));
}

// Message boxes and dialogs of a page's control go to that page's stream
// (and to standard error); they are answered as a user clicking the first
// button would.
void InstallPageHandlers() {
  SetMessageBoxHandler([](const MessageBoxRequest& r) {
    std::fprintf(stderr, "kelpix: %s%s%s\n", r.caption.c_str(), r.caption.empty() ? "" : ": ", r.text.c_str());
    // Current() is kept per thread, so a box raised on a page's own thread reaches that page; on a
    // thread without a session the text goes to standard error only.
    if (PageSession* page = PageSession::Current()) page->Notice("message", r.text, r.caption);
    // The low four bits of the type hold the button set and the icon flags lie above them, so
    // 0x24, a yes/no box with a question icon, still matches MB_YESNO.
    return (r.type & 0xF) == MB_YESNO ? IDYES : IDOK;
  });
  SetDialogHandler([](const DialogRequest& r) -> INT_PTR {
    // The texts of the dialog's controls are joined with newlines into one notice, leaving out
    // empty ones and those of icons.
    std::string text;
    for (const DialogControl& c : r.tmpl.controls) {
      if (!c.text.empty() && c.className != "ICON") text += (text.empty() ? "" : "\n") + c.text;
    }
    std::fprintf(stderr, "kelpix: dialog \"%s\"\n", r.tmpl.caption.c_str());
    if (PageSession* page = PageSession::Current()) page->Notice("dialog", text, r.tmpl.caption);
    return IDOK;
  });
}

// What the page shows beside the control: the meaning of the score and of
// the melody match, the recording lengths the control holds, the lessons.
nlohmann::json PageInfo(const std::vector<Lesson>& lessons) {
  // Built once, after the options are parsed, and kept in options.info. The numbers come from the
  // constants the program itself uses: kRightMelody here is also what PageSession::Melody compares
  // a match with, so the page's explanation and the replies cannot drift apart.
  nlohmann::json bands = nlohmann::json::array();
  for (const score_bands::Band& b : score_bands::kBands) bands.push_back({{"lowest", b.lowest}, {"words", b.words}});
  nlohmann::json melodyBands = nlohmann::json::array();
  for (const melody::MeaningBand& b : melody::kMeaningBands)
    melodyBands.push_back({{"lowest", b.lowest}, {"words", b.words}});
  nlohmann::json list = nlohmann::json::array();
  for (const Lesson& l : lessons) list.push_back(LessonJson(l));
  return {{"score",
           {{"scale", score_bands::kScale},
            {"unavailable", score_bands::kUnavailable},
            {"nothing", score_bands::kNothing},
            {"bands", bands}}},
          {"melody", {{"bands", melodyBands}, {"right", melody::kRightMelody}}},
          {"recording", {{"minSeconds", MIN_RECORD_SECONDS}, {"maxSeconds", MAX_RECORD_SECONDS}}},
          {"lessons", list}};
}

void PrintServeUsage(FILE* to) {
  std::fprintf(to,
               "Usage: kelpix serve [--port N] [--folder DIR]... [--lesson PATH]... [--any-path]\n"
               "                    [--module PATH] [--release-after SECONDS]\n"
               "Serves the practice page on http://127.0.0.1:N/ (default %d; 0: any free port)\n"
               "and prints its address with a secret token; only a page opened with the token\n"
               "gets a control. Each page gets its own control; the page's script drives it\n"
               "with kelpix.js. Only this computer can connect, and only pages of this server\n"
               "can call.\n"
               "\n"
               "  --port N                 port on 127.0.0.1\n"
               "  --folder DIR             a folder whose files pages may name by local path\n"
               "                           (repeatable; default: the current directory)\n"
               "  --lesson PATH            sentences to practise: the WAV files of a folder PATH\n"
               "                           (with the transcript of a .txt of the same name; the\n"
               "                           folder is served), or a list file of URLs, one a\n"
               "                           line, each optionally followed by a tab and the\n"
               "                           transcript (repeatable; the page shows the first, or\n"
               "                           the one its address names: /?lesson=NAME)\n"
               "  --any-path               pages may name any local file\n"
               "  --module PATH            the control's module (registered when needed)\n"
               "  --release-after SECONDS  release a page's control once the page has been\n"
               "                           gone this long (default 30)\n",
               DEFAULT_PORT);
}

// Accepts a whole decimal number from min to max and leaves out alone on failure. The empty text
// needs its own test, because strtol stops at its terminating zero just as it does after a good
// number; "80x" is refused since end stays on the x. A number too large for long comes back as the
// largest long, which the range check refuses for the limits used here.
bool ParseInt(const std::string& text, long min, long max, long& out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

// Runs in a fixed order: parse the options, register the module, install the handlers, block the
// signals, bind, and only then start threads. The steps before the waiter thread can return early
// without a thread to join. Wrong arguments end with EXIT_USAGE, a control that cannot be
// registered with EXIT_CONTROL, and a failure to bind or serve with EXIT_INPUT.
int RunServe(int argc, char** argv) {
  ServeOptions options;
  options.port = DEFAULT_PORT;
  std::string module;
  std::vector<std::string> folders;
  std::vector<Lesson> lessons;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    bool missing = false;
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintServeUsage(stdout);
      return EXIT_OK;
    }
    long n = 0;
    if (TakeOption(argc, argv, i, "--port", value, missing)) {
      if (missing || !ParseInt(value, 0, 65535, n)) {
        CliError("--port needs a port number from 0 to 65535");
        return EXIT_USAGE;
      }
      options.port = static_cast<int>(n);
    } else if (TakeOption(argc, argv, i, "--module", value, missing)) {
      if (missing || value.empty()) {
        CliError("--module needs the module's path");
        return EXIT_USAGE;
      }
      module = value;
    } else if (TakeOption(argc, argv, i, "--folder", value, missing)) {
      // An empty result counts as a folder that does not exist. The message names the value only
      // when one was given.
      std::string folder = missing ? std::string() : CanonicalFolder(value);
      if (folder.empty()) {
        CliError("--folder needs an existing folder%s%s", missing ? "" : ", not ", missing ? "" : value.c_str());
        return EXIT_USAGE;
      }
      folders.push_back(folder);
    } else if (TakeOption(argc, argv, i, "--lesson", value, missing)) {
      Lesson lesson;
      std::string error;
      if (missing || value.empty()) {
        CliError("--lesson needs a folder of WAV files or a list file of URLs");
        return EXIT_USAGE;
      }
      if (!LoadLesson(value, lesson, error)) {
        CliError("--lesson: %s", error.c_str());
        return EXIT_USAGE;
      }
      // A lesson without sentences is worth a warning but does not keep the server from starting.
      if (lesson.sentences.empty()) std::fprintf(stderr, "kelpix: the lesson %s has no sentences\n", value.c_str());
      lessons.push_back(std::move(lesson));
    } else if (arg == "--any-path") {
      options.references.anyPath = true;
    } else if (TakeOption(argc, argv, i, "--release-after", value, missing)) {
      if (missing || !ParseInt(value, 1, 86400, n)) {
        CliError("--release-after needs a number of seconds from 1 to 86400");
        return EXIT_USAGE;
      }
      options.releaseAfter = std::chrono::seconds(n);
    } else {
      CliError("unknown argument '%s'", argv[i]);
      PrintServeUsage(stderr);
      return EXIT_USAGE;
    }
  }

  // This test comes before the lessons' folders are added, so --lesson without --folder still
  // serves the current directory too.
  if (folders.empty()) {
    std::string here = CanonicalFolder(".");
    if (!here.empty()) folders.push_back(here);
  }
  // A lesson's folder is served as well.
  for (const Lesson& l : lessons)
    if (!l.folder.empty()) folders.push_back(l.folder);
  options.references.roots = folders;
  options.info = PageInfo(lessons);

  std::string error;
  if (!EnsureRegistered(module, error)) {
    CliError("%s", error.c_str());
    return EXIT_CONTROL;
  }
  // The handlers must be in place before the server can create a control, since a control may
  // raise a message box as soon as it exists.
  InstallPageHandlers();

  // Signals end the server through one thread that waits for them; the
  // others never see them. A peer that goes away is no signal either.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGUSR2);  // the server ended by itself
  // A new thread inherits the mask of the thread that creates it, so the signals are blocked
  // before the waiter starts and the server runs. sigwait also needs them blocked; otherwise
  // SIGINT would simply end the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  WebServer server(MakeEmbedding, options);
  if (!server.Bind(error)) {
    CliError("%s", error.c_str());
    return EXIT_INPUT;
  }
  // The waiter holds references to stopSignals and server, so it has to be joined before either
  // goes out of scope.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // SIGUSR2 comes from the end of RunServe itself, which has already called Stop by then.
    if (sig != SIGUSR2) {
      std::fprintf(stderr, "kelpix: stopping\n");
      server.Stop();
    }
  });
  std::printf("kelpix: serving the practice page on %s (Ctrl+C ends)\n", server.Address().c_str());
  // Into a pipe stdout is buffered in blocks; without the flush a program waiting for the address
  // would not see it while the server runs.
  std::fflush(stdout);
  bool ok = server.Run();
  server.Stop();
  // If Run ended without a signal, the waiter is still in sigwait and this wakes it, so that join
  // can return.
  pthread_kill(waiter.native_handle(), SIGUSR2);
  waiter.join();
  const int status = ok ? EXIT_OK : EXIT_INPUT;
  if (!ok) CliError("serving failed");
  if (std::size_t stuck = server.StuckPages()) {
    // A control stuck in a call cannot be unloaded: end without it.
    std::fprintf(stderr, "kelpix: %zu page(s) did not end; leaving them\n", stuck);
    // _Exit runs no destructors and does not flush the streams, so what was printed is written out
    // first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}
