/*
 * Derives the application name from the running executable's path on the first request and caches
 * it under a mutex. A name set beforehand, even an empty one, prevents the derivation.
 */
#include "platform/base/appname.h"

#include <unistd.h>

#include <mutex>

#include "platform/base/types.h"

namespace {
std::mutex g_mutex;
std::string g_name;
bool g_set = false;
}  // namespace

std::string GetExecutablePath() {
  std::string buf(MAX_PATH, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink gives no sign of truncation, so a completely filled buffer counts as cut off and is
    // doubled.
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string AppNameFromPath(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  // A leading dot is no extension: ".profile" stays whole, while "tool.tar.gz" becomes "tool.tar".
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

std::string AfxGetAppName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_set) {
    g_name = AppNameFromPath(GetExecutablePath());
    g_set = true;
  }
  return g_name;
}

void AfxSetAppName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_name = name;
  g_set = true;
}
