/*
 * Turns what happens in the subcommands into messages, usage errors and exit statuses, and gets
 * their input ready to read. Messages pass through one function, which sends them to standard
 * error or to the string a collector has set for the thread. Result text goes through a separate
 * data stream, flushed before a message is printed so that the two keep their order. OpenInput
 * copies standard input to a file and records its name in fixed buffers, from which a signal
 * handler can remove it. LoadWave then reads a path, turns each failure into one error and adds
 * warnings about what the header declares.
 */
#include "host/cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/cli/commands.h"
#include "platform/base/temppath.h"

namespace {

// Null until KeepStdoutForData has succeeded; Data() gives stdout until then.
std::FILE* g_data = nullptr;

// Where the thread's messages go instead of standard error (MessageCollector).
thread_local std::string* t_collected = nullptr;

// Formats a message into the thread's collector when one is set, otherwise to standard error with
// the program's name in front.
void vmessage(const char* kind, const char* format, va_list args) {
  if (t_collected) {
    va_list copy;
    // Formatting uses up a va_list, so the measuring pass works on a copy and leaves `args` for
    // the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    t_collected->append(kind).append(text).push_back('\n');
    return;
  }
  std::fflush(Data());
  std::fprintf(stderr, "kelpix: %s", kind);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

// Why a file cannot be opened for reading (never blocking on it).
std::string OpenFailure(const char* path) {
  // stat follows symbolic links, so a link is judged by what it points to. Pipes and devices are
  // turned away here, before the open below.
  struct stat st;
  if (stat(path, &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // Opened once more only to learn errno. If it succeeds now, the cause of the earlier failure is
  // gone and the general wording is used.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "cannot be opened";
}

const char* FileKind(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return "not a regular file";
  if (S_ISDIR(st.st_mode)) return "is a directory, not a WAV file";
  if (S_ISFIFO(st.st_mode)) return "is a pipe (FIFO), not a WAV file";
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a WAV file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a WAV file";
  return "not a regular file";
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b.
size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
  // column 0 stand for an empty string, reached by deletions or insertions alone.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours counts as one edit. For "paly" and "play", d[3][3] becomes d[1][1] +
      // 1 = 1, where substitutions would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The copy of standard input, for removal from a signal handler.
char g_stdinCopy[4096];
// Plain arrays, because a signal handler cannot rely on std::string. An empty first character
// means that there is nothing to remove.
char g_stdinDir[4096];

// 64 * 1,048,576 = 67,108,864 bytes; the error message shifts it back to print 64.
constexpr size_t MAX_STDIN_BYTES = 64u << 20;

// Holds SIGINT and SIGTERM back on this thread while in scope (or until
// Release); a signal that came meanwhile is delivered then.
class QuitSignalsHeld {
 public:
  QuitSignalsHeld() {
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    // When the mask cannot be set, before_ holds nothing usable, and held_ keeps Release from
    // restoring it.
    held_ = pthread_sigmask(SIG_BLOCK, &quit, &before_) == 0;
  }
  ~QuitSignalsHeld() { Release(); }
  QuitSignalsHeld(const QuitSignalsHeld&) = delete;
  QuitSignalsHeld& operator=(const QuitSignalsHeld&) = delete;
  void Release() {
    // Puts the earlier mask back instead of unblocking both signals, so one that was already
    // blocked stays blocked.
    if (held_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    held_ = false;
  }

 private:
  sigset_t before_;
  bool held_;
};

// Limited to calls allowed in a signal handler: unlink, rmdir and _exit. Buffered output is not
// flushed. SIGINT (2) gives 130, SIGTERM (15) gives 143.
void OnQuit(int sig) {
  RemoveStdinCopy();
  _exit(128 + sig);
}

// "sox IN -b 16 -c 1 OUT.wav" for a path, quoted for the shell where needed.
std::string Quoted(const std::string& path) {
  if (!path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_./+-=:,@%") == std::string::npos)
    return path;
  std::string q = "'";
  // A quote inside the path closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A wave format in a few words: "24-bit stereo", "32-bit float mono".
std::string FormatWords(const PCMWAVEFORMAT& f) {
  std::string kind;
  switch (f.wf.wFormatTag) {
    case WAVE_FORMAT_PCM:
    case 0xFFFE:  // extensible; its subformat is past what the reader keeps
      break;
    case 3:
      kind = " float";
      break;
    case 6:
      kind = " A-law";
      break;
    case 7:
      kind = " mu-law";
      break;
    default: {
      char tag[32];
      std::snprintf(tag, sizeof tag, " (format 0x%04X)", (unsigned)f.wf.wFormatTag);
      kind = tag;
    }
  }
  const unsigned channels = f.wf.nChannels;
  const std::string layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
  // Without a sample size the layout comes first: "stereo float, of no stated sample size".
  if (f.wBitsPerSample == 0) return layout + kind + ", of no stated sample size";
  return std::to_string(f.wBitsPerSample) + "-bit" + kind + " " + layout;
}

// An extensible format passes on its channels and sample size alone, since its subformat is not
// known here.
bool Is16BitMono(const PCMWAVEFORMAT& f) {
  return (f.wf.wFormatTag == WAVE_FORMAT_PCM || f.wf.wFormatTag == 0xFFFE) && f.wf.nChannels == 1 &&
         f.wBitsPerSample == 16;
}

}  // namespace

// Keeping the previous target lets collectors nest. They must end in reverse order, on the thread
// that made them, and `into` must outlive them.
MessageCollector::MessageCollector(std::string& into) : previous_(t_collected) { t_collected = &into; }

MessageCollector::~MessageCollector() { t_collected = previous_; }

void CliError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmessage("", format, args);
  va_end(args);
}

void CliWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vmessage("warning: ", format, args);
  va_end(args);
}

// Writes straight to standard error, so a MessageCollector does not catch it. The caller returns
// the status it gets.
int UsageError(const char* command, const char* format, ...) {
  std::fflush(Data());
  std::fputs("kelpix: ", stderr);
  if (command) std::fprintf(stderr, "%s: ", command);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry 'kelpix %s%s--help' for more information.\n", command ? command : "", command ? " " : "");
  return EXIT_USAGE;
}

// Leading dashes are left out of the comparison and its lengths, but the candidate is returned
// with them. "ply" finds "play" (1 edit, 2 < 4); "no" does not find "f0" (2 edits, 4 is not below
// 2).
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  auto bare = [](const std::string& s) { return s.compare(0, 2, "--") == 0 ? s.substr(2) : s; };
  const std::string w = bare(word);
  std::string best;
  size_t bestDistance = SIZE_MAX;
  std::vector<std::string> extending;
  for (const std::string& c : candidates) {
    const std::string b = bare(c);
    if (w.size() >= 2 && b.compare(0, w.size(), w) == 0) extending.push_back(c);
    const size_t d = Distance(w, b);
    // Strictly less, so the earlier candidate wins a tie.
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  // A single completion wins whatever its distance: "--comp" gives "--compare", though three
  // letters are missing. With several completions only the distance decides.
  if (extending.size() == 1) return extending[0];
  // Near enough to be a slip: at most two edits, and fewer than half the word.
  if (bestDistance <= 2 && bestDistance * 2 < std::max(w.size(), bare(best).size())) return best;
  return {};
}

std::FILE* Data() { return g_data ? g_data : stdout; }

// g_data is set last, so a failure at any step leaves Data() on the unchanged standard output.
void KeepStdoutForData() {
  // A second call would take the redirected stdout, now standard error, for the data stream.
  if (g_data) return;
  // Text already buffered must reach the original output before the descriptor changes.
  std::fflush(stdout);
  // The copy gets a number of 3 or more, clear of the standard descriptors, and is closed in
  // programs this process executes.
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  std::FILE* data = fdopen(fd, "w");
  if (!data) {
    close(fd);
    return;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(data);
    return;
  }
  // What still goes to standard output comes out in step with the messages.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  g_data = data;
}

// ferror also reports a write that failed earlier, which a last flush with nothing left to write
// would miss.
bool FlushData() { return std::fflush(Data()) == 0 && !std::ferror(Data()); }

bool OpenInput(const std::string& name, InputFile& out) {
  if (name != "-") {
    out.path = out.label = name;
    return true;
  }
  out.label = "standard input";
  // The name is recorded before the reading starts, so a second "-" is refused even when the first
  // copy failed.
  if (g_stdinCopy[0]) {
    CliError("standard input ('-') can be read only once");
    return false;
  }
  std::string error;
  // Ctrl+C or SIGTERM waits until the directory and the copy are recorded
  // for the quit handler, which would otherwise leave them behind.
  QuitSignalsHeld held;
  if (!UsePrivateTempPath(&error)) {
    CliError("cannot keep standard input: %s", error.c_str());
    return false;
  }
  const std::string dir = PrivateTempPath();
  const std::string path = dir + "/stdin.wav";
  // The longest name that fits is 4095 characters plus its terminator. The directory's name is
  // shorter, so this check covers both buffers.
  if (path.size() >= sizeof g_stdinCopy) {
    CliError("cannot keep standard input: the temporary directory's name is too long");
    return false;
  }
  // O_EXCL and O_NOFOLLOW refuse a file or link already at this name; mode 0600 keeps the copy to
  // its owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    CliError("cannot keep standard input in %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::memcpy(g_stdinDir, dir.c_str(), dir.size() + 1);
  std::memcpy(g_stdinCopy, path.c_str(), path.size() + 1);
  // Released before the reading, which may wait on a pipe for as long as the writer likes; Ctrl+C
  // has to work during that time.
  held.Release();
  char buf[65536];
  size_t total = 0;
  int failure = 0;
  bool tooLarge = false;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    // Checked before the block is written, so the copy never grows past the limit; input of
    // exactly 64 MB is accepted.
    if (total > MAX_STDIN_BYTES) {
      tooLarge = true;
      break;
    }
    // write may take only part of the block, so the rest is offered again. A write of 0 bytes is
    // treated as a full disk, which keeps the loop from spinning.
    for (ssize_t done = 0; done < n && !failure;) {
      const ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        failure = w < 0 ? errno : ENOSPC;
      else
        done += w;
    }
    if (failure) break;
  }
  // close can report a write error that came late; an earlier failure keeps its own errno.
  if (close(fd) != 0 && !failure) failure = errno;
  // On this and the next failure the partial copy stays on disk until RemoveStdinCopy.
  if (tooLarge) {
    CliError("standard input holds more than %zu MB, more than a recording kelpix reads", MAX_STDIN_BYTES >> 20);
    return false;
  }
  if (failure) {
    CliError("cannot read standard input into %s: %s", path.c_str(), std::strerror(failure));
    return false;
  }
  out.path = path;
  return true;
}

// Called from OnQuit, so it must keep to calls allowed in a signal handler. The file goes first,
// because rmdir removes only an empty directory.
void RemoveStdinCopy() {
  if (g_stdinCopy[0]) unlink(g_stdinCopy);
  // The private directory goes too when nothing else is in it.
  if (g_stdinDir[0]) rmdir(g_stdinDir);
}

void InstallQuitHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnQuit;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The fallback serves any implausible rate, not just a missing one.
unsigned DeclaredRate(const CVoiceAnalysis::WaveFileInfo& info, const char* path) {
  (void)path;  // LoadWave has warned about a rate that is not used
  const unsigned rate = info.format.wf.nSamplesPerSec;
  return CVoiceAnalysis::PlausibleRate(rate) ? rate : 44000;
}

// Errors stop the load and return false; the warnings after them leave the samples usable and the
// result true. `rawCount` is set only when the read succeeded.
bool LoadWave(CVoiceAnalysis& analysis, const char* path, short* buffer, int& count, bool trim,
              CVoiceAnalysis::WaveFileInfo& info, int& rawCount, const char* result, const char* label) {
  const char* name = label ? label : path;
  CVoiceAnalysis::WaveReadResult read;
  if (trim) {
    read = analysis.ReadWaveEx(path, buffer, count, &info);
  } else {
    // Without trimming, `analysis` is not used, and TRIM_ROOM entries at the end of the buffer are
    // left unfilled.
    read = CVoiceAnalysis::ReadWaveData(path, buffer, CVoiceAnalysis::MAX_WAVE_SAMPLES - CVoiceAnalysis::TRIM_ROOM,
                                        count, &info);
  }
  // There is no default case: a new read result needs its own case here, or it would go on as a
  // success.
  switch (read) {
    case CVoiceAnalysis::WAVE_READ_OK:
      break;
    case CVoiceAnalysis::WAVE_CANNOT_OPEN:
      // The reason is looked up by `path`, the file on disk, while the message shows `name`, which
      // may be a label such as "standard input".
      CliError("%s: %s", name, OpenFailure(path).c_str());
      return false;
    case CVoiceAnalysis::WAVE_NOT_A_FILE:
      CliError("%s: %s", name, FileKind(path));
      return false;
    case CVoiceAnalysis::WAVE_NO_RIFF:
      CliError("%s: not a WAV file", name);
      return false;
    case CVoiceAnalysis::WAVE_NO_FORMAT:
      CliError("%s: not a WAV file: its header does not say how the sound is stored", name);
      return false;
    case CVoiceAnalysis::WAVE_NO_DATA:
      CliError("%s: not a WAV file: it holds no sound after its header", name);
      return false;
  }
  rawCount = info.samplesRead;
  if (!result) return true;
  const PCMWAVEFORMAT& f = info.format;
  if (!Is16BitMono(f)) {
    // Standard input and a download have no name that sox could read.
    const bool named = !label || (std::strcmp(label, "standard input") != 0 && !std::strstr(label, "://"));
    const std::string in = named ? Quoted(name) : "IN";
    CliWarning(
        "%s is %s; kelpix reads every file as 16-bit mono, as the control does, so "
        "the %s is meaningless. Convert it first: sox %s -b 16 -c 1 OUT.wav "
        "(kelpix melody reads it as it is)",
        name, FormatWords(f).c_str(), result, in.c_str());
  }
  if (!CVoiceAnalysis::PlausibleRate(f.wf.nSamplesPerSec))
    CliWarning(
        "%s: declares a sample rate of %u Hz, which no recording has (%u to %u); "
        "the analysis does not use it, times are given at 44000 Hz",
        name, (unsigned)f.wf.nSamplesPerSec, (unsigned)CVoiceAnalysis::MIN_PLAUSIBLE_RATE,
        (unsigned)CVoiceAnalysis::MAX_PLAUSIBLE_RATE);
  if (info.shortOfData) {
    // The largest 32-bit value is taken as a length never filled in, so the message does not call
    // the file cut short.
    if (info.dataSize == 0xFFFFFFFFu)
      CliWarning(
          "%s: the header gives no length for the sound (as a recording still "
          "being written may); using the %u bytes the file holds",
          name, (unsigned)info.dataPresent);
    else
      CliWarning(
          "%s: the file is cut short: its header declares %u bytes of sound, "
          "the file holds %u; using those",
          name, (unsigned)info.dataSize, (unsigned)info.dataPresent);
  }
  // Bytes are halved to give 16-bit samples: 200,000 bytes are 100,000 samples.
  if (info.truncated)
    CliWarning(
        "%s: longer than the analysis holds (%u samples); only the first %d are "
        "analysed",
        name, (unsigned)(info.dataPresent / 2), rawCount);
  return true;
}

// `count` is what remains after any trimming and decides alone; `rawCount` only appears in the
// message. At 44,000 Hz the minimum of 440 samples is 10 ms.
bool CheckLongEnough(const char* path, int count, int rawCount, bool trimmed) {
  if (count >= MIN_ANALYSIS_SAMPLES) return true;
  if (trimmed)
    CliError(
        "%s: too short to analyse: %d samples, %d after trimming silence "
        "(at least %d needed)",
        path, rawCount, count, MIN_ANALYSIS_SAMPLES);
  else
    CliError("%s: too short to analyse: %d samples (at least %d needed)", path, count, MIN_ANALYSIS_SAMPLES);
  return false;
}

bool TakeOption(int argc, char** argv, int& i, const char* name, std::string& value, bool& missing) {
  const size_t len = std::strlen(name);
  const char* arg = argv[i];
  missing = false;
  // A match of the first characters is not enough: the one after the name must be '=' or the end,
  // so "--png" does not take "--pngs".
  if (std::strncmp(arg, name, len) != 0) return false;
  if (arg[len] == '=') {
    // "--name=" gives an empty value and does not count as missing.
    value = arg + len + 1;
    return true;
  }
  if (arg[len] != '\0') return false;
  // Returns true with `missing` set, as the option was recognised; `value` and `i` stay as they
  // were.
  if (i + 1 >= argc) {
    missing = true;
    return true;
  }
  // The next argument is taken as it is, even when it begins with a dash.
  value = argv[++i];
  return true;
}
