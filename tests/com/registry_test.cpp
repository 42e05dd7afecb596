/*
 * Tests a registry kept in a text file, both through the Windows-style Reg functions and through
 * the Tree that parses and serializes the file. Each test begins with a TempRegistry, which points
 * the environment at a fresh file, so tests share no keys. Changes are made by API calls or by
 * reg::Update, and are then checked by reading the file back through new lookups. Beyond the basic
 * calls, the tests cover damaged files, replacement by renaming, several processes writing at once
 * and the choice of the file's location.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/com/registry.h"
#include "tests/common/env.h"
#include "tests/common/file.h"
#include "tests/common/temp_registry.h"

using kelpixtest::ReadFile;
using kelpixtest::TempRegistry;

namespace {

namespace fs = std::filesystem;
using kelpix::reg::Tree;

std::string QueryDefault(HKEY root, const char* sub) {
  char buf[256];
  LONG cb = sizeof buf;
  return RegQueryValueA(root, sub, buf, &cb) == ERROR_SUCCESS ? std::string(buf) : std::string("<none>");
}

TEST(Registry, SetQueryDeleteThroughHandles) {
  TempRegistry reg;
  HKEY key = nullptr;
  // Creates the missing parent keys on the way, as the temporary registry starts without them.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{AB}\\InprocServer32", &key), ERROR_SUCCESS);
  const char path[] = "/opt/k/Kelpix.ocx";
  // A null name addresses the key's default value. The size counts the terminating zero, which
  // sizeof includes for an array.
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path), ERROR_SUCCESS);
  const char model[] = "Apartment";
  ASSERT_EQ(RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model),
            ERROR_SUCCESS);
  // Sets the default value of a subkey, creating the subkey if needed. The length passed is 0, and
  // the text is nevertheless stored whole, up to its terminator.
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "CLSID\\{AB}\\MiscStatus", REG_SZ, "131473", 0), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "CLSID\\{AB}", REG_SZ, "Kelpix Control", 0), ERROR_SUCCESS);

  // Lookups ignore case; the default value comes through RegQueryValueA.
  EXPECT_EQ(QueryDefault(HKEY_CLASSES_ROOT, "clsid\\{ab}\\inprocserver32"), path);
  EXPECT_EQ(QueryDefault(HKEY_CLASSES_ROOT, "CLSID\\{AB}\\MiscStatus"), "131473");
  EXPECT_EQ(QueryDefault(HKEY_CLASSES_ROOT, "CLSID\\{AB}\\Nothing"), "<none>");
  DWORD type = 0;
  char buf[64];
  // Goes in as the buffer's capacity and comes back as the size of the data: "Apartment" has 9
  // characters, plus the terminator makes 10.
  DWORD cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "threadingmodel", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(buf, "Apartment");
  EXPECT_EQ(cb, sizeof model);
  // A short buffer reports the size needed.
  cb = 3;
  EXPECT_EQ(RegQueryValueExA(key, "ThreadingModel", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb),
            ERROR_MORE_DATA);
  EXPECT_EQ(cb, sizeof model);
  // With no buffer the call only asks for the size, so it succeeds even though the capacity given
  // is 0.
  cb = 0;
  EXPECT_EQ(RegQueryValueExA(key, "ThreadingModel", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, sizeof model);
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExA(key, "n", 0, 4 /* REG_DWORD */, reinterpret_cast<const BYTE*>(buf), 4),
            ERROR_INVALID_PARAMETER);

  // Subkeys enumerate in name order with the case they were created with.
  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID\\{ab}", &clsid), ERROR_SUCCESS);
  char name[64];
  ASSERT_EQ(RegEnumKeyA(clsid, 0, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "InprocServer32");
  ASSERT_EQ(RegEnumKeyA(clsid, 1, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "MiscStatus");
  EXPECT_EQ(RegEnumKeyA(clsid, 2, name, sizeof name), ERROR_NO_MORE_ITEMS);

  ASSERT_EQ(RegDeleteValueA(key, "ThreadingModel"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "ThreadingModel"), ERROR_FILE_NOT_FOUND);
  // Deleting a tree removes everything below it, and nothing beside it.
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "CLSID\\{AB2}", REG_SZ, "neighbour", 0), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{AB}"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID\\{AB}\\InprocServer32", &gone), ERROR_FILE_NOT_FOUND);
  // The handle outlives its key. Writing through it must fail rather than bring the deleted key
  // back.
  EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2), ERROR_KEY_DELETED);
  EXPECT_EQ(QueryDefault(HKEY_CLASSES_ROOT, "CLSID\\{AB2}"), "neighbour");
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{AB}"), ERROR_FILE_NOT_FOUND);
  // Without a subkey: the key's contents go, the key stays.
  ASSERT_EQ(RegDeleteTreeA(clsid, nullptr), ERROR_FILE_NOT_FOUND) << "{ab} itself is gone";
  HKEY root = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID", &root), ERROR_SUCCESS);
  // The handle itself is the target here, so CLSID loses its subkeys, including {AB2}, but remains
  // as an empty key.
  ASSERT_EQ(RegDeleteTreeA(root, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegEnumKeyA(root, 0, name, sizeof name), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(reg.Read().HasKey("HKEY_CLASSES_ROOT\\CLSID"));
  // The handles must be closed even though two of their keys are gone; gone was not opened and so
  // is not in the list.
  for (HKEY h : {key, clsid, root}) RegCloseKey(h);
}

TEST(Registry, FileKeepsAwkwardTextAndSurvivesDamage) {
  TempRegistry reg;
  // Contains characters that have a meaning in the file: line ends, the = between name and value,
  // the brackets of a key line and the % of an escape. Used as both name and value, it only
  // survives if both sides are escaped.
  const std::string awkward = "line1\nline2\t=%@[x]\r \xC3\xA9";
  ASSERT_EQ(kelpix::reg::Update([&](Tree& t) {
              t.SetValue("HKEY_CLASSES_ROOT\\Odd [key] %20", awkward, awkward);
              // A value literally named "@" has to stay separate from the default value, whose
              // name is empty.
              t.SetValue("HKEY_CLASSES_ROOT\\Odd [key] %20", "@", "at");
              t.SetValue("HKEY_CLASSES_ROOT\\Odd [key] %20", "", "default");
              // A key without values must be stored in its own right, since no value line would
              // imply it.
              t.CreateKey("HKEY_CLASSES_ROOT\\Empty\\Leaf");
              return ERROR_SUCCESS;
            }),
            ERROR_SUCCESS);
  Tree t = reg.Read();
  EXPECT_EQ(t.GetValue("HKEY_CLASSES_ROOT\\Odd [key] %20", awkward), awkward);
  EXPECT_EQ(t.GetValue("HKEY_CLASSES_ROOT\\Odd [key] %20", "@"), "at");
  EXPECT_EQ(t.GetValue("HKEY_CLASSES_ROOT\\Odd [key] %20"), "default");
  EXPECT_TRUE(t.HasKey("HKEY_CLASSES_ROOT\\Empty\\Leaf"));

  // Damage: garbage lines, a truncated last line, bad escapes, binary
  // bytes, values outside any key and keys without a known root. What is
  // intact is still read; the next write leaves a clean file.
  std::string text = ReadFile(reg.file());
  // The undamaged text sits in the middle, so the parser has to recover after bad lines and go on
  // reading. The binary piece is given with its length of 4 because it starts with a zero byte,
  // which would otherwise end the string at once.
  std::ofstream(reg.file(), std::ios::binary | std::ios::trunc)
      << "garbage\n=orphan\n[HKEY_NOWHERE\\x]\nv=lost\n"
      << text << "[HKEY_CLASSES_ROOT\\Bad%ZZ]\n"
      << std::string("\0\xFF\xFE\n", 4) << "[HKEY_CLASSES_ROOT\\Good]\nname=va%4\nok=1\n[HKEY_CLASSES_ROOT\\Trunc";
  t = reg.Read();
  EXPECT_EQ(t.GetValue("HKEY_CLASSES_ROOT\\Odd [key] %20", awkward), awkward);
  EXPECT_EQ(t.GetValue("HKEY_CLASSES_ROOT\\Good", "ok"), "1");
  // The escape in "va%4" is cut short, so that one value is dropped, while ok on the next line of
  // the same key is kept.
  EXPECT_FALSE(t.GetValue("HKEY_CLASSES_ROOT\\Good", "name"));
  EXPECT_FALSE(t.HasKey("HKEY_CLASSES_ROOT\\Trunc"));
  // An ordinary write reads the tree, changes it and writes it out again, so whatever the parser
  // skipped disappears from the file.
  EXPECT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "After", REG_SZ, "damage", 0), ERROR_SUCCESS);
  std::string clean = ReadFile(reg.file());
  EXPECT_EQ(clean.find("garbage"), std::string::npos);
  EXPECT_EQ(clean.find('\0'), std::string::npos);
  EXPECT_EQ(Tree::Parse(clean).Serialize(), clean) << "a rewritten file parses back to itself";
}

TEST(Registry, WritesReplaceTheFileAtomically) {
  TempRegistry reg;
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "A", REG_SZ, "old", 0), ERROR_SUCCESS);
  // A reader holding the old file keeps a complete old tree while a writer
  // replaces it: the new content goes to a new file renamed over the path.
  int fd = open(reg.file().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat before {};
  fstat(fd, &before);
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "B", REG_SZ, std::string(100000, 'x').c_str(), 0), ERROR_SUCCESS);
  std::string old;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) old.append(buf, static_cast<size_t>(n));
  close(fd);
  Tree oldTree = Tree::Parse(old);
  EXPECT_EQ(oldTree.GetValue("HKEY_CLASSES_ROOT\\A"), "old");
  // If the writer had changed the file in place, this descriptor would have seen the new key.
  EXPECT_FALSE(oldTree.HasKey("HKEY_CLASSES_ROOT\\B"));
  struct stat after {};
  stat(reg.file().c_str(), &after);
  // Both files existed at once while fd was open, so their inode numbers cannot coincide.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(reg.Read().GetValue("HKEY_CLASSES_ROOT\\B")->size(), 100000u);
  // No temporary files are left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(reg.dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The lock file stays beside the registry after a write and is expected here.
  EXPECT_EQ(names, (std::vector<std::string>{"registry", "registry.lock"}));
  // A change that fails writes nothing.
  EXPECT_EQ(kelpix::reg::Update([](Tree& t) {
              t.DeleteTree("HKEY_CLASSES_ROOT\\A");
              return ERROR_ACCESS_DENIED;
            }),
            ERROR_ACCESS_DENIED);
  EXPECT_TRUE(reg.Read().HasKey("HKEY_CLASSES_ROOT\\A"));
}

TEST(Registry, ConcurrentProcessesLoseNoUpdate) {
  TempRegistry reg;
  // 4 processes make 20 changes each, 80 in all, to the same file. Each change rewrites the whole
  // tree, so without locking one process could overwrite another's items with an older copy.
  constexpr int kProcs = 4, kEach = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Failures are counted instead of asserted, because a gtest failure recorded in the child
      // would not reach the parent; the exit status carries the result.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string key = "Proc" + std::to_string(p) + "\\Item" + std::to_string(i);
        if (RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, "v", 0) != ERROR_SUCCESS) ++failures;
      }
      // _exit skips destructors and exit handlers. A normal return would run the child's copy of
      // TempRegistry and remove the directory the others still use.
      _exit(failures == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Read only after all children have been waited for, so no writer is left.
  Tree t = reg.Read();
  for (int p = 0; p < kProcs; ++p)
    EXPECT_EQ(t.SubKeys("HKEY_CLASSES_ROOT\\Proc" + std::to_string(p)).size(), static_cast<size_t>(kEach)) << p;
  EXPECT_EQ(Tree::Parse(ReadFile(reg.file())).Serialize(), ReadFile(reg.file()));
}

TEST(Registry, FileLocationFromEnvironment) {
  TempRegistry reg;
  EXPECT_EQ(kelpix::reg::RegistryFile(), reg.file());
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "Here", REG_SZ, "1", 0), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(reg.file()));

  // Without KELPIX_REGISTRY: the configuration directory.
  {
    // A null value unsets the variable for the scope. The location is worked out anew on each
    // call, which is why the changes below take effect at once.
    kelpixtest::ScopedEnv registry("KELPIX_REGISTRY", nullptr);
    kelpixtest::ScopedEnv xdg("XDG_CONFIG_HOME", reg.dir() + "/cfg");
    kelpixtest::ScopedEnv home("HOME", reg.dir());
    EXPECT_EQ(kelpix::reg::RegistryFile(), reg.dir() + "/cfg/kelpix/registry");
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "There", REG_SZ, "1", 0), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(reg.dir() + "/cfg/kelpix/registry"));
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under HOME.
    xdg.Set("relative/ignored");
    EXPECT_EQ(kelpix::reg::RegistryFile(), reg.dir() + "/.config/kelpix/registry");
    registry.Set("");  // empty counts as unset
    EXPECT_EQ(kelpix::reg::RegistryFile(), reg.dir() + "/.config/kelpix/registry");
  }
  // The scoped variables have been restored by now, so the first file is in use again and does not
  // contain "There".
  EXPECT_EQ(kelpix::reg::RegistryFile(), reg.file());
  EXPECT_FALSE(reg.Read().HasKey("HKEY_CLASSES_ROOT\\There"));
}

}  // namespace
