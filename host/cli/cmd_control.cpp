// The subcommands that run the control in the container: practise, record,
// play, view, register and unregister.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "host/cli/cli.h"
#include "host/cli/commands.h"
#include "host/cli/options.h"
#include "host/container/console.h"
#include "host/container/container.h"
#include "host/score_bands.h"
#include "platform/base/temppath.h"
#include "platform/com/registry.h"
#include "view/record_limit.h"
#include "view/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The exit statuses of each command, after its options.
const char PRACTISE_EXIT[] =
    "\n"
    "Exit status: 0 done, 1 a file is missing, unreadable or not a WAV file (also a\n"
    "reference that cannot be found or downloaded, or an output that cannot be\n"
    "written), 2 bad usage, 4 no sound device, 5 the control cannot be created,\n" EXIT_SIGNALS_TEXT;
const char RECORD_EXIT[] =
    "\n"
    "Exit status: 0 recorded, 1 OUT.wav cannot be written or the recording was cut\n"
    "short (the take is kept and its path printed), 2 bad usage, 4 no sound device,\n"
    "5 the control cannot be created,\n" EXIT_SIGNALS_TEXT;
const char PLAY_EXIT[] =
    "\n"
    "Exit status: 0 played, 1 the file is missing, unreadable or not a WAV file (or\n"
    "cannot be downloaded), 2 bad usage, 4 no sound device, 5 the control cannot be\n"
    "created, " EXIT_SIGNALS_TEXT;
const char VIEW_EXIT[] =
    "\n"
    "Exit status: 0 drawn, 1 a file is missing, unreadable or not a WAV file (also a\n"
    "reference that cannot be found or downloaded, or a picture that cannot be\n"
    "written), 2 bad usage, 5 the control cannot be created,\n" EXIT_SIGNALS_TEXT;
const char REGISTER_EXIT[] =
    "\n"
    "Exit status: 0 done (also unregister when nothing is registered), 1 standard\n"
    "output cannot be written, 2 bad usage, 5 the module is not found or cannot be\n"
    "registered (the registry file cannot be written, say),\n" EXIT_SIGNALS_TEXT;

struct CommonOptions {
  std::string module;
  std::string pageUrl;
  bool pageUrlGiven = false;
  int width = 330;
  int height = 109;
};

// Where the help of a control command's options starts.
constexpr int HELP_COLUMN = 23;

// A control command's options: its own, then those common to them all.
std::vector<CliOption> WithCommon(const char* command, CommonOptions& o, std::vector<CliOption> own) {
  own.emplace_back("--module", nullptr, "FILE", "a file", &o.module,
                   "the control module (default: kelpix.so next to the program,\n"
                   "or the installed one); registered when it is not yet");
  own.push_back({"--page-url", nullptr, "URL", "a URL", OptionAction([&o](const std::string& value) {
                   o.pageUrl = value;
                   o.pageUrlGiven = true;
                   return true;
                 }),
                 "the document URL the control is embedded in (default: a\n"
                 "file:// URL of the working directory, or the reference's own\n"
                 "URL when it is a web address)"});
  own.push_back(
      {"--size", nullptr, "WxH", "WIDTHxHEIGHT", OptionAction([command, &o](const std::string& value) {
         int w = 0, h = 0;
         char tail = 0;
         if (std::sscanf(value.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 1 || h < 1 || w > 8192 || h > 8192) {
           UsageError(command, "--size needs WIDTHxHEIGHT in pixels (1 to 8192 each), not '%s'", value.c_str());
           return false;
         }
         o.width = w;
         o.height = h;
         return true;
       }),
       "the control's size in pixels (default 330x109)"});
  return own;
}

bool ParseSeconds(const char* command, const std::string& text, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || *end || v < MIN_RECORD_SECONDS || v > MAX_RECORD_SECONDS) {
    UsageError(command, "--seconds needs a whole number of seconds from %d to %d (what the control holds), not '%s'",
               MIN_RECORD_SECONDS, MAX_RECORD_SECONDS, text.c_str());
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

const char* ScoreMeaning(float score) { return score_bands::Meaning(score); }

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// Copies `from` to `to` through a temporary file in the target's directory
// that replaces the target only once it is complete, so that a failed copy
// leaves an earlier `to` as it was. A `to` that is a symbolic link has what
// it names replaced.
bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::path target = to;
  if (!IsInPrivateTempPath(to.c_str()) && fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  auto fail = [&](const std::string& why) {
    CliError("cannot copy %s to %s: %s; %s", from.c_str(), to.c_str(), why.c_str(),
             fs::exists(target, ec) ? "it is unchanged" : "nothing was written");
    return false;
  };
  auto reason = [](int e) {
    return e == ENOSPC || e == EDQUOT || e == EFBIG ? std::string("the disk is full") : std::strerror(e);
  };

  const int in = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (in < 0) return fail(std::strerror(errno));
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return fail("not a regular file");
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string temp = (dir / name).string();
  const int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    close(in);
    return fail(reason(e));
  }
  // The mode a new file would have, or the one of the file replaced.
  struct stat old {};
  mode_t mode = 0;
  if (stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  int error = fchmod(out, mode) == 0 ? 0 : errno;
  char buf[65536];
  while (error == 0) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && error == 0;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        error = w < 0 ? errno : ENOSPC;
      else
        done += w;
    }
  }
  close(in);
  if (error == 0 && fsync(out) != 0) error = errno;
  if (close(out) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return fail(reason(error));
  }
  return true;
}

// Why `path` cannot take a new file (checked before anything is recorded
// for it): empty when it can. Makes and removes a file beside it.
std::string WriteProblem(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a directory";
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(target, ec)) {
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (stat(dir.c_str(), &st) != 0) return dir.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir.string() + ": " + std::strerror(ENOTDIR);
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string probe = (dir / name).string();
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return {};
}

// Reports an output that cannot be written; true when it can.
bool CheckWritable(const char* command, const std::string& path) {
  const std::string why = WriteProblem(path);
  if (why.empty()) return true;
  CliError("%s: cannot write %s: %s", command, path.c_str(), why.c_str());
  return false;
}

// Moves the take out of the private temporary directory (which goes when
// the command ends) after its copy failed, and says where it is.
void KeepTake(const std::string& recout) {
  const std::string privateDir = PrivateTempPath();
  fs::path dir = privateDir.empty() ? fs::path(recout).parent_path() : fs::path(privateDir).parent_path();
  std::string kept = (dir / "kelpix-take-XXXXXX.wav").string();
  const int fd = mkostemps(kept.data(), 4, O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    if (rename(recout.c_str(), kept.c_str()) == 0) {
      CliError("the take is kept in %s", kept.c_str());
      return;
    }
    unlink(kept.c_str());
  }
  CliError("the take could not be kept either (%s): %s", kept.c_str(), std::strerror(errno));
}

// What a failed call of the control says: its exception's description
// when it raised one, else the whole error.
std::string Reason(const std::string& error) {
  const size_t p = error.find("): ");
  return p == std::string::npos ? error : error.substr(p + 3);
}

// Whether `file` is a reference the analysis can use, judged as
// `kelpix score` judges it (with its messages; `label` names it).
bool CheckReference(const std::string& file, const std::string& label, const char* result = "score") {
  CVoiceAnalysis analysis;
  analysis.AllocateBuffers();
  CVoiceAnalysis::WaveFileInfo info{};
  int raw = 0;
  return LoadWave(analysis, file.c_str(), analysis.m_pSamples, analysis.m_nSamples, true, info, raw, result,
                  label.c_str()) &&
         CheckLongEnough(label.c_str(), analysis.m_nSamples, raw, true);
}

// A file's modification time, or nullopt when it does not exist.
std::optional<struct timespec> ModTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool NotOlder(const std::optional<struct timespec>& t, const struct timespec& since) {
  return t && (t->tv_sec > since.tv_sec || (t->tv_sec == since.tv_sec && t->tv_nsec >= since.tv_nsec));
}

struct timespec Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// Threads of this process.
int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The control in its container, with what its events said.
class Session {
 public:
  // The control's sound threads end on their own after it is gone; the
  // process waits for them (a little while at most) so that it does not
  // exit under a device they are still closing.
  ~Session() {
    if (!c) return;
    c.reset();
    for (int i = 0; i < 300 && ThreadCount() > threadsBefore; ++i) usleep(10000);
    if (ThreadCount() > threadsBefore) {
      std::fflush(Data());
      std::fflush(stdout);
      std::fflush(stderr);
      RemovePrivateTempPath();  // _exit runs no exit handlers
      _exit(status);
    }
  }

  int status = EXIT_OK;  // what the process exits with when it cannot wait
  int threadsBefore = 0;
  bool endPlay = false;
  bool endRec = false;
  int boxesAtEndRec = 0;  // message boxes shown until EndRec: during a recording, write failures
  int results = 0;
  float lastResult = 0;

  // Registers the module when needed and embeds the control. `pageUrl`
  // empty: no moniker.
  int Open(const char* command, const CommonOptions& o, const std::string& pageUrl) {
    std::string error;
    bool registered = false;
    if (!EnsureRegistered(o.module, error, &registered)) {
      CliError("%s: %s", command, error.c_str());
      return EXIT_CONTROL;
    }
    if (registered)
      CliError("registered the control module %s (registry %s)", RegisteredModule().value_or("?").c_str(),
               kelpix::reg::RegistryFile().c_str());
    // The control's analysis writes the tracker's "done" lines to standard
    // output; they go to standard error with the messages.
    KeepStdoutForData();
    InstallConsoleHandlers();
    threadsBefore = ThreadCount();
    ContainerOptions co;
    co.pageUrl = pageUrl;
    co.width = o.width;
    co.height = o.height;
    co.onEvent = [this](const std::string& name, const std::vector<CVariant>& args) {
      if (name == "EndPlay") {
        endPlay = true;
      } else if (name == "EndRec") {
        endRec = true;
        boxesAtEndRec = MessageBoxesShown();
      } else if (name == "ResultPitch") {
        CVariant v;
        if (!args.empty() && SUCCEEDED(VariantChangeType(&v, &args[0], 0, VT_R4))) lastResult = v.fltVal;
        ++results;
      }
    };
    c = ControlContainer::Create(co, error);
    if (!c) {
      CliError("%s: %s", command, error.c_str());
      return EXIT_CONTROL;
    }
    CVariant base;
    if (SUCCEEDED(c->Call("GetBaseUrl", {}, &base))) {
      CVariant text;
      if (SUCCEEDED(VariantChangeType(&text, &base, 0, VT_BSTR))) baseUrl = BstrToUtf8(text.bstrVal);
    }
    return EXIT_OK;
  }

  // The name to hand the control for a file or URL, given how the control
  // puts its base URL in front of every name. Empty, with a message, when
  // the control cannot reach it from this page.
  std::string NameFor(const char* command, const std::string& name) {
    if (baseUrl.empty()) return IsWebUrl(name) ? name : Absolute(name);
    if (IsWebUrl(name)) {
      UsageError(command,
                 "the control takes every name as a file under %s (the page is a file:// URL); "
                 "give --page-url with an http:// page to fetch %s",
                 baseUrl.c_str(), name.c_str());
      return {};
    }
    std::error_code ec;
    fs::path rel = fs::relative(Absolute(name), baseUrl, ec);
    if (ec || rel.empty()) return Absolute(name);
    return rel.string();
  }

  // Runs the control's sound until `done`, with a progress line; Enter
  // calls `stopMethod`. False when it did not end within `limitMs`.
  bool Run(ProgressLine& progress, const std::function<bool()>& done, unsigned limitMs, const char* stopMethod) {
    bool stopped = false;
    c->WatchInput([&] {
      if (!stopped) {
        stopped = true;
        c->Call(stopMethod);
      }
    });
    const bool ok = c->Wait(done, limitMs, [&] { progress.Update(); });
    c->StopWatchingInput();
    progress.Finish(!ok ? "did not end" : stopped ? "stopped" : "ended");
    return ok;
  }

  // Shows the compare view and writes what the window shows.
  bool WriteView(bool compare, const std::string& png) {
    std::string error;
    if (FAILED(c->Put("isCompareViewMode", CVariant::Long(compare ? 1 : 0), &error))) {
      CliError("%s", error.c_str());
      return false;
    }
    // The mode shows at the next repaint: a colour put repaints the view.
    CVariant bg;
    if (FAILED(c->Get("colorBG", &bg, &error)) || FAILED(c->Put("colorBG", bg, &error))) {
      CliError("%s", error.c_str());
      return false;
    }
    if (!c->WritePng(png, error)) {
      CliError("%s", error.c_str());
      return false;
    }
    return true;
  }

  std::unique_ptr<ControlContainer> c;
  std::string baseUrl;
};

// Plays what the control has loaded (`file` on disk) to its end.
int PlayLoaded(Session& s, const std::string& file, const char* label) {
  std::optional<WaveLayout> layout = ReadWaveLayout(file);
  if (!layout) {
    CliError("%s: not a WAV file", file.c_str());
    return EXIT_INPUT;
  }
  std::string error;
  if (!ProbeSoundOutput(layout->format, error)) {
    CliError("%s", error.c_str());
    return EXIT_DEVICE;
  }
  const double seconds = WaveSeconds(*layout);
  s.endPlay = false;
  const int boxesBefore = MessageBoxesShown();
  if (FAILED(s.c->Call("DoPlayWav", {}, nullptr, &error))) {
    CliError("%s", error.c_str());
    return EXIT_CONTROL;
  }
  // The control's reader refused the file (and said why in a message box).
  if (MessageBoxesShown() > boxesBefore) return EXIT_INPUT;
  ProgressLine progress(label, seconds, file, false, isatty(STDIN_FILENO) ? "Enter stops" : "");
  bool stopped = false;
  s.c->WatchInput([&] {
    stopped = true;
    s.c->Call("DoStopWav");
  });
  const unsigned limit = static_cast<unsigned>(seconds * 1000) + 20000;
  const bool ended = s.c->Wait([&] { return s.endPlay || stopped; }, limit, [&] { progress.Update(); });
  s.c->StopWatchingInput();
  // EndPlay comes when the file has no more data; the device still plays
  // what it holds.
  if (ended && !stopped && progress.Elapsed() < seconds + 0.3) {
    const unsigned tail = static_cast<unsigned>((seconds + 0.3 - progress.Elapsed()) * 1000);
    s.c->Wait([] { return false; }, tail, [&] { progress.Update(); });
  }
  progress.Finish(stopped ? "stopped" : ended ? "ended" : "did not end");
  if (!ended) {
    s.c->Call("DoStopWav");
    CliError(
        "%s did not reach its end: the sound output does not play (check the device, "
        "KELPIX_ALSA_DEVICE or ALSA's default device)",
        file.c_str());
    return EXIT_DEVICE;
  }
  return EXIT_OK;
}

// Records through the control until EndRec (and ResultPitch when
// `compare`); the recording is the control's recout.wav.
int RecordWithControl(Session& s, const std::string* compareName, const char* label) {
  std::string error;
  if (!ProbeSoundInput(error)) {
    CliError("%s", error.c_str());
    return EXIT_DEVICE;
  }
  CVariant rec;
  int seconds = 10;
  CVariant v;
  if (SUCCEEDED(s.c->Get("recTime", &rec)) && SUCCEEDED(VariantChangeType(&v, &rec, 0, VT_I4))) seconds = v.lVal;
  const std::string recout = GetTempFilePath("recout.wav");
  const struct timespec started = Now();
  s.endRec = false;
  const int resultsBefore = s.results;
  const int boxesBefore = MessageBoxesShown();
  HRESULT hr = compareName ? s.c->Call("DoRecWavWithComp", {CVariant::String(*compareName)}, nullptr, &error)
                           : s.c->Call("DoRecWav", {}, nullptr, &error);
  if (FAILED(hr)) {
    CliError("%s", error.c_str());
    return hr == DISP_E_EXCEPTION ? EXIT_INPUT : EXIT_CONTROL;
  }
  if (compareName && s.results > resultsBefore) return EXIT_OK;  // -1: no reference, no recording
  ProgressLine progress(label, seconds, recout, true, isatty(STDIN_FILENO) ? "Enter stops" : "");
  auto done = [&] { return s.endRec && (!compareName || s.results > resultsBefore); };
  if (!s.Run(progress, done, static_cast<unsigned>(seconds) * 1000 + 60000, "DoStopRec")) {
    s.c->Call("DoStopRec");
    if (!done()) {
      CliError("the recording did not end");
      return EXIT_DEVICE;
    }
  }
  std::optional<WaveLayout> layout = ReadWaveLayout(recout);
  if (s.endRec && s.boxesAtEndRec > boxesBefore) {
    // The control could not write the take (it said so): what it kept is cut short.
    struct statvfs fs;
    const bool full = statvfs(fs::path(recout).parent_path().c_str(), &fs) == 0 && fs.f_bavail == 0;
    CliError("the recording was cut short after %.1f s: the take could not be written%s",
             layout ? WaveSeconds(*layout) : 0.0, full ? " (the disk is full)" : "");
    if (layout && layout->dataSize > 0) KeepTake(recout);
    return EXIT_INPUT;
  }
  if (!NotOlder(ModTime(recout), started) || !layout || layout->dataSize == 0) {
    CliError(
        "nothing was recorded into %s: the sound input gave no sound (check the device, "
        "KELPIX_ALSA_DEVICE or ALSA's default device)",
        recout.c_str());
    return EXIT_DEVICE;
  }
  return EXIT_OK;
}

const char PRACTISE_INTRO[] =
    "Usage: kelpix practise [OPTIONS] REFERENCE\n"
    "Plays REFERENCE (a WAV file, '-' for standard input, or an http:// or https://\n"
    "URL), records your attempt and prints how closely its intonation follows the\n"
    "reference, as kelpix score REFERENCE ATTEMPT does. The control reads the\n"
    "reference as 16-bit mono: one in another format (stereo, 24-bit, float) gives a\n"
    "meaningless score; convert it with sox IN -b 16 -c 1 OUT.wav.\n"
    "\n";

const char RECORD_INTRO[] =
    "Usage: kelpix record [OPTIONS] OUT.wav\n"
    "Records from the sound input through the control into OUT.wav (44,000 Hz,\n"
    "16-bit, mono).\n"
    "\n";

const char PLAY_INTRO[] =
    "Usage: kelpix play [OPTIONS] FILE.wav\n"
    "Plays a WAV file ('-' for standard input, or an http:// or https:// URL)\n"
    "through the control. Enter stops it.\n"
    "\n";

const char VIEW_INTRO[] =
    "Usage: kelpix view [OPTIONS] FILE.wav --png OUT.png\n"
    "Writes the control's drawing of FILE ('-' for standard input) as a PNG\n"
    "picture: its waveform, trimmed of silence. With --compare, FILE is the attempt\n"
    "and REFERENCE the reference, as in kelpix score REFERENCE FILE: the picture is\n"
    "the control's compare view as after recording FILE against REFERENCE (FILE's\n"
    "contour is the main one, in colorFG2, green; REFERENCE's is laid on its frames,\n"
    "in colorFG, red), and the score printed is kelpix score's.\n"
    "\n";

const char REGISTER_INTRO[] =
    "Usage: kelpix register|unregister [--module FILE]\n"
    "Registers the control module (default: kelpix.so next to the program, or the\n"
    "installed one) in the registry file, or removes its registration.\n"
    "The registry file is $KELPIX_REGISTRY, else ~/.config/kelpix/registry.\n"
    "\n";

void PrintScore(float score) { std::fprintf(Data(), "score: %.3f (%s)\n", score, ScoreMeaning(score)); }

// Flushes the data written; false, with a message, when it cannot be written.
bool DataWritten() {
  if (FlushData()) return true;
  CliError("cannot write to standard output: %s", std::strerror(errno));
  return false;
}

}  // namespace

static int Practise(Session& s, int argc, char** argv) {
  CommonOptions o;
  std::string reference, png, save;
  int seconds = -1;
  bool noPlay = false, repeat = false;
  const OptionTable options(
      "practise", PRACTISE_INTRO, PRACTISE_EXIT,
      WithCommon("practise", o,
                 {{"--seconds", nullptr, "N", "a number of seconds",
                   OptionAction([&](const std::string& v) { return ParseSeconds("practise", v, seconds); }),
                   "record for N seconds, 1 to 43 (the control's recTime;\n"
                   "default 10); Enter stops earlier"},
                  {"--no-play", nullptr, nullptr, nullptr, &noPlay, "do not play the reference first"},
                  {"--png", nullptr, "FILE", "a file", &png, "write the compare view (both contours) as a PNG picture"},
                  {"--save", nullptr, "FILE.wav", "a file", &save, "keep a copy of the attempt"},
                  {"--repeat", nullptr, nullptr, nullptr, &repeat, "offer another attempt after each score"}}),
      OneOperand("practise", reference), HELP_COLUMN);
  if (const std::optional<int> status = options.Parse(argc, argv)) return *status;
  if (reference.empty()) return UsageError("practise", "needs a reference (a WAV file or URL)");
  // Outputs that cannot be written are found before anything is recorded.
  if ((!save.empty() && !CheckWritable("practise", save)) || (!png.empty() && !CheckWritable("practise", png)))
    return EXIT_INPUT;
  InputFile input;
  if (!IsWebUrl(reference)) {
    if (!OpenInput(reference, input)) return EXIT_INPUT;
    reference = input.path;
  }

  const std::string pageUrl = o.pageUrlGiven ? o.pageUrl : IsWebUrl(reference) ? reference : DefaultPageUrl();
  if (int rc = s.Open("practise", o, pageUrl)) return rc;
  const std::string name = s.NameFor("practise", reference);
  if (name.empty()) return EXIT_USAGE;
  if (seconds >= 0 && FAILED(s.c->Put("recTime", CVariant::Long(seconds)))) {
    CliError("practise: the control refused recTime %d", seconds);
    return EXIT_CONTROL;
  }

  // The reference as the control loads it: the file itself, or its
  // download. No take is recorded against one that cannot be compared.
  const std::string shown = IsWebUrl(reference) ? GetTempFilePath("webout.wav") : Absolute(reference);
  const std::string label = IsWebUrl(reference) ? reference : input.label;
  // A reference that cannot be used is scored -1, as the control scores it.
  auto refused = [] {
    PrintScore(-1.0f);
    DataWritten();
    return EXIT_INPUT;
  };
  for (int attempt = 1;; ++attempt) {
    if (!noPlay || attempt == 1) {
      if (attempt == 1 && !IsWebUrl(reference) && !CheckReference(shown, label)) return refused();
      std::string error;
      if (FAILED(s.c->Call("LoadWavFile", {CVariant::String(name)}, nullptr, &error))) {
        CliError("%s", Reason(error).c_str());
        return refused();
      }
      if (attempt == 1 && IsWebUrl(reference) && !CheckReference(shown, label)) return refused();
    }
    if (!noPlay) {
      if (int rc = PlayLoaded(s, shown, "playing the reference")) return rc;
    }
    const int resultsBefore = s.results;
    if (int rc = RecordWithControl(s, &name, "recording your attempt")) return rc;
    if (s.results == resultsBefore) {
      CliError("practise: the control gave no score");
      return EXIT_CONTROL;
    }
    const float score = s.lastResult;
    PrintScore(score);
    if (!DataWritten()) return EXIT_INPUT;
    if (score < 0) return EXIT_INPUT;
    // The melody match of the take against the reference, after the control's score.
    PrintMelodyMatch(shown.c_str(), GetTempFilePath("recout.wav").c_str());
    std::fflush(stdout);
    if (!save.empty() && !CopyFile(GetTempFilePath("recout.wav"), save)) {
      KeepTake(GetTempFilePath("recout.wav"));
      return EXIT_INPUT;
    }
    if (!png.empty()) {
      if (!s.WriteView(true, png)) return EXIT_INPUT;
      s.c->Put("isCompareViewMode", CVariant::Long(0));
    }
    if (!repeat) break;
    std::fprintf(stderr, "kelpix: attempt %d done. Enter for another attempt, q and Enter to stop: ", attempt);
    std::fflush(stderr);
    std::string line;
    bool answered = false, again = false;
    char c = 0;
    while (!Interrupted() && read(STDIN_FILENO, &c, 1) == 1) {
      if (c == '\n') {
        answered = true;
        again = line.empty() || (line[0] != 'q' && line[0] != 'Q');
        break;
      }
      line += c;
    }
    if (!answered) std::fputc('\n', stderr);
    if (!again) break;
  }
  return EXIT_OK;
}

static int Record(Session& s, int argc, char** argv) {
  CommonOptions o;
  std::string out;
  int seconds = -1;
  const OptionTable options(
      "record", RECORD_INTRO, RECORD_EXIT,
      WithCommon("record", o,
                 {{"--seconds", nullptr, "N", "a number of seconds",
                   OptionAction([&](const std::string& v) { return ParseSeconds("record", v, seconds); }),
                   "record for N seconds, 1 to 43 (default 10); Enter stops\n"
                   "earlier"}}),
      OneOperand("record", out), HELP_COLUMN);
  if (const std::optional<int> status = options.Parse(argc, argv)) return *status;
  if (out.empty()) return UsageError("record", "needs an output file");
  if (out == "-") return UsageError("record", "writes a file, not standard output ('-')");
  if (!CheckWritable("record", out)) return EXIT_INPUT;
  if (int rc = s.Open("record", o, o.pageUrlGiven ? o.pageUrl : DefaultPageUrl())) return rc;
  if (seconds >= 0 && FAILED(s.c->Put("recTime", CVariant::Long(seconds)))) {
    CliError("record: the control refused recTime %d", seconds);
    return EXIT_CONTROL;
  }
  if (int rc = RecordWithControl(s, nullptr, "recording")) return rc;
  const std::string recout = GetTempFilePath("recout.wav");
  if (!CopyFile(recout, out)) {
    KeepTake(recout);
    return EXIT_INPUT;
  }
  std::optional<WaveLayout> layout = ReadWaveLayout(out);
  std::fprintf(stderr, "kelpix: wrote %s (%.1f s)\n", out.c_str(), layout ? WaveSeconds(*layout) : 0.0);
  return EXIT_OK;
}

static int Play(Session& s, int argc, char** argv) {
  CommonOptions o;
  std::string file;
  const OptionTable options("play", PLAY_INTRO, PLAY_EXIT, WithCommon("play", o, {}), OneOperand("play", file),
                            HELP_COLUMN);
  if (const std::optional<int> status = options.Parse(argc, argv)) return *status;
  if (file.empty()) return UsageError("play", "needs a file");
  const bool web = IsWebUrl(file);
  InputFile input;
  if (!web) {
    if (!OpenInput(file, input)) return EXIT_INPUT;
    file = input.path;
  }
  struct stat st {};
  if (!web && stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    CliError("%s: not a regular file", input.label.c_str());
    return EXIT_INPUT;
  }
  if (!web) {
    // The verdict of kelpix f0 and score on the file (without the warning
    // about its format, which the control plays as it is).
    CVoiceAnalysis analysis;
    analysis.AllocateBuffers();
    CVoiceAnalysis::WaveFileInfo info{};
    int raw = 0;
    if (!LoadWave(analysis, file.c_str(), analysis.m_pSamples, analysis.m_nSamples, false, info, raw, nullptr,
                  input.label.c_str()))
      return EXIT_INPUT;
  }
  if (int rc = s.Open("play", o, o.pageUrlGiven ? o.pageUrl : web ? file : DefaultPageUrl())) return rc;
  const std::string name = s.NameFor("play", file);
  if (name.empty()) return EXIT_USAGE;
  const std::string shown = web ? GetTempFilePath("webout.wav") : Absolute(file);
  // The control raises an error when a download fails; then the earlier
  // download stays as it was and nothing is played.
  std::string error;
  if (FAILED(s.c->Call("LoadWavFile", {CVariant::String(name)}, nullptr, &error))) {
    CliError("%s", Reason(error).c_str());
    return EXIT_INPUT;
  }
  return PlayLoaded(s, shown, "playing");
}

static int View(Session& s, int argc, char** argv) {
  CommonOptions o;
  std::string file, png, compare;
  const OptionTable options(
      "view", VIEW_INTRO, VIEW_EXIT,
      WithCommon("view", o,
                 {{"--png", nullptr, "OUT.png", "a file", &png, "the picture to write (required)"},
                  {"--compare", nullptr, "REFERENCE", "a reference", &compare,
                   "compare FILE, as the attempt, with REFERENCE (a WAV\n"
                   "file or an http:// or https:// URL)"}}),
      OneOperand("view", file), HELP_COLUMN);
  if (const std::optional<int> status = options.Parse(argc, argv)) return *status;
  if (file.empty()) return UsageError("view", "needs a file");
  if (png.empty()) return UsageError("view", "needs --png OUT.png");
  if (file == "-" && compare == "-") return UsageError("view", "only one of the files can be '-' (standard input)");
  InputFile input, reference;
  if (!OpenInput(file, input)) return EXIT_INPUT;
  if (!compare.empty() && !IsWebUrl(compare)) {
    if (!OpenInput(compare, reference)) return EXIT_INPUT;
    compare = reference.path;
  }
  // The files are read as the control reads them, with the same verdict as
  // kelpix f0 and score.
  const char* result = compare.empty() ? "picture" : "score";
  if (compare.empty()) {
    CVoiceAnalysis analysis;
    analysis.AllocateBuffers();
    CVoiceAnalysis::WaveFileInfo info{};
    int raw = 0;
    if (!LoadWave(analysis, input.path.c_str(), analysis.m_pSamples, analysis.m_nSamples, true, info, raw, result,
                  input.label.c_str()))
      return EXIT_INPUT;
  } else if (!CheckReference(input.path, input.label, result)) {
    return EXIT_INPUT;
  } else if (!IsWebUrl(compare) && !CheckReference(compare, reference.label, result)) {
    // A reference that cannot be used is scored -1, as the control scores it.
    PrintScore(-1.0f);
    DataWritten();
    return EXIT_INPUT;
  }

  const std::string pageUrl = o.pageUrlGiven                          ? o.pageUrl
                              : !compare.empty() && IsWebUrl(compare) ? compare
                                                                      : DefaultPageUrl();
  if (int rc = s.Open("view", o, pageUrl)) return rc;
  std::string error;
  if (compare.empty()) {
    const std::string name = s.NameFor("view", input.path);
    if (name.empty()) return EXIT_USAGE;
    if (FAILED(s.c->Call("LoadWavFile", {CVariant::String(name)}, nullptr, &error))) {
      CliError("%s", Reason(error).c_str());
      return EXIT_INPUT;
    }
    return s.WriteView(false, png) ? EXIT_OK : EXIT_INPUT;
  }
  // The control's comparison makes its comparison file the main contour and
  // the last recording the resampled one. So that FILE is the attempt, as
  // after recording it against REFERENCE (and as in kelpix score), REFERENCE
  // takes the place of the last recording and FILE that of the comparison
  // file. A web reference is downloaded by the control first.
  std::string referenceFile = compare;
  if (IsWebUrl(compare)) {
    const std::string referenceName = s.NameFor("view", compare);
    if (referenceName.empty()) return EXIT_USAGE;
    if (FAILED(s.c->Call("LoadWavFile", {CVariant::String(referenceName)}, nullptr, &error))) {
      CliError("%s", Reason(error).c_str());
      PrintScore(-1.0f);
      DataWritten();
      return EXIT_INPUT;
    }
    referenceFile = GetTempFilePath("webout.wav");
    if (!CheckReference(referenceFile, compare, result)) {
      PrintScore(-1.0f);
      DataWritten();
      return EXIT_INPUT;
    }
  }
  if (!CopyFile(referenceFile, GetTempFilePath("recout.wav"))) return EXIT_INPUT;
  const std::string attemptName = s.NameFor("view", input.path);
  if (attemptName.empty()) return EXIT_USAGE;
  const int before = s.results;
  if (FAILED(s.c->Call("DoCompareWave", {CVariant::String(attemptName)}, nullptr, &error))) {
    CliError("%s", Reason(error).c_str());
    return EXIT_CONTROL;
  }
  if (s.results == before) {
    CliError("view: the control gave no score");
    return EXIT_CONTROL;
  }
  PrintScore(s.lastResult);
  if (!DataWritten() || s.lastResult < 0) return EXIT_INPUT;
  return s.WriteView(true, png) ? EXIT_OK : EXIT_INPUT;
}

// Runs a command's body with the control's session, which ends after it.
static int WithSession(int (*body)(Session&, int, char**), int argc, char** argv) {
  // The control's recordings and downloads go to a directory of this
  // process alone, removed when it ends.
  std::string error;
  if (!UsePrivateTempPath(&error)) {
    CliError("%s: %s", argv[0], error.c_str());
    return EXIT_INPUT;
  }
  InstallInterruptHandler();
  Session s;
  s.status = body(s, argc, argv);
  if (Interrupted()) s.status = InterruptSignal() == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED;
  return s.status;
}

int RunPractise(int argc, char** argv) { return WithSession(Practise, argc, argv); }
int RunRecord(int argc, char** argv) { return WithSession(Record, argc, argv); }
int RunPlay(int argc, char** argv) { return WithSession(Play, argc, argv); }
int RunView(int argc, char** argv) { return WithSession(View, argc, argv); }

int RunRegister(int argc, char** argv) {
  const bool unregister = std::strcmp(argv[0], "unregister") == 0;
  const char* command = unregister ? "unregister" : "register";
  std::string module;
  const OptionTable options(command, REGISTER_INTRO, REGISTER_EXIT,
                            {{"--module", nullptr, "FILE", "a file", &module, "the control module"}},
                            NoOperands(command), HELP_COLUMN);
  if (const std::optional<int> status = options.Parse(argc, argv)) return *status;
  if (unregister && !RegisteredModule()) {
    CliError("%s is not registered (registry %s); nothing to remove", KELPIX_PROGID,
             kelpix::reg::RegistryFile().c_str());
    return EXIT_OK;
  }
  if (module.empty() && unregister) module = RegisteredModule().value_or("");
  if (module.empty()) module = FindModule();
  if (module.empty()) {
    CliError("%s: the control module kelpix.so was not found; name it with --module FILE", command);
    return EXIT_CONTROL;
  }
  module = Absolute(module);
  std::string error;
  const HRESULT hr = unregister ? UnregisterModule(module, error) : RegisterModule(module, error);
  if (FAILED(hr)) {
    CliError("%s: %s", command, error.c_str());
    return EXIT_CONTROL;
  }
  std::printf("%s %s %s (registry %s)\n", unregister ? "unregistered" : "registered", KELPIX_PROGID, module.c_str(),
              kelpix::reg::RegistryFile().c_str());
  return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_INPUT;
}
