// An environment variable set (or, with a null value, removed) for a scope;
// its previous state comes back at the end of the scope. Also: the variables
// of a settings file taken in for the process, and the proxy settings cleared.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace kelpixtest {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Another value within the same scope (null removes the variable).
  void Set(const char* value) {
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets, for the rest of the process, each NAME=VALUE line of `path` (as the
// sound server fixture writes them); false when the file cannot be read.
inline bool LoadEnvFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0) setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  return true;
}

// Removes, for the rest of the process, the proxy settings and the
// certificate authority file: the tests' requests go straight to their
// servers on 127.0.0.1 and trust only an authority a test names.
inline void ClearProxyEnvironment() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                        "NO_PROXY", "CURL_CA_BUNDLE"})
    unsetenv(v);
}

}  // namespace kelpixtest
