// A private directory for one test, removed with everything in it at the end.
// With `asTmpdir`, it is also $TMPDIR for the test's duration (the code under
// test puts its temporary files there), and the previous value comes back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/common/env.h"

namespace kelpixtest {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelpix-test", bool asTmpdir = false) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = buf.data();
    if (asTmpdir) tmpdir_.emplace("TMPDIR", path_);
  }
  ~TempDir() {
    tmpdir_.reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Where code that forms "%s/name" from the temporary directory ($TMPDIR
  // with its '/') puts a file.
  std::string TempFile(const std::string& name) const { return path_ + "//" + name; }

 private:
  std::string path_;
  std::optional<ScopedEnv> tmpdir_;
};

}  // namespace kelpixtest
