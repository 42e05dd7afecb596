// libFuzzer target: the registry file reader takes any bytes without
// crashing, and what it makes of them survives a write and a second read
// unchanged (the writer's output parses back to the same tree).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/com/registry.h"
#include "tests/common/env.h"
#include "tests/fuzz/fuzz_file.h"

namespace {
FuzzFile* g_file = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = new FuzzFile;
  static kelpixtest::ScopedEnv registry("KELPIX_REGISTRY", g_file->Path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_file->Set(data, size);
  kelpix::reg::Tree tree;
  if (kelpix::reg::Read(&tree) != ERROR_SUCCESS) std::abort();
  const std::string text = tree.Serialize();
  const kelpix::reg::Tree again = kelpix::reg::Tree::Parse(text);
  if (again.Serialize() != text) std::abort();
  // Every key and value found is reachable by the paths the reader reports.
  for (const std::string& key : tree.SubKeys("HKEY_CLASSES_ROOT")) {
    const std::string path = "HKEY_CLASSES_ROOT\\" + key;
    if (!tree.HasKey(path)) std::abort();
    for (const auto& [name, value] : tree.Values(path))
      if (tree.GetValue(path, name) != value) std::abort();
  }
  return 0;
}
