// Surfaces as rows of characters, for readable pixel expectations.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"

// '.' for black, then one character per listed colour; '?' for any other.
inline std::vector<std::string> Picture(const Surface& s, const std::map<COLORREF, char>& legend = {}) {
  std::vector<std::string> rows;
  for (int y = 0; y < s.Height(); ++y) {
    std::string row;
    for (int x = 0; x < s.Width(); ++x) {
      const COLORREF c = s.Pixel(x, y);
      auto it = legend.find(c);
      row += it != legend.end() ? it->second : c == 0 ? '.' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}
