// Registering the control module and finding the registered class, its
// module and its event interface; the page URLs a container starts from.

#include "host/container/container.h"
#include "host/container/container_internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/base/appname.h"
#include "platform/com/activation.h"
#include "platform/com/connpt.h"
#include "platform/com/propbag.h"
#include "platform/com/registry.h"
#include "platform/com/site.h"
#include "platform/com/typelib.h"
#include "platform/ctl/olecontrol.h"
#include "platform/win/dialog.h"
#include "platform/win/msgbox.h"
#include "platform/win/window.h"

namespace fs = std::filesystem;

// "0x", eight digits and the NUL take 11 of the 16 bytes.
std::string HresultHex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

namespace {

// The error_code form returns false for a failed lookup instead of throwing. Links are followed,
// so a link to a regular file counts.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Why `dir` (which may not exist yet) cannot hold a new file: empty when it can.
std::string DirectoryProblem(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    // Only a missing path moves on to its parent; another stat error is the answer itself. For
    // /a/b/c with only /a present, the calls test c, b, then a, and /a decides.
    if (errno != ENOENT) return dir + ": " + std::strerror(errno);
    const fs::path parent = fs::path(dir).parent_path();
    // A relative path runs out of parents and the root is its own parent; either ends the
    // recursion.
    if (parent.empty() || parent == fs::path(dir)) return dir + ": " + std::strerror(ENOENT);
    return DirectoryProblem(parent.string());
  }
  if (!S_ISDIR(st.st_mode)) return dir + ": " + std::strerror(ENOTDIR);
  // Creating an entry in a directory takes both write and search permission.
  if (access(dir.c_str(), W_OK | X_OK) != 0) return dir + ": " + std::strerror(errno);
  return {};
}

}  // namespace

// Goes from the file to its directory to a trial file, so that the first obstacle met gives the
// most exact message. An empty result means none of these steps failed.
std::string RegistryWriteProblem() {
  const std::string file = kelpix::reg::RegistryFile();
  const std::string prefix = "cannot write the registry file " + file + ": ";
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return prefix + "it is a directory";
    // The existing file must be readable as well. O_NONBLOCK keeps the open from waiting when the
    // path is a FIFO.
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot read the registry file " + file + ": " + std::strerror(errno);
    close(fd);
  }
  // A bare file name has an empty parent path, which stands for the current directory.
  const fs::path dir = fs::path(file).parent_path();
  std::string why = DirectoryProblem(dir.empty() ? "." : dir.string());
  if (!why.empty()) {
    // Name the directory only when it is not the file's own.
    const std::string own = (dir.empty() ? std::string(".") : dir.string()) + ": ";
    // DirectoryProblem starts its text with the directory it stopped at. The file's own directory
    // is cut off, since the prefix already shows it; an ancestor's name stays.
    return prefix + (why.compare(0, own.size(), own) == 0 ? why.substr(own.size()) : why);
  }
  // The directory takes new files; the file is replaced through one beside it.
  std::string probe = file + ".tmp.XXXXXX";
  // mkostemp writes the name it chose over the XXXXXX in probe, so the unlink below removes just
  // this file. Creating it finds obstacles that permission bits do not show, such as a lack of
  // inodes.
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return prefix + std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return {};
}

namespace {

// Calls one registration export of a module.
HRESULT CallRegistrationExport(const std::string& modulePath, const char* exportName, std::string& error) {
  if (!FileExists(modulePath)) {
    error = "module " + modulePath + " not found";
    return CO_E_DLLNOTFOUND;
  }
  // RTLD_NOW makes a module with unresolved symbols fail here, with a message, and not in the
  // middle of the export call.
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = "cannot load " + modulePath + ": " + (why ? why : "unknown error");
    return CO_E_DLLNOTFOUND;
  }
  // Both exports take no arguments and return an HRESULT, so one pointer type serves them.
  auto fn = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle, exportName));
  HRESULT hr = CO_E_ERRORINDLL;
  if (!fn) {
    error = modulePath + " has no " + exportName;
  } else {
    hr = fn();
    // The usual cause of a failure is a registry file that cannot be written.
    if (FAILED(hr)) error = RegistryWriteProblem();
    // The registry file showed no problem, so the message falls back on the code itself, with a
    // hint for the two SELFREG values.
    if (FAILED(hr) && error.empty()) {
      const char* what = hr == SELFREG_E_TYPELIB ? " (type library)" : hr == SELFREG_E_CLASS ? " (classes)" : "";
      error = std::string(exportName) + " of " + modulePath + " failed with " + HresultHex(hr) + what +
              "; registry file " + kelpix::reg::RegistryFile();
    }
  }
  // Comes last because fn points into the module.
  dlclose(handle);
  return hr;
}

// The key CLSID\{clsid} of a registered ProgID.
std::optional<std::string> ClassKey(const char* progId, CLSID* clsidOut = nullptr) {
  // clsidOut is written only when the ProgID resolves.
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(progId, &clsid))) return std::nullopt;
  if (clsidOut) *clsidOut = clsid;
  return "CLSID\\" + GuidToString(clsid);
}

// A registry that cannot be read gives nullopt, so callers treat it like a value that is not
// there.
std::optional<std::string> ReadDefault(const std::string& relative) {
  kelpix::reg::Tree tree;
  if (kelpix::reg::Read(&tree) != ERROR_SUCCESS) return std::nullopt;
  return tree.GetValue(kelpix::reg::ClassesRoot(relative));
}

// Compares the files and not their spelling, so a link or relative path matches its target. An
// error, such as a missing file, counts as different.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

// The class's registry key gives the library's id and version; the loaded library then gives the
// coclass, whose defaultSource names the event interface. out is written only on success.
bool FindEventInterface(const CLSID& clsid, EventInterface& out, std::string& error) {
  const std::string key = "CLSID\\" + GuidToString(clsid);
  auto lib = ReadDefault(key + "\\TypeLib");
  std::optional<GUID> libid = lib ? GuidFromString(*lib) : std::nullopt;
  if (!libid) {
    error = "the control's class names no type library";
    return false;
  }
  // 1.0 stands when the Version value is missing or lacks either number: "2.1" gives 2 and 1,
  // while a lone "2" changes nothing.
  WORD major = 1, minor = 0;
  if (auto version = ReadDefault(key + "\\Version")) {
    unsigned ma = 0, mi = 0;
    if (std::sscanf(version->c_str(), "%u.%u", &ma, &mi) == 2) {
      major = static_cast<WORD>(ma);
      minor = static_cast<WORD>(mi);
    }
  }
  ComPtr<ITypeLib> tl;
  HRESULT hr = LoadRegTypeLib(*libid, major, minor, 0, tl.Receive());
  if (FAILED(hr)) {
    error = "the control's type library is not registered (" + HresultHex(hr) + ")";
    return false;
  }
  for (const TypeInfoDesc& t : tl->Describe().types) {
    if (t.kind != TKIND_COCLASS || !IsEqualGUID(t.guid, clsid)) continue;
    // The coclass holds only the GUID of its source, so the same flat list is searched again for
    // the interface itself.
    for (const TypeInfoDesc& e : tl->Describe().types) {
      if (e.kind == TKIND_DISPATCH && IsEqualGUID(e.guid, t.defaultSource)) {
        out.iid = e.guid;
        out.desc = e;
        return true;
      }
    }
  }
  error = "the control's type library describes no event interface for its class";
  return false;
}

// ---- Module and registration ----------------------------------------------

std::vector<std::string> ModuleCandidates() {
  // The order is the preference, since FindModule takes the first that exists: the module beside
  // the executable comes before paths fixed at build time.
  std::vector<std::string> out;
  const std::string exe = GetExecutablePath();
  if (!exe.empty()) out.push_back((fs::path(exe).parent_path() / "kelpix.so").string());
#ifdef KELPIX_RELATIVE_MODULE
  // An installed program: its module in <prefix>/lib/kelpix.
  if (!exe.empty()) out.push_back((fs::path(exe).parent_path() / KELPIX_RELATIVE_MODULE).lexically_normal().string());
#endif
#ifdef KELPIX_BUILD_MODULE
  out.push_back(KELPIX_BUILD_MODULE);
#endif
#ifdef KELPIX_INSTALLED_MODULE
  out.push_back(KELPIX_INSTALLED_MODULE);
#endif
  return out;
}

std::string FindModule() {
  for (const std::string& c : ModuleCandidates())
    if (FileExists(c)) return c;
  return {};
}

HRESULT RegisterModule(const std::string& modulePath, std::string& error) {
  return CallRegistrationExport(modulePath, "DllRegisterServer", error);
}

HRESULT UnregisterModule(const std::string& modulePath, std::string& error) {
  return CallRegistrationExport(modulePath, "DllUnregisterServer", error);
}

std::optional<std::string> RegisteredModule(const char* progId) {
  // nullopt covers both an unknown ProgID and a class without a module path.
  auto key = ClassKey(progId);
  if (!key) return std::nullopt;
  return ReadDefault(*key + "\\InprocServer32");
}

// With an empty modulePath, a registered module that still exists is good enough. A named module
// is registered unless the current registration already leads to the same file. `registered`
// becomes true only when this call did the work.
bool EnsureRegistered(const std::string& modulePath, std::string& error, bool* registered) {
  if (registered) *registered = false;
  const std::optional<std::string> current = RegisteredModule();
  std::string wanted = modulePath;
  if (wanted.empty()) {
    if (current && FileExists(*current)) return true;
    wanted = FindModule();
    if (wanted.empty()) {
      error = "the control module kelpix.so was not found (looked in:";
      for (const std::string& c : ModuleCandidates()) error += " " + c;
      error += "); name it with --module FILE";
      return false;
    }
  } else if (current && SameFile(*current, wanted)) {
    return true;
  }
  // dlopen searches the library path for a name without a slash; an absolute path names the file
  // itself. If it cannot be worked out, the name is used as given.
  std::error_code ec;
  const fs::path absolute = fs::absolute(wanted, ec);
  if (!ec) wanted = absolute.lexically_normal().string();
  if (FAILED(RegisterModule(wanted, error))) return false;
  // A success code alone is not enough: the ProgID must now lead to a module path.
  if (!RegisteredModule()) {
    error = wanted + " registered, but " + KELPIX_PROGID + " still does not resolve";
    return false;
  }
  if (registered) *registered = true;
  return true;
}

// ---- Page URLs and file names ----------------------------------------------

std::string FileUrlOfDirectory(const std::string& dir) {
  std::string path = dir;
  // The closing slash makes relative names resolve inside the directory instead of beside it.
  if (path.empty() || path.back() != '/') path += '/';
  std::string url = "file://";
  static const char* hex = "0123456789ABCDEF";
  // Unsigned, because isalnum may not be given a negative value and c >> 4 must stay within 0 to
  // 15.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c)) {
      url += static_cast<char>(c);
    } else {
      // The high half comes first: a space, 0x20, becomes %20.
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

std::string DefaultPageUrl() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The root stands in when the current directory cannot be found, for example after its removal.
  return FileUrlOfDirectory(ec ? "/" : cwd.string());
}

bool IsWebUrl(const std::string& name) {
  auto starts = [&](const char* scheme) {
    const size_t n = std::strlen(scheme);
    return name.size() >= n && strncasecmp(name.c_str(), scheme, n) == 0;
  };
  return starts("http://") || starts("https://");
}
