// Helpers shared by the subcommands: messages, the command-line conventions
// ("-" for standard input, usage errors; the options are in options.h), and
// reading wave files with a report of what went wrong.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "view/voice_analysis.h"

// Writes "kelpix: " + the formatted message + newline to standard error.
void CliError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, as "kelpix: warning: ...".
void CliWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While one lives, the calling thread's CliError and CliWarning messages are
// appended to `into`, a line each ("warning: " before a warning, no "kelpix: "),
// instead of going to standard error.
class MessageCollector {
 public:
  explicit MessageCollector(std::string& into);
  ~MessageCollector();
  MessageCollector(const MessageCollector&) = delete;
  MessageCollector& operator=(const MessageCollector&) = delete;

 private:
  std::string* previous_;
};

// Reports a bad command line of `command` (null: the program itself) in one
// line, then "Try 'kelpix [COMMAND] --help' for more information.", and
// returns EXIT_USAGE.
int UsageError(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The candidate nearest to `word` (a few typing slips away, or the only one
// it begins), or empty when none is near.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// The command's data stream: standard output, or the stream that
// KeepStdoutForData made of it.
std::FILE* Data();
// Points standard output at standard error, so that what a loaded module
// writes there (the pitch tracker's "done" lines) is no data, and keeps the
// original standard output as Data().
void KeepStdoutForData();
// Flushes Data(); false when it could not be written (a closed pipe, a full disk).
bool FlushData();

// A file a command reads: a path, or "-" for standard input, which is
// copied into the private temporary directory first.
struct InputFile {
  std::string path;   // what is read
  std::string label;  // how messages name it: the path, or "standard input"
};
// Resolves `name`. False, with a message, when standard input cannot be
// copied (or is too large for a recording).
bool OpenInput(const std::string& name, InputFile& out);
// Removes what OpenInput made of standard input (also from a signal handler).
void RemoveStdinCopy();

// Ctrl+C and SIGTERM end a command that has nothing to finish with 130 or
// 143, removing the copy of standard input.
void InstallQuitHandler();

// Sample rate that a file declares, or the system's 44,000 when it declares none.
unsigned DeclaredRate(const CVoiceAnalysis::WaveFileInfo& info, const char* path);

// Reads `path` into `buffer` (MAX_WAVE_SAMPLES entries) as the view does,
// trimmed unless `trim` is false. Reports a missing or malformed file on
// standard error and returns false; warns about data that does not fit the
// buffer or runs short of its declared size, and about a file that is not
// 16-bit PCM mono, which makes `result` ("score", "contour", "picture")
// meaningless (null: the verdict alone, without warnings). `rawCount` receives the
// samples read before trimming. `label` names the file in messages (null:
// the path).
bool LoadWave(CVoiceAnalysis& analysis, const char* path, short* buffer, int& count, bool trim,
              CVoiceAnalysis::WaveFileInfo& info, int& rawCount, const char* result = "result",
              const char* label = nullptr);

// Fewest samples the pitch tracker analyses.
constexpr int MIN_ANALYSIS_SAMPLES = 440;

// Reports a buffer too short to analyse and returns false; true when it is long enough.
bool CheckLongEnough(const char* path, int count, int rawCount, bool trimmed);

// Matches "--name VALUE" and "--name=VALUE" at argv[i]; advances i past the value.
// Returns false when argv[i] is not the option; sets `missing` when the value is absent.
bool TakeOption(int argc, char** argv, int& i, const char* name, std::string& value, bool& missing);
