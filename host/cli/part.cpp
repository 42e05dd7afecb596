// The commands that drive the control, the sound devices or the web server,
// and the melody match with its audio libraries, live in parts: shared
// objects that the program loads only to run one of their commands, so that
// score, f0, --help and --version start without any of those libraries (and
// without their TLS set-up). Each part has its own copy of the command-line
// helpers; nothing but argc/argv crosses into it.
#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/commands.h"

#ifndef KELPIX_INSTALLED_PARTS
#define KELPIX_INSTALLED_PARTS "/usr/lib/kelpix"
#endif
#ifndef KELPIX_RELATIVE_PARTS
#define KELPIX_RELATIVE_PARTS "../lib/kelpix"
#endif

namespace {

// The directory of the running program (empty when unknown).
std::string ProgramDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = '\0';
  std::string dir(path);
  return dir.substr(0, dir.rfind('/'));
}

// Loads `file` (next to the program, in the build tree; else in the library
// directory beside it, else in the installed one) and runs the command in
// argv[0] there. `failStatus` is the status when the part cannot be loaded.
int RunInPart(const char* file, int failStatus, int argc, char** argv) {
  std::vector<std::string> candidates;
  const std::string dir = ProgramDir();
  if (!dir.empty()) {
    candidates.push_back(dir + "/" + file);
    candidates.push_back(dir + "/" KELPIX_RELATIVE_PARTS "/" + file);
  }
  candidates.push_back(std::string(KELPIX_INSTALLED_PARTS "/") + file);
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) continue;
    void* part = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!part) {
      CliError("cannot load %s: %s", path.c_str(), dlerror());
      return failStatus;
    }
    using Entry = int (*)(int, char**);
    const auto run = reinterpret_cast<Entry>(dlsym(part, "kelpix_part_run"));
    if (!run) {
      CliError("%s is not a part of this program", path.c_str());
      return failStatus;
    }
    return run(argc, argv);  // never unloaded: its threads and handlers may outlive the call
  }
  CliError("%s not found (installation incomplete? looked in %s)", file, candidates.back().c_str());
  return failStatus;
}

const char CONTROL_PART[] = "kelpix-cmd-control.so";
const char SERVE_PART[] = "kelpix-cmd-serve.so";
const char MELODY_PART[] = "kelpix-cmd-melody.so";

}  // namespace

int RunPractise(int argc, char** argv) { return RunInPart(CONTROL_PART, EXIT_CONTROL, argc, argv); }
int RunRecord(int argc, char** argv) { return RunInPart(CONTROL_PART, EXIT_CONTROL, argc, argv); }
int RunPlay(int argc, char** argv) { return RunInPart(CONTROL_PART, EXIT_CONTROL, argc, argv); }
int RunView(int argc, char** argv) { return RunInPart(CONTROL_PART, EXIT_CONTROL, argc, argv); }
int RunRegister(int argc, char** argv) { return RunInPart(CONTROL_PART, EXIT_CONTROL, argc, argv); }
int RunServe(int argc, char** argv) { return RunInPart(SERVE_PART, EXIT_CONTROL, argc, argv); }
int RunMelody(int argc, char** argv) { return RunInPart(MELODY_PART, EXIT_INPUT, argc, argv); }
