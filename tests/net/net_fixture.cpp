#include "tests/net/net_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ChildServer::ChildServer(const std::vector<std::string>& argv, bool quiet) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string text;
  std::regex portLine("[Pp][Oo][Rr][Tt] ([0-9]+)");
  std::smatch m;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::regex_search(text, m, portLine) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!std::regex_search(text, m, portLine)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error(argv[0] + " did not report a port: " + text);
  }
  port_ = std::stoi(m[1]);
}

ChildServer::~ChildServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

ScriptedServer::ScriptedServer(const std::string& dir, const std::string& name, const std::string& cert,
                               const std::string& key)
    : log_(dir + "/" + name + ".log"), child_([&] {
        std::vector<std::string> argv = {"python3", SourceDir() + "/tests/net/scripted_server.py", "--log", log_};
        if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
        return argv;
      }()) {}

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
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
  return v;
}

bool ReadFile(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string JsonField(const std::string& json, const std::string& key) {
  std::string scope = json;
  std::string name = key;
  if (key.rfind("headers.", 0) == 0) {
    size_t at = json.find("\"headers\"");
    if (at == std::string::npos) return {};
    scope = json.substr(at);
    name = key.substr(8);
  }
  std::regex field("\"" + name + "\": \"((?:[^\"\\\\]|\\\\.)*)\"");
  std::smatch m;
  return std::regex_search(scope, m, field) ? m[1].str() : std::string();
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

void ClearProxyEnvironment() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE"})
    unsetenv(v);
}
