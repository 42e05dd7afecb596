// Subcommands of the kelpix tool. Each takes the arguments after its name
// (argv[0] is the subcommand's name) and returns the process exit status.
#pragma once

// Exit statuses shared by the subcommands.
constexpr int EXIT_OK = 0;
constexpr int EXIT_INPUT = 1;       // a file is missing, malformed, unwritable or too short
constexpr int EXIT_USAGE = 2;       // bad command line
constexpr int EXIT_NO_MATERIAL = 3; // too little voiced material to compare

int RunScore(int argc, char** argv);
int RunF0(int argc, char** argv);
