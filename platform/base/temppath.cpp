/*
 * Resolves the temporary directory in three steps: the calling thread's override, then the
 * process's private directory, then the environment. The override is thread-local and needs no
 * lock, while the private name is shared and is read and written under g_privateLock.
 * UsePrivateTempPath creates that directory and registers its removal at exit.
 */
#include "platform/base/temppath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace {
thread_local std::string t_override;

std::mutex g_privateLock;
std::string g_private;  // without a trailing '/'; guarded by g_privateLock

std::string EnvironmentPath() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string Current() {
  std::string path = t_override;
  if (path.empty()) {
    std::lock_guard<std::mutex> lock(g_privateLock);
    path = g_private;
  }
  if (path.empty()) path = EnvironmentPath();
  // EnvironmentPath falls back to "/tmp", so the path is not empty here and back() is valid.
  if (path.back() != '/') path += '/';
  return path;
}

void RemoveAtExit() { RemovePrivateTempPath(); }
}  // namespace

DWORD GetTempPathA(DWORD bufferLength, char* buffer) {
  std::string path = Current();
  // For "/tmp/" a buffer of 6 is needed: a size of 5 copies nothing and returns 6, while success
  // returns 5.
  if (buffer == nullptr || path.size() + 1 > bufferLength) return static_cast<DWORD>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

void SetThreadTempPath(const std::string& directory) {
  t_override = directory;
  if (!t_override.empty() && t_override.back() != '/') t_override += '/';
}

bool UsePrivateTempPath(std::string* error) {
  static std::once_flag registered;
  std::lock_guard<std::mutex> lock(g_privateLock);
  if (!g_private.empty()) return true;
  std::string base = EnvironmentPath();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A base of "/" is dropped so that the name does not start with two slashes. mkdtemp then
  // replaces the X's in place, which makes tmpl the final name.
  std::string tmpl = (base == "/" ? "" : base) + "/kelpix-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    if (error) *error = "cannot make a private temporary directory in " + base + ": " + std::strerror(errno);
    return false;
  }
  g_private = tmpl;
  std::call_once(registered, [] { std::atexit(RemoveAtExit); });
  return true;
}

void RemovePrivateTempPath() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_privateLock);
    // Taking the name under the lock and deleting after it keeps slow disk work out of the lock,
    // and a second call finds an empty name and returns.
    dir.swap(g_private);
  }
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // removes links, never what they name
}

std::string PrivateTempPath() {
  std::lock_guard<std::mutex> lock(g_privateLock);
  return g_private;
}

bool IsInPrivateTempPath(const char* path) {
  if (path == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_privateLock);
  const size_t n = g_private.size();
  // The '/' after the prefix is required, so a sibling whose name merely begins with the private
  // directory's name does not match.
  return n > 0 && std::strncmp(path, g_private.c_str(), n) == 0 && path[n] == '/';
}
