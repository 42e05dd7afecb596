/*
 * Orders, prints, parses and generates GUIDs. Printing and parsing share one fixed 38-character
 * layout, so a printed GUID parses back to the same value. The parser checks length and
 * punctuation before it reads a field, which keeps the unchecked indexing of the digit reader
 * inside the text.
 */
#include "platform/com/guid.h"

#include <cstdio>
#include <random>
#include <tuple>

bool operator<(REFGUID a, REFGUID b) {
  auto key = [](REFGUID g) {
    return std::tuple(g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                      g.Data4[6], g.Data4[7]);
  };
  return key(a) < key(b);
}

std::string GuidToString(REFGUID g) {
  char buf[40];
  // The text is 38 characters plus the terminator, 39 in all, so it fits the buffer uncut.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `pos`; false when any is not a hex digit.
bool ReadHex(std::string_view s, size_t pos, int digits, std::uint32_t* out) {
  std::uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(s[pos + static_cast<size_t>(i)]);
    if (d < 0) return false;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 16 + 15 = 31.
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  *out = v;
  return true;
}
}  // namespace

std::optional<GUID> GuidFromString(std::string_view s) {
  // {01234567-0123-0123-0123-0123456789AB}
  if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-')
    return std::nullopt;
  GUID g{};
  std::uint32_t v;
  if (!ReadHex(s, 1, 8, &v)) return std::nullopt;
  g.Data1 = v;
  if (!ReadHex(s, 10, 4, &v)) return std::nullopt;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(s, 15, 4, &v)) return std::nullopt;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Offsets of the byte pairs; the jump from 22 to 25 steps over the hyphen at 24.
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(s, kBytePos[i], 2, &v)) return std::nullopt;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  return g;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_POINTER;
  std::random_device rd;
  std::uint32_t w[4];
  for (auto& x : w) x = rd();
  guid->Data1 = w[0];
  guid->Data2 = static_cast<std::uint16_t>(w[1]);
  // Data2 took the low half of w[1], so this uses the high half. The top digit becomes the
  // version: 0xABCD gives 0x4BCD.
  guid->Data3 = static_cast<std::uint16_t>(((w[1] >> 16) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 4; ++i) guid->Data4[i] = static_cast<std::uint8_t>(w[2] >> (8 * i));
  for (int i = 0; i < 4; ++i) guid->Data4[4 + i] = static_cast<std::uint8_t>(w[3] >> (8 * i));
  // Sets the top two bits to 10, the standard variant, so 0xFF becomes 0xBF.
  guid->Data4[0] = static_cast<std::uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}
