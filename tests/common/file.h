// Whole-file reads for tests: the bytes of a file, empty when it cannot be
// read (ReadFileIf tells the two apart).
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kelpixtest {

inline std::optional<std::string> ReadFileIf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadFile(const std::string& path) { return ReadFileIf(path).value_or(std::string()); }

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::string s = ReadFile(path);
  return std::vector<unsigned char>(s.begin(), s.end());
}

}  // namespace kelpixtest
