// A test server started as a child process that prints "PORT <n>" (or
// "port <n>") once it listens; stopped with a signal at destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kelpixtest {

class ChildServer {
 public:
  // Starts `argv` (looked up on PATH) and waits, at most 30 s, for its port.
  // `quiet` sends its standard error to /dev/null.
  explicit ChildServer(const std::vector<std::string>& argv, bool quiet = false, int stopSignal = SIGKILL)
      : stopSignal_(stopSignal) {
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
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((port_ = ReportedPort(text)) == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (port_ == 0) {
      Stop(SIGKILL);
      throw std::runtime_error(argv[0] + " did not report a port: " + text);
    }
  }
  ~ChildServer() { Stop(stopSignal_); }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  int port() const { return port_; }

 private:
  // The port of the first whole line holding "PORT <n>" or "port <n>", else 0.
  static int ReportedPort(const std::string& text) {
    for (const char* key : {"PORT ", "port "}) {
      size_t at = text.find(key);
      if (at == std::string::npos) continue;
      size_t end = text.find('\n', at);
      if (end == std::string::npos) continue;
      if (std::isdigit(static_cast<unsigned char>(text[at + 5]))) return std::atoi(text.c_str() + at + 5);
    }
    return 0;
  }
  void Stop(int signal) {
    if (pid_ > 0) {
      kill(pid_, signal);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int stopSignal_;
};

}  // namespace kelpixtest
