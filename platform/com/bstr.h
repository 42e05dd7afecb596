// Automation strings (BSTR), task memory, and UTF-8 <-> UTF-16 conversion.
//
// OLECHAR is a UTF-16 code unit. The "ANSI code page" of this platform is
// UTF-8: every narrow string that crosses the automation layer is UTF-8.
// Conversions never fail: an invalid UTF-8 byte or an unpaired UTF-16
// surrogate becomes U+FFFD, and embedded NULs are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/types.h"
#include "platform/com/hresult.h"

using OLECHAR = char16_t;
using wchar16 = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
// A length-prefixed, NUL-terminated UTF-16 string allocated by SysAlloc*.
// The pointer addresses the first character; null is the empty string.
using BSTR = OLECHAR*;

// Allocates a copy of the NUL-terminated `s`; null for a null `s` or when
// out of memory.
BSTR SysAllocString(const OLECHAR* s);
// Allocates `len` characters copied from `s` (which may hold NULs), or
// zero-filled when `s` is null, plus a terminating NUL.
BSTR SysAllocStringLen(const OLECHAR* s, UINT len);
void SysFreeString(BSTR s);
// Length in characters (embedded NULs included); 0 for null.
UINT SysStringLen(BSTR s);
UINT SysStringByteLen(BSTR s);

// Task memory shared between caller and callee (strings returned through
// LPOLESTR* out parameters, for instance).
void* CoTaskMemAlloc(std::size_t bytes);
void* CoTaskMemRealloc(void* p, std::size_t bytes);
void CoTaskMemFree(void* p);

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// The UTF-8 form of a BSTR (empty for null).
std::string BstrToUtf8(BSTR s);
// A new BSTR from UTF-8 text; the caller frees it.
BSTR Utf8ToBstr(std::string_view s);
// A NUL-terminated UTF-16 string in task memory; the caller frees it with
// CoTaskMemFree. Null when out of memory.
LPOLESTR Utf8ToTaskString(std::string_view s);
// The UTF-8 form of a NUL-terminated UTF-16 string (empty for null).
std::string OleStrToUtf8(LPCOLESTR s);
std::u16string_view OleStrView(LPCOLESTR s);

// Owns one BSTR.
class CBstr {
 public:
  CBstr() = default;
  explicit CBstr(std::string_view utf8) : s_(Utf8ToBstr(utf8)) {}
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  CBstr(CBstr&& o) noexcept : s_(o.Detach()) {}
  CBstr& operator=(CBstr&& o) noexcept {
    if (this != &o) {
      SysFreeString(s_);
      s_ = o.Detach();
    }
    return *this;
  }
  ~CBstr() { SysFreeString(s_); }
  static CBstr Attach(BSTR s) {
    CBstr r;
    r.s_ = s;
    return r;
  }
  BSTR Detach() {
    BSTR s = s_;
    s_ = nullptr;
    return s;
  }
  BSTR Get() const { return s_; }
  BSTR* Receive() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  UINT Length() const { return SysStringLen(s_); }
  std::string Utf8() const { return BstrToUtf8(s_); }

 private:
  BSTR s_ = nullptr;
};
