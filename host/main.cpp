// kelpix: command-line tool over the voice analysis. main only dispatches to
// the subcommands.
#include <cstdio>
#include <cstring>

#include "host/cli.h"
#include "host/commands.h"

#ifndef KELPIX_VERSION
#define KELPIX_VERSION "unknown"
#endif

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* synopsis;
    const char* summary;
};

const Command COMMANDS[] = {
    {"practise", RunPractise, "practise REFERENCE",
     "hear REFERENCE (a file or URL), repeat it, get a score"},
    {"record", RunRecord, "record [--seconds N] OUT.wav", "record from the sound input"},
    {"play", RunPlay, "play FILE.wav", "play a file (or URL) through the control"},
    {"view", RunView, "view FILE.wav --png OUT.png", "the control's drawing of FILE as a picture"},
    {"serve", RunServe, "serve [--port N]", "the practice page, with a control for each page"},
    {"score", RunScore, "score REFERENCE.wav ATTEMPT.wav",
     "how closely ATTEMPT's intonation follows REFERENCE"},
    {"melody", RunMelody, "melody REFERENCE.wav ATTEMPT.wav",
     "how closely ATTEMPT's melody follows REFERENCE (level and rate aside)"},
    {"f0", RunF0, "f0 FILE.wav", "the pitch contour of FILE"},
    {"register", RunRegister, "register [--module FILE]", "register the control module"},
    {"unregister", RunRegister, "unregister [--module FILE]", "remove its registration"},
};

void PrintUsage(FILE* to)
{
    std::fprintf(to,
                 "Usage: kelpix COMMAND [OPTIONS] ARGS...\n"
                 "Compares the intonation of voice recordings (RIFF WAVE, 16-bit mono).\n"
                 "\n"
                 "Commands:\n");
    for (const Command& c : COMMANDS)
        std::fprintf(to, "  %-34s %s\n", c.synopsis, c.summary);
    std::fprintf(to,
                 "\n"
                 "Options:\n"
                 "  -h, --help     show this help; kelpix COMMAND --help for a command\n"
                 "  --version      show the version\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintUsage(stderr);
        return EXIT_USAGE;
    }
    const char* name = argv[1];
    if (!std::strcmp(name, "-h") || !std::strcmp(name, "--help") || !std::strcmp(name, "help")) {
        PrintUsage(stdout);
        return EXIT_OK;
    }
    if (!std::strcmp(name, "--version")) {
        std::printf("kelpix %s\n", KELPIX_VERSION);
        return EXIT_OK;
    }
    for (const Command& c : COMMANDS) {
        if (!std::strcmp(name, c.name))
            return c.run(argc - 1, argv + 1);
    }
    CliError("unknown command '%s'", name);
    PrintUsage(stderr);
    return EXIT_USAGE;
}
