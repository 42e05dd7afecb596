// The temporary directory: $TMPDIR, or /tmp when that is unset or empty,
// always with a trailing '/'. A thread may set its own directory (a host
// that runs several controls gives each its own).
#pragma once

#include <string>

#include "platform/base/types.h"

// Copies the directory with its trailing '/' into `buffer` and returns its
// length without the terminator. When `bufferLength` is too small, copies
// nothing and returns the size needed, terminator included.
DWORD GetTempPathA(DWORD bufferLength, char* buffer);

// Sets the calling thread's temporary directory (empty: back to the
// process's). A trailing '/' is added when missing.
void SetThreadTempPath(const std::string& directory);
