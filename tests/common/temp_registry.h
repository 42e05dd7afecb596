// The registry pointed at a fresh file in a private temporary directory for
// the lifetime of a test; the environment comes back afterwards. Throws
// (failing the test) when the directory cannot be made.
#pragma once

#include <string>

#include "platform/com/registry.h"
#include "tests/common/env.h"
#include "tests/common/temp_dir.h"

namespace kelpixtest {

class TempRegistry {
 public:
  TempRegistry() : dir_("kelpix-com"), file_(dir_.File("registry")), env_("KELPIX_REGISTRY", file_) {}

  const std::string& dir() const { return dir_.path(); }
  const std::string& file() const { return file_; }
  kelpix::reg::Tree Read() const {
    kelpix::reg::Tree t;
    kelpix::reg::Read(&t);
    return t;
  }

 private:
  TempDir dir_;
  std::string file_;
  ScopedEnv env_;
};

}  // namespace kelpixtest
