// The entry of a part (see part.cpp): runs the command named in argv[0]. The
// part is built once per KELPIX_PART_* definition with that part's commands.
#include <cstring>

#include "host/cli/cli.h"
#include "host/cli/commands.h"

namespace {

struct PartCommand {
  const char* name;
  int (*run)(int argc, char** argv);
  bool quitHandler;  // has nothing to finish on Ctrl+C or SIGTERM
};

const PartCommand COMMANDS[] = {
#if defined(KELPIX_PART_CONTROL)
    {"practise", RunPractise, false}, {"record", RunRecord, false},    {"play", RunPlay, false},
    {"view", RunView, false},         {"register", RunRegister, true}, {"unregister", RunRegister, true},
#elif defined(KELPIX_PART_SERVE)
    {"serve", RunServe, false},
#elif defined(KELPIX_PART_MELODY)
    {"melody", RunMelody, true},
#else
#error "a part names its commands"
#endif
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int kelpix_part_run(int argc, char** argv) {
  for (const PartCommand& c : COMMANDS) {
    if (argc > 0 && !std::strcmp(argv[0], c.name)) {
      // The part's own handler, which knows the part's copy of standard input.
      if (c.quitHandler) InstallQuitHandler();
      return c.run(argc, argv);
    }
  }
  CliError("'%s' is not a command of this part", argc > 0 ? argv[0] : "");
  return EXIT_USAGE;
}
