/*
 * Allocates length-prefixed strings and task memory, and converts text between UTF-8 and UTF-16.
 * Every BSTR made here comes from SysAllocStringLen, which writes the byte count in front of the
 * characters; the length and free functions step back to that count. The two converters work
 * through one code point at a time and put U+FFFD in place of bad input, and the BSTR, task-string
 * and OLE-string helpers are built on them.
 */
#include "platform/com/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
// Layout: a 32-bit byte count, then the characters, then a NUL character.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);
constexpr char32_t kReplacement = 0xFFFD;

// Valid only for pointers that SysAllocStringLen returned: a literal or a task string has no count
// in front of it.
std::uint32_t* Header(BSTR s) { return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(s) - kPrefix); }

// Splits the code point into 6-bit groups behind a lead byte that tells the length. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // The remaining 20 bits are split in two: U+1F600 leaves 0xF600, whose upper bits give D83D
    // and whose lower ten give DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}
}  // namespace

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  // Keeps prefix, characters and terminator within 32 bits. The limit is 2147483644 characters,
  // which with prefix and NUL take 4294967294 bytes.
  constexpr std::size_t kMaxChars = (std::numeric_limits<std::uint32_t>::max() - kPrefix) / sizeof(OLECHAR) - 1;
  if (len > kMaxChars) return nullptr;
  std::size_t bytes = static_cast<std::size_t>(len) * sizeof(OLECHAR);
  char* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  std::uint32_t count = static_cast<std::uint32_t>(bytes);
  // The stored count leaves out both the prefix and the terminator, so "abc" stores 6.
  std::memcpy(block, &count, kPrefix);
  BSTR str = reinterpret_cast<BSTR>(block + kPrefix);
  if (s)
    std::memcpy(str, s, bytes);
  else
    std::memset(str, 0, bytes);
  str[len] = 0;
  return str;
}

BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  std::size_t n = std::char_traits<char16_t>::length(s);
  if (n > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(s, static_cast<UINT>(n));
}

void SysFreeString(BSTR s) {
  if (s) std::free(Header(s));
}

UINT SysStringByteLen(BSTR s) { return s ? *Header(s) : 0; }

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

// A request for zero bytes is raised to one, so a null result means that memory ran out. In the
// realloc below, it also keeps a size of zero from acting as a free.
void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void* CoTaskMemRealloc(void* p, std::size_t bytes) { return std::realloc(p, bytes ? bytes : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int extra;
    // min is the smallest code point that needs a sequence of this length. It exposes overlong
    // forms: C0 80 decodes to 0, which is below 0x80, and is replaced.
    char32_t c, min;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, c = b & 0x07, min = 0x10000;
    } else {
      out += static_cast<char16_t>(kReplacement);  // stray continuation or invalid lead byte
      ++i;
      continue;
    }
    // j counts the bytes accepted, lead byte included. For E2 82 41 the loop stops at 41 with j at
    // 2, so one replacement covers E2 82 and the 'A' is decoded next as itself.
    std::size_t j = 1;
    for (; j <= static_cast<std::size_t>(extra) && i + j < s.size(); ++j) {
      unsigned char cb = static_cast<unsigned char>(s[i + j]);
      if ((cb & 0xC0) != 0x80) break;
      c = (c << 6) | (cb & 0x3F);
    }
    if (j <= static_cast<std::size_t>(extra) || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      // Truncated, overlong, out of range or an encoded surrogate: one
      // replacement for the bytes consumed so far.
      out += static_cast<char16_t>(kReplacement);
      i += j;
      continue;
    }
    AppendUtf16(out, c);
    i += j;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Reverses the split in AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
      // U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // unpaired surrogate
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string BstrToUtf8(BSTR s) { return s ? Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string(); }

BSTR Utf8ToBstr(std::string_view s) {
  std::u16string w = Utf8ToUtf16(s);
  if (w.size() > std::numeric_limits<UINT>::max()) return nullptr;
  // Empty text gives an allocated BSTR of length 0, so a null result means failure.
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

LPOLESTR Utf8ToTaskString(std::string_view s) {
  std::u16string w = Utf8ToUtf16(s);
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
  if (!p) return nullptr;
  // The extra unit copies the terminator that c_str() guarantees.
  std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(OLECHAR));
  return p;
}

std::u16string_view OleStrView(LPCOLESTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

std::string OleStrToUtf8(LPCOLESTR s) { return Utf16ToUtf8(OleStrView(s)); }
