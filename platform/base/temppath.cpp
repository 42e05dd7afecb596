#include "platform/base/temppath.h"

#include <cstdlib>
#include <cstring>

namespace {
thread_local std::string t_override;

std::string Current() {
  std::string path = t_override;
  if (path.empty()) {
    const char* dir = std::getenv("TMPDIR");
    path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  }
  if (path.back() != '/') path += '/';
  return path;
}
}  // namespace

DWORD GetTempPathA(DWORD bufferLength, char* buffer) {
  std::string path = Current();
  if (buffer == nullptr || path.size() + 1 > bufferLength) return static_cast<DWORD>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

void SetThreadTempPath(const std::string& directory) {
  t_override = directory;
  if (!t_override.empty() && t_override.back() != '/') t_override += '/';
}
