// Points the registry at a fresh file in a temporary directory for the
// lifetime of a test, and restores the environment afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/com/registry.h"

class TempRegistry {
 public:
  TempRegistry() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelpix-com-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
    if (const char* old = std::getenv("KELPIX_REGISTRY")) old_ = old;
    file_ = dir_ + "/registry";
    setenv("KELPIX_REGISTRY", file_.c_str(), 1);
  }
  ~TempRegistry() {
    if (old_)
      setenv("KELPIX_REGISTRY", old_->c_str(), 1);
    else
      unsetenv("KELPIX_REGISTRY");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  const std::string& file() const { return file_; }
  kelpix::reg::Tree Read() const {
    kelpix::reg::Tree t;
    kelpix::reg::Read(&t);
    return t;
  }

 private:
  std::string dir_, file_;
  std::optional<std::string> old_;
};
