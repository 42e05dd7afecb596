/*
 * Starts the scripted Python server as a child process and reads back the log it writes, one
 * request per line. The remaining helpers make the expected body bytes, handle small files and
 * pick string fields out of a log line.
 */
#include "tests/net/net_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

ScriptedServer::ScriptedServer(const std::string& dir, const std::string& name, const std::string& cert,
                               const std::string& key)
    : log_(dir + "/" + name + ".log"), child_([&] {
        // The lambda reads log_, so log_ must stay declared before child_ in the class.
        std::vector<std::string> argv = {"python3", SourceDir() + "/tests/net/scripted_server.py", "--log", log_};
        if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
        return argv;
      }()) {}

// Reads the log from its start on each call and skips empty lines.
std::string ScriptedServer::LastRequest() const {
  std::ifstream in(log_);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

int ScriptedServer::RequestCount() const {
  std::ifstream in(log_);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (!line.empty()) ++n;
  return n;
}

std::string SourceDir() {
  const char* dir = std::getenv("KELPIX_SOURCE_DIR");
  return dir ? dir : KELPIX_NET_TEST_SOURCE_DIR;
}

std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> v(n);
  // Gives 3, 10, 17 and so on, wrapping at i = 36, where 255 becomes 4. The pattern repeats after
  // 251 bytes, which fits no power-of-two block, so lost or swapped blocks show up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
  return v;
}

bool ReadFile(const std::string& path, std::vector<unsigned char>& out) {
  std::optional<std::string> text = kelpixtest::ReadFileIf(path);
  if (!text) return false;
  out.assign(text->begin(), text->end());
  return true;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string JsonField(const std::string& json, const std::string& key) {
  std::string scope = json;
  std::string name = key;
  // The eight characters of the prefix are cut off and the search starts at the "headers" object,
  // so "headers.accept" cannot match a field before it.
  if (key.rfind("headers.", 0) == 0) {
    size_t at = json.find("\"headers\"");
    if (at == std::string::npos) return {};
    scope = json.substr(at);
    name = key.substr(8);
  }
  // The key goes into the pattern as it is. Escaped quotes do not end the value, and escapes are
  // returned undecoded.
  std::regex field("\"" + name + "\": \"((?:[^\"\\\\]|\\\\.)*)\"");
  std::smatch m;
  return std::regex_search(scope, m, field) ? m[1].str() : std::string();
}
