// Our registry: the tree that COM registration writes and activation
// reads, persisted in one text file.
//
// File: $KELPIX_REGISTRY when set and not empty, otherwise
// $XDG_CONFIG_HOME/kelpix/registry (when XDG_CONFIG_HOME is an absolute
// path), otherwise ~/.config/kelpix/registry. Every change is a
// read-modify-write under an exclusive flock on "<file>.lock"; the new
// content goes to a temporary file in the same directory that is renamed
// over the old one, so readers (who take no lock) see the old or the new
// tree, never a mix.
//
// Format (UTF-8 text, one item per line):
//   KELPIX-REGISTRY 1
//   [HKEY_CLASSES_ROOT\CLSID\{...}]      a key (ancestors exist implicitly)
//   @=Kelpix Control                     the key's default value
//   ThreadingModel=Apartment             a named value
// In key paths, names and data, '%', control characters and the
// separators ('[', ']', '=', '@') are written as %XX. Lines that do not
// parse are skipped, so a damaged file loses only what is damaged; the
// next write rewrites it clean.
//
// Key names compare ignoring ASCII case and keep the case they were
// created with. Values are strings (REG_SZ).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/types.h"

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_DELETED = 1018;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;

struct RegKeyHandle;
using HKEY = RegKeyHandle*;
using PHKEY = HKEY*;

// Predefined root keys.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

// Creates `subKey` (and its ancestors) under `key` and opens it.
LONG RegCreateKeyA(HKEY key, const char* subKey, PHKEY result);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegOpenKeyA(HKEY key, const char* subKey, PHKEY result);
LONG RegCloseKey(HKEY key);
// Sets the default value of `subKey` (created when missing; null or ""
// means `key` itself). Only REG_SZ.
LONG RegSetValueA(HKEY key, const char* subKey, DWORD type, const char* data, DWORD cbData);
// Reads the default value of `subKey`. `*cbData` is the buffer size in
// bytes and receives the size needed, terminating NUL included; with a
// null `data` only the size is reported; ERROR_MORE_DATA when too small.
LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* cbData);
// Sets a named value of `key` (null or "" names the default value); the
// data ends at its first NUL or after cbData bytes.
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);
LONG RegDeleteValueA(HKEY key, const char* valueName);
// Deletes `subKey` with everything below it; with a null or empty
// `subKey`, deletes the subkeys and values of `key` but keeps the key.
LONG RegDeleteTreeA(HKEY key, const char* subKey);
// The name of the index-th direct subkey (in name order).
LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD cchName);

namespace kelpix::reg {

// An in-memory registry tree. Paths are full ("HKEY_CLASSES_ROOT\CLSID"),
// separated by backslashes; empty components are ignored.
class Tree {
 public:
  bool HasKey(std::string_view path) const;
  // Creates the key and its ancestors; false for a path without a known root.
  bool CreateKey(std::string_view path);
  // Removes the key and everything below it; false when it did not exist.
  bool DeleteTree(std::string_view path);
  bool SetValue(std::string_view path, std::string_view name, std::string_view data);
  std::optional<std::string> GetValue(std::string_view path, std::string_view name = {}) const;
  bool DeleteValue(std::string_view path, std::string_view name);
  // Names of the direct subkeys, in name order (ignoring case).
  std::vector<std::string> SubKeys(std::string_view path) const;
  std::vector<std::pair<std::string, std::string>> Values(std::string_view path) const;
  bool Empty() const { return keys_.empty(); }

  std::string Serialize() const;
  static Tree Parse(std::string_view text);

  // Canonical form of a path (root in upper case, single separators), or
  // nullopt when it has no known root.
  static std::optional<std::string> Normalize(std::string_view path);

 private:
  struct Key {
    std::string path;                                                   // as created
    std::map<std::string, std::pair<std::string, std::string>> values;  // lower name -> (name, data)
  };
  Key* Find(std::string_view path);
  const Key* Find(std::string_view path) const;
  std::map<std::string, Key> keys_;  // lower-case canonical path -> key
};

// The registry file in use (see above), resolved from the environment at
// each call.
std::string RegistryFile();

// Reads the current tree; a missing file is an empty tree.
LONG Read(Tree* tree);
// Locks, reads, applies `change` and writes the result atomically. When
// `change` returns something other than ERROR_SUCCESS nothing is written
// and that code is returned.
LONG Update(const std::function<LONG(Tree&)>& change);

// "HKEY_CLASSES_ROOT\" + relative path.
std::string ClassesRoot(std::string_view relative);

}  // namespace kelpix::reg
