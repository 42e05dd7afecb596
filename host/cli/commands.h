// Subcommands of the kelpix tool. Each takes the arguments after its name
// (argv[0] is the subcommand's name) and returns the process exit status.
#pragma once

// Exit statuses shared by the subcommands.
constexpr int EXIT_OK = 0;
constexpr int EXIT_INPUT = 1;          // a file is missing, malformed, unwritable or too short
constexpr int EXIT_USAGE = 2;          // bad command line
constexpr int EXIT_NO_MATERIAL = 3;    // too little voiced material to compare
constexpr int EXIT_DEVICE = 4;         // no sound device could be opened, or it gave no sound
constexpr int EXIT_CONTROL = 5;        // the control cannot be registered or created
constexpr int EXIT_INTERRUPTED = 130;  // stopped by Ctrl+C (a recording is still finished)
constexpr int EXIT_TERMINATED = 143;   // stopped by SIGTERM (likewise)

// The lines of a command's help that list these, after its own statuses:
// "Exit status: 0 ..., 1 ...," + EXIT_SIGNALS_TEXT.
#define EXIT_SIGNALS_TEXT "130 interrupted (Ctrl+C), 143 terminated (SIGTERM).\n"

int RunScore(int argc, char** argv);
int RunF0(int argc, char** argv);
int RunMelody(int argc, char** argv);  // cmd_melody.cpp
// The melody match of two files as `kelpix practise` prints it; returns an exit status.
int PrintMelodyMatch(const char* reference, const char* attempt);
// Through the control, in the container (cmd_control.cpp).
int RunPractise(int argc, char** argv);
int RunRecord(int argc, char** argv);
int RunPlay(int argc, char** argv);
int RunView(int argc, char** argv);
int RunRegister(int argc, char** argv);  // also "unregister"
// The web container (serve_main.cpp).
int RunServe(int argc, char** argv);
