// Helpers shared by the subcommands: messages and reading wave files with a
// report of what went wrong.
#pragma once

#include <string>

#include "view/voice_analysis.h"

// Writes "kelpix: " + the formatted message + newline to standard error.
void CliError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, as "kelpix: warning: ...".
void CliWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sample rate that a file declares, or the system's 44,000 when it declares none.
unsigned DeclaredRate(const CVoiceAnalysis::WaveFileInfo& info, const char* path);

// Reads `path` into `buffer` (MAX_WAVE_SAMPLES entries) as the view does,
// trimmed unless `trim` is false. Reports a missing or malformed file on
// standard error and returns false; warns about data that does not fit the
// buffer or runs short of its declared size. `rawCount` receives the samples
// read before trimming.
bool LoadWave(CVoiceAnalysis& analysis, const char* path, short* buffer, int& count,
              bool trim, CVoiceAnalysis::WaveFileInfo& info, int& rawCount);

// Fewest samples the pitch tracker analyses.
constexpr int MIN_ANALYSIS_SAMPLES = 440;

// Reports a buffer too short to analyse and returns false; true when it is long enough.
bool CheckLongEnough(const char* path, int count, int rawCount, bool trimmed);

// Matches "--name VALUE" and "--name=VALUE" at argv[i]; advances i past the value.
// Returns false when argv[i] is not the option; sets `missing` when the value is absent.
bool TakeOption(int argc, char** argv, int& i, const char* name, std::string& value, bool& missing);
