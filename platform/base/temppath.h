// The temporary directory: $TMPDIR, or /tmp when that is unset or empty,
// always with a trailing '/'. A process may make it a private directory of
// its own (UsePrivateTempPath), and a thread may set its own directory (a
// host that runs several controls gives each its own).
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

// Makes the process's temporary directory a new private one: created with
// mkdtemp (mode 0700) in $TMPDIR (or /tmp) as "kelpix-XXXXXX", and removed
// with everything in it when the process exits (or RemovePrivateTempPath
// is called). Files in it are opened without following symbolic links.
// A second call keeps the first directory. False, with `error` set, when
// the directory cannot be made; the temporary directory is then unchanged.
bool UsePrivateTempPath(std::string* error = nullptr);
// Removes the private directory and everything in it now (for a process
// that ends without running its exit handlers); the temporary directory is
// $TMPDIR again afterwards.
void RemovePrivateTempPath();
// The private directory without a trailing '/', or empty when there is none.
std::string PrivateTempPath();
// Whether `path` names something inside the private directory.
bool IsInPrivateTempPath(const char* path);
