/*
 * Checks the text and value layer of the COM support: conversion between UTF-8 and counted UTF-16
 * strings, then coercion, copying and clearing of tagged values. The string tests matter to the
 * rest, because SameValue and Show compare and print strings through the same BstrToUtf8.
 * Coercions run from one table through a single loop, with SameValue judging the result and Show
 * naming the values when a row fails. Ownership is checked through pointer comparisons and
 * reference counts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/com/dispatch.h"
#include "platform/com/variant.h"

namespace {

using namespace std::string_literals;

TEST(Bstr, RoundTripsKeepContentAndLength) {
  // The third literal is split because a hex escape takes all the hex digits that follow it, so an
  // "e" directly after \x9F would join the escape. The `s` suffix on the last case keeps its NULs:
  // the string has four characters, where a plain literal would end after the "a".
  const std::string cases[] = {"", "plain",
                               "Gr\xC3\xBC\xC3\x9F"
                               "e",
                               "emoji \xF0\x9F\x8E\xA4 here", "a\0b\0"s};
  for (const auto& s : cases) {
    CBstr b(s);
    // The empty string must give a real allocation too, and the assertion stops the test before
    // the pointer is indexed below.
    ASSERT_NE(b.Get(), nullptr);
    EXPECT_EQ(b.Utf8(), s);
    EXPECT_EQ(b.Get()[b.Length()], 0) << "terminated";
    // The byte length leaves out the terminator: "plain" has length 5 and 10 bytes.
    EXPECT_EQ(SysStringByteLen(b.Get()), b.Length() * 2);
  }
  EXPECT_EQ(CBstr("a\0b\0"s).Length(), 4u);           // embedded NULs count
  EXPECT_EQ(CBstr("\xF0\x9F\x8E\xA4").Length(), 2u);  // a surrogate pair

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // With no source text the call returns a zeroed buffer of the given length. Index 3 is the
  // terminator, so reading it below stays in bounds, and the OR is 0 only if all four units are.
  BSTR zeros = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringLen(zeros), 3u);
  EXPECT_EQ(zeros[0] | zeros[1] | zeros[2] | zeros[3], 0);
  SysFreeString(zeros);
  EXPECT_EQ(SysAllocStringLen(u"x", 0xFFFFFFFFu), nullptr);  // too long: refused, not wrapped
}

// A malformed sequence gives one U+FFFD as a whole, not one for each byte: F4 90 80 80 becomes a
// single mark. A valid character after the damage must survive, as the "z" does after the cut-off
// E2 82.
TEST(Bstr, InvalidInputBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } utf8[] = {
      {"\xFF", fffd},                // invalid lead byte
      {"a\x80z", "a" + fffd + "z"},  // stray continuation
      {"\xE2\x82", fffd},            // truncated at the end
      {"\xE2\x82z", fffd + "z"},     // truncated before a character
      {"\xC0\x80", fffd},            // overlong NUL
      {"\xED\xA0\x80", fffd},        // encoded surrogate
      {"\xF4\x90\x80\x80", fffd},    // beyond U+10FFFF
  };
  // The temporary CBstr lives until the end of the full expression, so its pointer stays valid
  // during the conversion. Only the round trip is compared, which does not tell which of the two
  // directions put in the mark.
  for (const auto& c : utf8) EXPECT_EQ(BstrToUtf8(CBstr(c.in).Get()), c.out) << c.in;

  struct Case16 {
    std::u16string in;
    std::string out;
  } utf16[] = {
      {u"\xD800", fffd},                      // lone high surrogate
      {u"x\xDC00y", "x" + fffd + "y"},        // lone low surrogate
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},  // a valid pair
      {std::u16string(u"\xD83D") + u"\xD83D\xDE00", fffd + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : utf16) {
    BSTR b = SysAllocStringLen(c.in.data(), static_cast<UINT>(c.in.size()));
    EXPECT_EQ(BstrToUtf8(b), c.out);
    SysFreeString(b);
  }
}

// Expected outcome of one coercion.
struct Coercion {
  CVariant from;
  VARTYPE to;
  HRESULT hr;
  CVariant expect;  // when hr is S_OK
};

// Compares the tags first, since they decide which union member is meaningful. Strings are
// compared by content, because equal texts in separate allocations have different pointers.
// Floating-point values must match exactly, and a type without a case counts as unequal even to
// itself, so a new type in the table needs a case here.
bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY:
      return true;
    case VT_I2:
      return a.iVal == b.iVal;
    case VT_I4:
      return a.lVal == b.lVal;
    case VT_UI4:
      return a.ulVal == b.ulVal;
    case VT_R4:
      return a.fltVal == b.fltVal;
    case VT_R8:
      return a.dblVal == b.dblVal;
    case VT_BOOL:
      return a.boolVal == b.boolVal;
    case VT_BSTR:
      return BstrToUtf8(a.bstrVal) == BstrToUtf8(b.bstrVal);
    default:
      return false;
  }
}

// Gives the tag number and the text, such as "3:42" for a long of 42, or "?" when there is no
// string form. It uses the conversion under test, so a fault there can also show up in the failure
// messages.
std::string Show(const VARIANT& v) {
  CVariant s;
  if (v.vt == VT_EMPTY) return "(empty)";
  return std::to_string(v.vt) + ":" +
         (SUCCEEDED(VariantChangeType(&s, &v, VARIANT_ALPHABOOL, VT_BSTR)) ? BstrToUtf8(s.bstrVal) : "?");
}

// Stores the caller's address, not the number, so the LONG must outlive the returned value and its
// copies.
CVariant ByRefLong(LONG* p) {
  CVariant v;
  v.vt = VT_BYREF | VT_I4;
  v.plVal = p;
  return v;
}

TEST(Variant, CoercionTable) {
  using V = CVariant;
  CVariant nullValue;
  nullValue.vt = VT_NULL;
  static LONG referenced = 77;
  // Rows that fail leave the last field empty. Several sit just past a limit: 70000 exceeds the
  // 16-bit maximum of 32767, and "2147483648" is one more than a long can hold. Text too large for
  // the target overflows, but "1e-400" quietly becomes 0. Text that is not wholly a decimal number
  // is a type mismatch, including "0x10", "nan" and "inf", which strtod would accept.
  const Coercion cases[] = {
      // long to each type
      {V::Long(42), VT_R4, S_OK, V::Float(42)},
      {V::Long(42), VT_BOOL, S_OK, V::Bool(true)},
      {V::Long(0), VT_BOOL, S_OK, V::Bool(false)},
      {V::Long(-42), VT_BSTR, S_OK, V::String("-42")},
      {V::Long(70000), VT_I2, DISP_E_OVERFLOW, {}},
      {V::Long(-1), VT_UI4, DISP_E_OVERFLOW, {}},
      // bool: true is -1
      {V::Bool(true), VT_I4, S_OK, V::Long(-1)},
      {V::Bool(false), VT_R4, S_OK, V::Float(0)},
      {V::Bool(true), VT_BSTR, S_OK, V::String("-1")},
      // float to long rounds half to even; out of range overflows
      {V::Float(2.5f), VT_I4, S_OK, V::Long(2)},
      {V::Float(3.5f), VT_I4, S_OK, V::Long(4)},
      {V::Float(-2.5f), VT_I4, S_OK, V::Long(-2)},
      {V::Float(2.6f), VT_I4, S_OK, V::Long(3)},
      {V::Double(3e9), VT_I4, DISP_E_OVERFLOW, {}},
      {V::Double(std::nan("")), VT_I4, DISP_E_OVERFLOW, {}},
      {V::Double(1e300), VT_R4, DISP_E_OVERFLOW, {}},
      {V::Float(0.5f), VT_BOOL, S_OK, V::Bool(true)},
      {V::Float(2.5f), VT_BSTR, S_OK, V::String("2.5")},
      {V::Float(0.1f), VT_BSTR, S_OK, V::String("0.1")},
      {V::Float(-1.0f), VT_R8, S_OK, V::Double(-1.0)},
      // strings
      {V::String("123"), VT_I4, S_OK, V::Long(123)},
      {V::String("  -7 "), VT_I4, S_OK, V::Long(-7)},
      {V::String("+8"), VT_I4, S_OK, V::Long(8)},
      {V::String("1.5"), VT_I4, S_OK, V::Long(2)},
      {V::String("2147483648"), VT_I4, DISP_E_OVERFLOW, {}},
      {V::String("-2147483648"), VT_I4, S_OK, V::Long(INT32_MIN)},
      {V::String("99999999999999999999999"), VT_I4, DISP_E_OVERFLOW, {}},
      {V::String("2.5e1"), VT_R4, S_OK, V::Float(25)},
      {V::String("1e40"), VT_R4, DISP_E_OVERFLOW, {}},
      {V::String("1e-400"), VT_R8, S_OK, V::Double(0)},
      {V::String("true"), VT_BOOL, S_OK, V::Bool(true)},
      {V::String(" FALSE "), VT_BOOL, S_OK, V::Bool(false)},
      {V::String("0"), VT_BOOL, S_OK, V::Bool(false)},
      {V::String("2"), VT_BOOL, S_OK, V::Bool(true)},
      {V::String("abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {V::String(""), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {V::String("12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {V::String("0x10"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {V::String("nan"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {V::String("inf"), VT_R4, DISP_E_TYPEMISMATCH, {}},
      {V::String("1e"), VT_R4, DISP_E_TYPEMISMATCH, {}},
      {V::String("."), VT_R4, DISP_E_TYPEMISMATCH, {}},
      {V::String("yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {V::String("\xFF"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {V::String("text"), VT_BSTR, S_OK, V::String("text")},
      // empty, null, by reference
      {V(), VT_I4, S_OK, V::Long(0)},
      {V(), VT_BSTR, S_OK, V::String("")},
      {nullValue, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {ByRefLong(&referenced), VT_BSTR, S_OK, V::String("77")},
      // types this layer does not know
      {V::Long(1), 7 /* VT_DATE */, DISP_E_BADVARTYPE, {}},
  };
  for (const auto& c : cases) {
    // No row expects -999, so this value shows whether the call wrote to its destination.
    CVariant out = CVariant::Long(-999);
    HRESULT hr = VariantChangeType(&out, &c.from, 0, c.to);
    EXPECT_EQ(hr, c.hr) << Show(c.from) << " -> " << c.to;
    if (c.hr == S_OK)
      EXPECT_TRUE(SameValue(out, c.expect)) << Show(c.from) << " -> " << Show(out) << ", expected " << Show(c.expect);
    else
      EXPECT_TRUE(SameValue(out, CVariant::Long(-999))) << "left unchanged on failure";
  }
}

TEST(Variant, AlphaBoolAndInPlaceChange) {
  CVariant out;
  CVariant t = CVariant::Bool(true);
  // The flag makes the difference: the table passes 0 for the same value and gets "-1".
  ASSERT_EQ(VariantChangeType(&out, &t, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(BstrToUtf8(out.bstrVal), "True");

  // In place: the string is freed and replaced (ASan sees any leak or reuse).
  CVariant v = CVariant::String("31");
  // Source and destination are the same object, so the text must be read before it is freed.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 31);
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrToUtf8(v.bstrVal), "31");
}

TEST(Variant, CopyIsDeepAndClearReleases) {
  CVariant src = CVariant::String("original");
  CVariant dst = CVariant::Long(5);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  ASSERT_NE(dst.bstrVal, src.bstrVal);
  // Writing into the source buffer shows that the copy has its own characters, beyond merely
  // having another pointer.
  src.bstrVal[0] = u'O';
  EXPECT_EQ(BstrToUtf8(dst.bstrVal), "original");

  // An interface value is AddRef'd by the copy and released by the clear.
  auto* obj = new CDispatchObject();
  CVariant a;
  a.vt = VT_DISPATCH;
  a.pdispVal = obj;  // takes the creation reference
  {
    CVariant b(a);
    // The three references are the one held by `a`, the one added for `b`, and this probe, which
    // is given back at once.
    EXPECT_EQ(obj->AddRef(), 3u);
    obj->Release();
    CVariant asUnknown;
    ASSERT_EQ(VariantChangeType(&asUnknown, &a, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(asUnknown.punkVal, static_cast<IUnknown*>(obj));
    CVariant num;
    EXPECT_EQ(VariantChangeType(&num, &a, 0, VT_I4), DISP_E_TYPEMISMATCH);
  }
  // `b` and `asUnknown` have ended with the block, so only `a` and this probe count. A higher
  // number would mean that a copy or conversion kept a reference.
  EXPECT_EQ(obj->AddRef(), 2u);
  obj->Release();

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x2003;  // an array: unknown here
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  // Relies on the failed clear having left the tag in place: an emptied value would copy with
  // S_OK.
  EXPECT_EQ(VariantCopy(&dst, &bad), DISP_E_BADVARTYPE);
}

}  // namespace
