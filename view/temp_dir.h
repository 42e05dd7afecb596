// The temporary directory that recordings and downloads go to.
#pragma once

#include <string>

// The platform's temporary directory (GetTempPathA: $TMPDIR or /tmp, or the
// calling thread's own), always with a trailing '/'.
// File names are formed from it as "%s/name.wav", so they hold a doubled
// '/' before the name.
std::string GetTempDirectory();

// GetTempDirectory() formatted into "%s/<name>", e.g. "/tmp//recout.wav".
std::string GetTempFilePath(const char* name);
