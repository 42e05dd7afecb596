// kelpix: command-line tool over the voice analysis. main only dispatches to
// the subcommands.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/commands.h"

#ifndef KELPIX_VERSION
// Printed by --version when the build defines no version.
#define KELPIX_VERSION "unknown"
#endif

namespace {

struct Command {
  const char* name;
  // Gets the arguments from the command's own name on, and its result is the exit status.
  int (*run)(int argc, char** argv);
  const char* synopsis;
  const char* summary;
  bool ownSignals;  // handles Ctrl+C and SIGTERM itself
};

// Dispatch, help and the spelling suggestion all read this table, and help keeps its order.
// register and unregister share RunRegister; the name passed in argv[0] is what differs between
// them.
const Command COMMANDS[] = {
    {"practise", RunPractise, "practise REFERENCE", "hear REFERENCE (a file or URL), repeat it, get a score", true},
    {"record", RunRecord, "record [--seconds N] OUT.wav", "record from the sound input", true},
    {"play", RunPlay, "play FILE.wav", "play a file (or URL) through the control", true},
    {"view", RunView, "view FILE.wav --png OUT.png", "the control's drawing of FILE as a picture", true},
    {"serve", RunServe, "serve [--port N]", "the practice page, with a control for each page", true},
    {"score", RunScore, "score REFERENCE.wav ATTEMPT.wav", "how closely ATTEMPT's intonation follows REFERENCE", false},
    {"melody", RunMelody, "melody REFERENCE.wav ATTEMPT.wav",
     "how closely ATTEMPT's melody follows REFERENCE (level and rate aside)", false},
    {"f0", RunF0, "f0 FILE.wav", "the pitch contour of FILE", false},
    {"register", RunRegister, "register [--module FILE]", "register the control module", false},
    {"unregister", RunRegister, "unregister [--module FILE]", "remove its registration", false},
};

void PrintUsage(FILE* to) {
  std::fprintf(to,
               "Usage: kelpix COMMAND [OPTIONS] ARGS...\n"
               "Compares the intonation of voice recordings (RIFF WAVE, 16-bit mono).\n"
               "\n"
               "Commands:\n");
  // Pads the synopsis to 34 columns. The longest, melody's, has 32; one above 34 would not be cut
  // but would push its summary out of line.
  for (const Command& c : COMMANDS) std::fprintf(to, "  %-34s %s\n", c.synopsis, c.summary);
  std::fprintf(to,
               "\n"
               "Options:\n"
               "  -h, --help     show this help; kelpix COMMAND --help for a command\n"
               "  --version      show the version\n"
               "\n"
               "A WAV file named '-' is read from standard input; '--' ends the options.\n"
               "\n"
               "Exit status: 0 done, 1 a file is missing, unreadable or not a WAV file, 2 bad\n"
               "usage, 3 too little voiced material to compare, 4 no sound device, 5 the\n"
               "control cannot be registered or created,\n" EXIT_SIGNALS_TEXT
               "Each command's --help lists the statuses it returns.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Also guards the read of argv[1] below.
  if (argc < 2) return UsageError(nullptr, "missing command");
  const char* name = argv[1];
  if (!std::strcmp(name, "-h") || !std::strcmp(name, "--help") || !std::strcmp(name, "help")) {
    PrintUsage(stdout);
    return EXIT_OK;
  }
  if (!std::strcmp(name, "--version")) {
    std::printf("kelpix %s\n", KELPIX_VERSION);
    // Output may still sit in the buffer; flushing here lets a failed write, such as to a full
    // disk, reach the exit status.
    return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_INPUT;
  }
  for (const Command& c : COMMANDS) {
    if (!std::strcmp(name, c.name)) {
      // Installed before the command starts, so that it covers the whole run. Commands that handle
      // the signals themselves are left alone.
      if (!c.ownSignals) InstallQuitHandler();
      // For "kelpix score a.wav b.wav", argc 4 becomes 3 and argv[0] is "score".
      return c.run(argc - 1, argv + 1);
    }
  }
  std::vector<std::string> names;
  // A leading '-' decides which names a suggestion may come from, so a mistyped --versoin is
  // compared with the options and not with the commands.
  const bool option = name[0] == '-';
  if (option) {
    names = {"--help", "--version"};
  } else {
    for (const Command& c : COMMANDS) names.push_back(c.name);
  }
  const std::string near = Nearest(name, names);
  if (!near.empty())
    return UsageError(nullptr, "unknown %s '%s'; did you mean '%s'?", option ? "option" : "command", name,
                      near.c_str());
  return UsageError(nullptr, "unknown %s '%s'", option ? "option" : "command", name);
}
