#include "platform/base/appname.h"

#include <mutex>
#include <unistd.h>

namespace {
std::mutex g_mutex;
std::string g_name;
bool g_set = false;

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string AppNameFromPath(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

std::string AfxGetAppName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_set) {
    g_name = AppNameFromPath(ExecutablePath());
    g_set = true;
  }
  return g_name;
}

void AfxSetAppName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_name = name;
  g_set = true;
}
