/*
 * Fetches the temporary directory, with a second call into a heap buffer for long paths, and
 * prefixes file names with it.
 */
#include "view/temp_dir.h"

#include <vector>

#include "platform/base/temppath.h"

std::string GetTempDirectory() {
  char path[MAX_PATH];
  DWORD length = GetTempPathA(MAX_PATH, path);
  if (length < static_cast<DWORD>(MAX_PATH)) return std::string(path, length);
  std::vector<char> longer(length + 1);
  DWORD got = GetTempPathA(length + 1, longer.data());
  // A path that outgrew the buffer between the two calls gives an empty string.
  return got <= length ? std::string(longer.data(), got) : std::string();
}

std::string GetTempFilePath(const char* name) { return GetTempDirectory() + "/" + name; }
