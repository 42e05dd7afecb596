/*
 * Keeps a tree of keys and string values in one text file and offers a handle-based API over it.
 * Tree is the in-memory form, indexed by lower-cased canonical path, and Parse and Serialize
 * convert it from and to text. Queries parse the file afresh through Read; changes go through
 * Update, which locks, re-reads, applies a callback and replaces the file. A handle holds only a
 * path, so no key data is cached between calls, and a key can vanish while a handle to it is open.
 */
#include "platform/com/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/com/strutil.h"

namespace kelpix::reg {
namespace {

using kelpix::com::EqualsIgnoreCase;
using kelpix::com::ToLowerAscii;

constexpr const char* kHeader = "KELPIX-REGISTRY 1";
constexpr const char* kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

// Empty components are dropped, so doubled, leading and trailing backslashes do not matter. The
// parts are views into `path`, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Encode(std::string_view s, std::string_view special) { return kelpix::com::PercentEncode(s, special); }

std::optional<std::string> Decode(std::string_view s) { return kelpix::com::PercentDecode(s); }

}  // namespace

// Gives the root its fixed spelling and rejoins the rest with single backslashes:
// "hkey_current_user\\Soft\" becomes "HKEY_CURRENT_USER\Soft". The case of the later parts is
// kept, so lookups must still lower it. An empty path or an unknown root yields nullopt.
std::optional<std::string> Tree::Normalize(std::string_view path) {
  auto parts = Split(path);
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const char* root : kRoots)
    if (EqualsIgnoreCase(parts[0], root)) out = root;
  if (out.empty()) return std::nullopt;
  for (size_t i = 1; i < parts.size(); ++i) {
    out += '\\';
    out += parts[i];
  }
  return out;
}

Tree::Key* Tree::Find(std::string_view path) {
  auto n = Normalize(path);
  if (!n) return nullptr;
  auto it = keys_.find(ToLowerAscii(*n));
  return it == keys_.end() ? nullptr : &it->second;
}

// The cast lets both overloads share one lookup; the non-const one changes nothing.
const Tree::Key* Tree::Find(std::string_view path) const { return const_cast<Tree*>(this)->Find(path); }

bool Tree::HasKey(std::string_view path) const { return Find(path) != nullptr; }

// Adds every missing ancestor too, and succeeds if the key already exists.
bool Tree::CreateKey(std::string_view path) {
  auto n = Normalize(path);
  if (!n) return false;
  // Create from the top, so existing ancestors keep their case.
  std::string current;
  for (auto part : Split(*n)) {
    if (!current.empty()) current += '\\';
    current += part;
    std::string lower = ToLowerAscii(current);
    auto it = keys_.find(lower);
    if (it == keys_.end()) {
      keys_[lower].path = current;
    } else {
      // Continue with the stored spelling: with "HKEY_CLASSES_ROOT\Foo" present, creating
      // "HKEY_CLASSES_ROOT\foo\Bar" stores "HKEY_CLASSES_ROOT\Foo\Bar".
      current = it->second.path;
    }
  }
  return true;
}

bool Tree::DeleteTree(std::string_view path) {
  auto n = Normalize(path);
  if (!n) return false;
  std::string lower = ToLowerAscii(*n);
  auto it = keys_.find(lower);
  if (it == keys_.end()) return false;
  // The trailing backslash keeps siblings out: deleting "foo" must not take "foobar". The search
  // restarts at the prefix because "foo bar" sorts between "foo" and "foo\x", a space being lower
  // than a backslash.
  std::string prefix = lower + '\\';
  keys_.erase(it);
  for (auto c = keys_.lower_bound(prefix); c != keys_.end() && c->first.compare(0, prefix.size(), prefix) == 0;)
    c = keys_.erase(c);
  return true;
}

// Creates the key if needed, so the Find below cannot fail. Setting an existing name in another
// case replaces both its data and its spelling.
bool Tree::SetValue(std::string_view path, std::string_view name, std::string_view data) {
  if (!CreateKey(path)) return false;
  Key* k = Find(path);
  k->values[ToLowerAscii(name)] = {std::string(name), std::string(data)};
  return true;
}

std::optional<std::string> Tree::GetValue(std::string_view path, std::string_view name) const {
  const Key* k = Find(path);
  if (!k) return std::nullopt;
  auto it = k->values.find(ToLowerAscii(name));
  if (it == k->values.end()) return std::nullopt;
  return it->second.second;
}

bool Tree::DeleteValue(std::string_view path, std::string_view name) {
  Key* k = Find(path);
  return k && k->values.erase(ToLowerAscii(name)) > 0;
}

std::vector<std::string> Tree::SubKeys(std::string_view path) const {
  std::vector<std::string> out;
  auto n = Normalize(path);
  if (!n) return out;
  std::string prefix = ToLowerAscii(*n) + '\\';
  for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    // Without a further backslash after the prefix the entry is a direct child; deeper ones are
    // passed over. Lowering ASCII keeps the length, so the prefix size also fits the stored path.
    if (it->first.find('\\', prefix.size()) == std::string::npos) out.push_back(it->second.path.substr(prefix.size()));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Tree::Values(std::string_view path) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (const Key* k = Find(path))
    for (const auto& [lower, v] : k->values) out.push_back(v);
  return out;
}

// Each key is a "[path]" line followed by its "name=data" lines, with the unnamed default value
// written as "@".
std::string Tree::Serialize() const {
  std::string out = kHeader;
  out += '\n';
  for (const auto& [lower, key] : keys_) {
    out += '[' + Encode(key.path, "[]") + "]\n";
    for (const auto& [lname, v] : key.values) {
      // These characters have a meaning in the line format: a raw "=" would end the name early, a
      // leading "[" would look like a key line, and a name that is just "@" would read as the
      // default value.
      out += v.first.empty() ? std::string("@") : Encode(v.first, "=@[]");
      out += '=' + Encode(v.second, "") + '\n';
    }
  }
  return out;
}

// Lines that do not fit the format are skipped and parsing goes on, so a Tree is returned for any
// text.
Tree Tree::Parse(std::string_view text) {
  Tree t;
  std::string current;  // canonical path of the key being read; empty: none
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line == kHeader) continue;
    if (line.front() == '[') {
      // Clear before validating: if this key line is bad, the values below it are dropped instead
      // of landing in the previous key.
      current.clear();
      if (line.size() < 2 || line.back() != ']') continue;
      auto path = Decode(line.substr(1, line.size() - 2));
      if (!path) continue;
      auto n = Normalize(*path);
      if (!n) continue;
      t.CreateKey(*n);
      current = *n;
      continue;
    }
    if (current.empty()) continue;
    // The first "=" ends the name, so data may itself contain "=": "a=b=c" gives name "a" and data
    // "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view rawName = line.substr(0, eq);
    std::optional<std::string> name = rawName == "@" ? std::optional<std::string>("") : Decode(rawName);
    auto data = Decode(line.substr(eq + 1));
    // An empty name may come only from "@"; a line such as "=x" is ignored.
    if (!name || !data || (rawName != "@" && name->empty())) continue;
    t.SetValue(current, *name, *data);
  }
  return t;
}

std::string ClassesRoot(std::string_view relative) { return "HKEY_CLASSES_ROOT\\" + std::string(relative); }

namespace {

std::string HomeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/tmp";
}

// Creates the directories leading to `file`.
bool MakeParents(const std::string& file) {
  // Starting at 1 skips the leading slash: "/a/b/file" makes "/a" and then "/a/b". Directories
  // that already exist are accepted.
  for (size_t i = 1; i < file.size(); ++i) {
    if (file[i] != '/') continue;
    std::string dir = file.substr(0, i);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

LONG ReadFile(const std::string& file, std::string* out) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that does not exist yet counts as an empty registry, which lets the first Update create
  // it.
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTREAD;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return ERROR_CANTREAD;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ERROR_SUCCESS;
}

// Writes a temporary file beside the target and renames it over. Being in the same directory keeps
// the rename within one file system, so a reader finds either the old content or the new, never a
// part.
LONG WriteAtomically(const std::string& file, const std::string& content) {
  std::string tmpl = file + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ERROR_CANTWRITE;
  size_t done = 0;
  bool ok = true;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure too, or the loop might never end.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flush before the rename, so that the new name does not come to refer to data that never
  // reached the disk.
  ok = ok && fsync(fd) == 0;
  // close comes first in the expression so the descriptor is closed even after an earlier failure.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(name.data(), file.c_str()) == 0;
  if (!ok) {
    unlink(name.data());
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// KELPIX_REGISTRY names the file itself and wins; XDG_CONFIG_HOME is a base directory and is
// ignored unless absolute.
std::string RegistryFile() {
  if (const char* p = std::getenv("KELPIX_REGISTRY"); p && *p) return p;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::string(x) + "/kelpix/registry";
  return HomeDirectory() + "/.config/kelpix/registry";
}

// Takes no lock, because WriteAtomically swaps in whole files. On failure *tree is left as it was.
LONG Read(Tree* tree) {
  std::string text;
  if (LONG rc = ReadFile(RegistryFile(), &text); rc != ERROR_SUCCESS) return rc;
  *tree = Tree::Parse(text);
  return ERROR_SUCCESS;
}

// Runs `change` on a fresh tree under an exclusive lock and saves only if it returns
// ERROR_SUCCESS; any other code is passed back and the file stays as it was. `change` must not
// call Update: flock treats the second open as a separate owner, so it would wait for itself
// forever.
LONG Update(const std::function<LONG(Tree&)>& change) {
  std::string file = RegistryFile();
  if (!MakeParents(file)) return ERROR_CANTWRITE;
  // The lock needs its own file: each save renames a new file into place, so a lock on the
  // registry file would not stop a process that opens the new one.
  std::string lockName = file + ".lock";
  int lock = open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return ERROR_CANTWRITE;
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lock);
      return ERROR_CANTWRITE;
    }
  }
  std::string text;
  LONG rc = ReadFile(file, &text);
  if (rc == ERROR_SUCCESS) {
    Tree tree = Tree::Parse(text);
    rc = change(tree);
    if (rc == ERROR_SUCCESS) rc = WriteAtomically(file, tree.Serialize());
  }
  close(lock);  // releases the lock
  return rc;
}

}  // namespace kelpix::reg

// ---- Handle-based API -------------------------------------------------------

struct RegKeyHandle {
  std::string path;  // canonical full path
};

namespace {

using kelpix::reg::Tree;

// Predefined handles are plain numbers and not pointers, so this test must come before a handle is
// dereferenced or deleted.
bool IsPredefined(HKEY k) {
  auto v = reinterpret_cast<std::uintptr_t>(k);
  return v >= 0x80000000u && v <= 0x80000002u;
}

std::optional<std::string> KeyPath(HKEY key, const char* subKey) {
  std::string base;
  if (IsPredefined(key)) {
    static const char* roots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};
    // The table follows the handle numbers: 0x80000002 gives index 2, HKEY_LOCAL_MACHINE.
    base = roots[reinterpret_cast<std::uintptr_t>(key) - 0x80000000u];
  } else if (key) {
    base = key->path;
  } else {
    return std::nullopt;
  }
  if (subKey && *subKey) base += std::string("\\") + subKey;
  return Tree::Normalize(base);
}

LONG OpenHandle(const std::string& path, PHKEY result) {
  *result = new (std::nothrow) RegKeyHandle{path};
  return *result ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

// Copies `data` with a NUL into a caller's buffer of *cb bytes.
LONG CopyOut(const std::string& data, BYTE* out, DWORD* cb) {
  DWORD need = static_cast<DWORD>(data.size() + 1);
  if (!out) {
    if (cb) *cb = need;
    return ERROR_SUCCESS;
  }
  if (!cb) return ERROR_INVALID_PARAMETER;
  DWORD have = *cb;
  *cb = need;
  if (have < need) return ERROR_MORE_DATA;
  std::memcpy(out, data.c_str(), need);
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegCreateKeyA(HKEY key, const char* subKey, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto path = KeyPath(key, subKey);
  if (!path) return ERROR_INVALID_HANDLE;
  LONG rc = kelpix::reg::Update([&](Tree& t) { return t.CreateKey(*path) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER; });
  if (rc != ERROR_SUCCESS) return rc;
  // Opened only after the file was updated, so a failed save leaves *result null and nothing to
  // close.
  return OpenHandle(*path, result);
}

LONG RegOpenKeyA(HKEY key, const char* subKey, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto path = KeyPath(key, subKey);
  if (!path) return ERROR_INVALID_HANDLE;
  Tree t;
  if (LONG rc = kelpix::reg::Read(&t); rc != ERROR_SUCCESS) return rc;
  // A path without a backslash is a bare root, which opens even when nothing is stored under it
  // yet.
  if (!t.HasKey(*path) && path->find('\\') != std::string::npos) return ERROR_FILE_NOT_FOUND;
  return OpenHandle(*path, result);
}

LONG RegCloseKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!IsPredefined(key)) delete key;
  return ERROR_SUCCESS;
}

// Sets the key's default value, stored under the empty name, and creates the key if it is missing.
// RegSetValueExA requires an existing key.
LONG RegSetValueA(HKEY key, const char* subKey, DWORD type, const char* data, DWORD) {
  if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
  auto path = KeyPath(key, subKey);
  if (!path) return ERROR_INVALID_HANDLE;
  std::string value = data;
  return kelpix::reg::Update(
      [&](Tree& t) { return t.SetValue(*path, "", value) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER; });
}

LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* cbData) {
  auto path = KeyPath(key, subKey);
  if (!path) return ERROR_INVALID_HANDLE;
  // A negative size must be refused before the cast below, which would turn it into a huge
  // capacity.
  if (data && (!cbData || *cbData < 0)) return ERROR_INVALID_PARAMETER;
  Tree t;
  if (LONG rc = kelpix::reg::Read(&t); rc != ERROR_SUCCESS) return rc;
  if (!t.HasKey(*path)) return ERROR_FILE_NOT_FOUND;
  // An existing key without a default value reads as an empty string, with size 1 for the NUL.
  std::string value = t.GetValue(*path).value_or("");
  DWORD cb = cbData ? static_cast<DWORD>(*cbData) : 0;
  LONG rc = CopyOut(value, reinterpret_cast<BYTE*>(data), &cb);
  if (cbData) *cbData = static_cast<LONG>(cb);
  return rc;
}

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  if (type != REG_SZ || (!data && cbData)) return ERROR_INVALID_PARAMETER;
  auto path = KeyPath(key, nullptr);
  if (!path) return ERROR_INVALID_HANDLE;
  std::string value(reinterpret_cast<const char*>(data), cbData);
  // Callers may count the terminator or not: "abc" passed as 3 or 4 bytes is stored as 3
  // characters, and CopyOut adds the NUL back on reading.
  value.resize(std::strlen(value.c_str()));  // ends at the first NUL
  std::string name = valueName ? valueName : "";
  return kelpix::reg::Update([&](Tree& t) {
    // Checked inside the update, under the lock, because another process may have deleted the key
    // since the handle was opened. Without this, SetValue would quietly create it again.
    if (!t.HasKey(*path)) return ERROR_KEY_DELETED;
    t.SetValue(*path, name, value);
    return ERROR_SUCCESS;
  });
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* cbData) {
  auto path = KeyPath(key, nullptr);
  if (!path) return ERROR_INVALID_HANDLE;
  Tree t;
  if (LONG rc = kelpix::reg::Read(&t); rc != ERROR_SUCCESS) return rc;
  auto value = t.GetValue(*path, valueName ? valueName : "");
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = REG_SZ;
  return CopyOut(*value, data, cbData);
}

LONG RegDeleteValueA(HKEY key, const char* valueName) {
  auto path = KeyPath(key, nullptr);
  if (!path) return ERROR_INVALID_HANDLE;
  std::string name = valueName ? valueName : "";
  return kelpix::reg::Update(
      [&](Tree& t) { return t.DeleteValue(*path, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
}

LONG RegDeleteTreeA(HKEY key, const char* subKey) {
  auto path = KeyPath(key, subKey);
  if (!path) return ERROR_INVALID_HANDLE;
  // Without a subkey name only the contents go: the key itself stays and the handle remains
  // usable.
  bool keepKey = !subKey || !*subKey;
  return kelpix::reg::Update([&](Tree& t) {
    // A bare root with nothing stored counts as already empty, so clearing it succeeds.
    if (!t.HasKey(*path) && !(keepKey && path->find('\\') == std::string::npos)) return ERROR_FILE_NOT_FOUND;
    if (keepKey) {
      // SubKeys and Values return copies, so deleting from the tree inside these loops does not
      // disturb the iteration.
      for (const auto& child : t.SubKeys(*path)) t.DeleteTree(*path + "\\" + child);
      for (const auto& [name, data] : t.Values(*path)) t.DeleteValue(*path, name);
    } else {
      t.DeleteTree(*path);
    }
    return ERROR_SUCCESS;
  });
}

// Each call reads the file again and indexes the children in lower-cased name order. A key added
// or removed between calls shifts the later indexes, so deleting while counting upwards skips
// entries.
LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD cchName) {
  auto path = KeyPath(key, nullptr);
  if (!path) return ERROR_INVALID_HANDLE;
  if (!name) return ERROR_INVALID_PARAMETER;
  Tree t;
  if (LONG rc = kelpix::reg::Read(&t); rc != ERROR_SUCCESS) return rc;
  auto subs = t.SubKeys(*path);
  if (index >= subs.size()) return ERROR_NO_MORE_ITEMS;
  // cchName is passed by value, so a short buffer yields ERROR_MORE_DATA but the caller does not
  // learn the size needed.
  DWORD cb = cchName;
  return CopyOut(subs[index], reinterpret_cast<BYTE*>(name), &cb);
}
