// Registers or unregisters an in-process server module, like an installer:
//   module_regsvr [-q] [-u] [-n count] <module>
// Prints each failing result (not with -q); exits 0 when every call answered S_OK.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/activation.h"

int main(int argc, char** argv) {
  bool unregister = false;
  bool quiet = false;
  int count = 1;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-q") == 0) {
      quiet = true;
    } else if (std::strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else {
      path = argv[i];
    }
  }
  if (!path) {
    std::fprintf(stderr, "usage: module_regsvr [-q] [-u] [-n count] <module>\n");
    return 2;
  }
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto entry =
      reinterpret_cast<PFN_DllRegisterServer>(dlsym(module, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  if (!entry) return 2;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    HRESULT hr = entry();
    if (hr != S_OK) {
      if (!quiet) std::fprintf(stderr, "call %d: 0x%08X\n", i, static_cast<unsigned>(hr));
      ++failures;
    }
  }
  dlclose(module);
  return failures ? 1 : 0;
}
