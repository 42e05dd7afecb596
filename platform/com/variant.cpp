/*
 * Implements the VARIANT operations: clearing, copying and converting between types. Copy and
 * conversion follow one pattern: check the type tags, build a complete result in a local VARIANT,
 * clear the destination, then move the result in bitwise, so a failure on the way leaves the
 * destination as it was. By-reference sources are first turned into borrowed by-value views.
 * Conversions between numbers, booleans and strings pass through Number, which keeps 64-bit
 * integers exact and leaves range checks to the target type.
 */
#include "platform/com/variant.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/com/dispatch.h"
#include "platform/com/strutil.h"

namespace {

// VT_VOID and VT_HRESULT are declared in the header but missing here, so a VARIANT tagged with
// either is refused with DISP_E_BADVARTYPE.
bool IsKnownBaseType(VARTYPE t) {
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Whether `vt` may be held by a VARIANT.
bool IsValidVariantType(VARTYPE vt) {
  VARTYPE base = vt & VT_TYPEMASK;
  // Bits outside the type mask and VT_BYREF are refused: 0x4003 (VT_BYREF with VT_I4) passes,
  // 0x2003 does not. VT_VARIANT passes only by reference, since a VARIANT cannot hold another by
  // value.
  if ((vt & ~(VT_TYPEMASK | VT_BYREF)) != 0 || !IsKnownBaseType(base)) return false;
  if (vt & VT_BYREF) return base != VT_EMPTY && base != VT_NULL;
  return base != VT_VARIANT;
}

// Reads a by-reference value into a by-value VARIANT that shares the
// referenced string or interface (no copy, no reference).
bool Dereference(const VARIANT& src, VARIANT* out) {
  // The result is a borrowed view, so it must never go to VariantClear: that would free a string
  // or drop a reference the source still owns. Callers copy or convert it first.
  VariantInit(out);
  if (!(src.vt & VT_BYREF)) {
    *out = src;
    return true;
  }
  // The callers report a null reference as E_INVALIDARG.
  if (!src.byref) return false;
  VARTYPE base = src.vt & VT_TYPEMASK;
  out->vt = base;
  switch (base) {
    case VT_I1:
      out->cVal = *src.pcVal;
      break;
    case VT_UI1:
      out->bVal = *src.pbVal;
      break;
    case VT_I2:
      out->iVal = *src.piVal;
      break;
    case VT_UI2:
      out->uiVal = *src.puiVal;
      break;
    case VT_I4:
      out->lVal = *src.plVal;
      break;
    case VT_UI4:
      out->ulVal = *src.pulVal;
      break;
    case VT_INT:
      out->intVal = *src.pintVal;
      break;
    case VT_UINT:
      out->uintVal = *src.puintVal;
      break;
    case VT_I8:
      out->llVal = *src.pllVal;
      break;
    case VT_UI8:
      out->ullVal = *src.pullVal;
      break;
    case VT_R4:
      out->fltVal = *src.pfltVal;
      break;
    case VT_R8:
      out->dblVal = *src.pdblVal;
      break;
    case VT_BOOL:
      out->boolVal = *src.pboolVal;
      break;
    case VT_ERROR:
      out->scode = *src.pscode;
      break;
    case VT_BSTR:
      out->bstrVal = *src.pbstrVal;
      break;
    case VT_UNKNOWN:
      out->punkVal = *src.ppunkVal;
      break;
    case VT_DISPATCH:
      out->pdispVal = *src.ppdispVal;
      break;
    case VT_VARIANT:
      // One level: a reference to a variant that is itself by value.
      if (src.pvarVal->vt & VT_BYREF) return false;
      *out = *src.pvarVal;
      break;
    default:
      return false;
  }
  return true;
}

// A numeric value on its way from one type to another.
struct Number {
  enum Kind { kInt, kUInt, kReal } kind = kInt;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// VT_EMPTY counts as zero, while VT_NULL, VT_ERROR and objects have no numeric form and return
// false, which Coerce turns into DISP_E_TYPEMISMATCH.
bool ToNumber(const VARIANT& v, Number* n) {
  switch (v.vt) {
    case VT_EMPTY:
      n->kind = Number::kInt;
      n->i = 0;
      return true;
    case VT_I1:
      n->kind = Number::kInt;
      // CHAR is plain char, whose signedness depends on the platform; the cast makes the byte 0xFF
      // read as -1 everywhere.
      n->i = static_cast<signed char>(v.cVal);
      return true;
    case VT_I2:
      n->kind = Number::kInt;
      n->i = v.iVal;
      return true;
    case VT_I4:
      n->kind = Number::kInt;
      n->i = v.lVal;
      return true;
    case VT_INT:
      n->kind = Number::kInt;
      n->i = v.intVal;
      return true;
    case VT_I8:
      n->kind = Number::kInt;
      n->i = v.llVal;
      return true;
    case VT_BOOL:
      n->kind = Number::kInt;
      // Any nonzero boolVal becomes -1, the automation value of true. Converting true to VT_I2
      // thus gives -1, and converting it to VT_UI1 overflows.
      n->i = v.boolVal ? -1 : 0;
      return true;
    case VT_UI1:
      n->kind = Number::kUInt;
      n->u = v.bVal;
      return true;
    case VT_UI2:
      n->kind = Number::kUInt;
      n->u = v.uiVal;
      return true;
    case VT_UI4:
      n->kind = Number::kUInt;
      n->u = v.ulVal;
      return true;
    case VT_UINT:
      n->kind = Number::kUInt;
      n->u = v.uintVal;
      return true;
    case VT_UI8:
      n->kind = Number::kUInt;
      n->u = v.ullVal;
      return true;
    case VT_R4:
      n->kind = Number::kReal;
      n->d = v.fltVal;
      return true;
    case VT_R8:
      n->kind = Number::kReal;
      n->d = v.dblVal;
      return true;
    default:
      return false;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using kelpix::com::EqualsIgnoreCase;

// Parses decimal text ([sign] digits [. digits] [e [sign] digits], blanks
// around it). Integers without fraction or exponent stay exact.
HRESULT ParseNumber(std::string_view s, Number* n) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  // The sign is taken off here because std::from_chars does not accept a leading plus. A second
  // sign, as in "+-5", then leaves no mantissa digits and is a type mismatch.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t i = 0, mantissaDigits = 0;
  bool integral = true;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissaDigits;
  if (i < s.size() && s[i] == '.') {
    integral = false;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissaDigits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not. This scan
  // also keeps out words such as "inf" and "nan", which std::from_chars would accept for a double.
  if (mantissaDigits == 0) return DISP_E_TYPEMISMATCH;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  if (i != s.size()) return DISP_E_TYPEMISMATCH;

  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (integral) {
    std::uint64_t mag = 0;
    auto r = std::from_chars(first, last, mag);
    if (r.ec == std::errc() && r.ptr == last) {
      if (!negative) {
        n->kind = Number::kUInt;
        n->u = mag;
        return S_OK;
      }
      // A negative magnitude may be one larger than the signed maximum, so "-9223372036854775808"
      // stays exact. The subtraction below is done unsigned, because negating that value as a
      // signed integer would overflow.
      if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n->kind = Number::kInt;
        n->i = mag == 0 ? 0 : static_cast<std::int64_t>(0 - mag);
        return S_OK;
      }
    }
    // Too large for 64 bits: fall through to a real, which then overflows
    // any integer target.
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow (a negative exponent) reads as zero; overflow is reported.
    size_t e = s.find_first_of("eE");
    // "1e400" stops here with an overflow, while "1e-400" goes on as 0.
    if (e == std::string_view::npos || e + 1 >= s.size() || s[e + 1] != '-') return DISP_E_OVERFLOW;
    d = 0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return DISP_E_TYPEMISMATCH;
  }
  n->kind = Number::kReal;
  n->d = negative ? -d : d;
  return S_OK;
}

// The magnitude of a negative number is computed as -(x + 1) + 1, because negating INT64_MIN
// directly would overflow. For lo = -128 that is 127 + 1 = 128. With sign and magnitude apart, one
// function covers both the signed and the unsigned 64-bit ranges.
HRESULT ToInteger(const Number& n, std::int64_t lo, std::uint64_t hi, bool* neg, std::uint64_t* mag) {
  // Result as sign and magnitude, range-checked against [lo, hi].
  std::uint64_t loMag = lo < 0 ? static_cast<std::uint64_t>(-(lo + 1)) + 1 : 0;
  switch (n.kind) {
    case Number::kInt:
      *neg = n.i < 0;
      *mag = *neg ? static_cast<std::uint64_t>(-(n.i + 1)) + 1 : static_cast<std::uint64_t>(n.i);
      break;
    case Number::kUInt:
      *neg = false;
      *mag = n.u;
      break;
    case Number::kReal: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      // Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. Rounding comes before the
      // range check, so 255.4 fits VT_UI1 as 255 and 255.5 overflows as 256.
      double r = std::nearbyint(n.d);  // ties to even
      if (r == 0) r = 0;               // no negative zero
      *neg = r < 0;
      double a = std::fabs(r);
      // The limit is 2 to the 64th power. A larger double, infinity included, must be stopped
      // before the cast, whose result would be undefined.
      if (a >= 18446744073709551616.0) return DISP_E_OVERFLOW;
      *mag = static_cast<std::uint64_t>(a);
      break;
    }
  }
  // With lo = -128, -128 has magnitude 128 and passes while -129 fails. For unsigned targets loMag
  // is 0, so every negative result overflows.
  if (*neg ? *mag > loMag : *mag > hi) return DISP_E_OVERFLOW;
  return S_OK;
}

// For 5 with neg set, 0 - 5 wraps to 2^64 - 5, which converts to -5. A magnitude above INT64_MAX
// without a sign occurs only for VT_UI8, and that case reads mag instead.
std::int64_t Signed(bool neg, std::uint64_t mag) {
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// The source type is passed along because Number no longer tells a boolean from an integer or a
// float from a double.
HRESULT NumberToString(const Number& n, VARTYPE srcType, USHORT flags, std::string* out) {
  char buf[64];
  if (srcType == VT_BOOL) {
    bool t = n.i != 0;
    *out = (flags & VARIANT_ALPHABOOL) ? (t ? "True" : "False") : (t ? "-1" : "0");
    return S_OK;
  }
  switch (n.kind) {
    case Number::kInt:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n.i));
      break;
    case Number::kUInt:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(n.u));
      break;
    case Number::kReal:
      // A float carries about seven significant digits. Printed with fifteen, 0.1f would show as
      // 0.100000001490116; with seven it shows as 0.1.
      std::snprintf(buf, sizeof buf, srcType == VT_R4 ? "%.7G" : "%.15G", n.d);
      break;
  }
  *out = buf;
  return S_OK;
}

// Expects a by-value source, already dereferenced. On success `out` owns its own string or
// reference; on failure it owns nothing, so the caller has nothing to clear.
HRESULT Coerce(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  VARTYPE st = src.vt;
  // Plain data of the same type can be copied bitwise. Strings and objects are excluded because
  // the result needs its own allocation or reference.
  if (st == vt && st != VT_BSTR && st != VT_UNKNOWN && st != VT_DISPATCH) {
    *out = src;
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:
      if (st != vt) return DISP_E_TYPEMISMATCH;
      *out = src;
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (st != VT_UNKNOWN && st != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      // A null object pointer converts to a null pointer of the other type with S_OK. Going from
      // VT_UNKNOWN to VT_DISPATCH takes its reference through QueryInterface; the other routes
      // call AddRef themselves.
      out->vt = vt;
      if (vt == VT_UNKNOWN) {
        out->punkVal = st == VT_UNKNOWN ? src.punkVal : static_cast<IUnknown*>(src.pdispVal);
        if (out->punkVal) out->punkVal->AddRef();
      } else if (st == VT_DISPATCH) {
        out->pdispVal = src.pdispVal;
        if (out->pdispVal) out->pdispVal->AddRef();
      } else if (src.punkVal &&
                 src.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out->pdispVal)) != S_OK) {
        VariantInit(out);
        return DISP_E_TYPEMISMATCH;
      }
      return S_OK;
    }
    default:
      break;
  }

  // Numbers, booleans and strings.
  Number n;
  if (st == VT_BSTR) {
    std::string text = BstrToUtf8(src.bstrVal);
    if (vt == VT_BSTR) {
      out->vt = VT_BSTR;
      // Copying by length keeps embedded null characters, which a copy up to the terminator would
      // lose.
      out->bstrVal = SysAllocStringLen(src.bstrVal, SysStringLen(src.bstrVal));
      return out->bstrVal || !src.bstrVal ? S_OK : (out->vt = VT_EMPTY, E_OUTOFMEMORY);
    }
    // The two words are tried first, whatever the flags say. Other text goes through the number
    // parser and the nonzero test below, so "2" is true, "0" is false and "yes" is a type
    // mismatch.
    if (vt == VT_BOOL) {
      std::string_view t = text;
      while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
      while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
      if (EqualsIgnoreCase(t, "true") || EqualsIgnoreCase(t, "false")) {
        out->vt = VT_BOOL;
        out->boolVal = EqualsIgnoreCase(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      }
    }
    if (HRESULT hr = ParseNumber(text, &n); FAILED(hr)) return hr;
  } else if (!ToNumber(src, &n)) {
    return DISP_E_TYPEMISMATCH;
  }

  if (vt == VT_BSTR) {
    std::string text;
    // VT_EMPTY reads as zero for numeric targets, but as a string it yields no characters rather
    // than "0".
    if (st != VT_EMPTY) NumberToString(n, st, flags, &text);
    out->bstrVal = Utf8ToBstr(text);
    if (!out->bstrVal) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
  }
  if (vt == VT_BOOL) {
    // No rounding happens here, so 0.4 is true although it would convert to the integer 0. NaN is
    // not equal to zero and is true as well.
    bool t = n.kind == Number::kInt ? n.i != 0 : n.kind == Number::kUInt ? n.u != 0 : n.d != 0;
    out->vt = VT_BOOL;
    out->boolVal = t ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  if (vt == VT_R4 || vt == VT_R8) {
    double d = n.kind == Number::kInt    ? static_cast<double>(n.i)
               : n.kind == Number::kUInt ? static_cast<double>(n.u)
                                         : n.d;
    if (vt == VT_R4) {
      // Infinity and NaN pass through to the float unchanged. A finite value beyond FLT_MAX, such
      // as 1e39, is refused before the cast.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
    } else {
      out->dblVal = d;
    }
    out->vt = vt;
    return S_OK;
  }

  // A signed lower and an unsigned upper bound let one pair describe every integer target, from
  // INT64_MIN up to UINT64_MAX.
  struct Range {
    std::int64_t lo;
    std::uint64_t hi;
  };
  Range range;
  switch (vt) {
    case VT_I1:
      range = {-128, 127};
      break;
    case VT_UI1:
      range = {0, 255};
      break;
    case VT_I2:
      range = {-32768, 32767};
      break;
    case VT_UI2:
      range = {0, 65535};
      break;
    case VT_I4:
    case VT_INT:
      range = {INT32_MIN, INT32_MAX};
      break;
    case VT_UI4:
    case VT_UINT:
      range = {0, UINT32_MAX};
      break;
    case VT_I8:
      range = {INT64_MIN, INT64_MAX};
      break;
    case VT_UI8:
      range = {0, UINT64_MAX};
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  bool neg;
  std::uint64_t mag;
  if (HRESULT hr = ToInteger(n, range.lo, range.hi, &neg, &mag); FAILED(hr)) return hr;
  // Signed members below read s and unsigned ones read mag. The text "-7" to VT_I2 arrives as neg
  // with magnitude 7, becomes s = -7 and is stored in iVal; to VT_UI2 it has already overflowed.
  std::int64_t s = Signed(neg, mag);
  switch (vt) {
    case VT_I1:
      out->cVal = static_cast<CHAR>(s);
      break;
    case VT_UI1:
      out->bVal = static_cast<BYTE>(mag);
      break;
    case VT_I2:
      out->iVal = static_cast<SHORT>(s);
      break;
    case VT_UI2:
      out->uiVal = static_cast<USHORT>(mag);
      break;
    case VT_I4:
      out->lVal = static_cast<LONG>(s);
      break;
    case VT_INT:
      out->intVal = static_cast<int>(s);
      break;
    case VT_UI4:
      out->ulVal = static_cast<ULONG>(mag);
      break;
    case VT_UINT:
      out->uintVal = static_cast<unsigned>(mag);
      break;
    case VT_I8:
      out->llVal = s;
      break;
    case VT_UI8:
      out->ullVal = mag;
      break;
  }
  out->vt = vt;
  return S_OK;
}

HRESULT CopyInto(VARIANT* dest, const VARIANT& src) {
  // Copies `src` into an empty `dest`, taking its own string or reference.
  VariantInit(dest);
  if (!IsValidVariantType(src.vt)) return DISP_E_BADVARTYPE;
  *dest = src;
  // The tag is compared whole, so a by-reference string or object matches neither branch and keeps
  // just the borrowed pointer.
  if (src.vt == VT_BSTR && src.bstrVal) {
    dest->bstrVal = SysAllocStringLen(src.bstrVal, SysStringLen(src.bstrVal));
    if (!dest->bstrVal) {
      VariantInit(dest);
      return E_OUTOFMEMORY;
    }
  } else if ((src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) && src.punkVal) {
    if (src.vt == VT_UNKNOWN)
      src.punkVal->AddRef();
    else
      src.pdispVal->AddRef();
  }
  return S_OK;
}

}  // namespace

// Overwrites without freeing, so a value that owns a string or reference must go through
// VariantClear instead. Zeroing the union also makes its pointer members null.
void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// A by-reference value matches none of the branches, so its target is left alone. With an unknown
// type the function returns before touching the value.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!IsValidVariantType(v->vt)) return DISP_E_BADVARTYPE;
  if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN) {
    if (v->punkVal) v->punkVal->Release();
  } else if (v->vt == VT_DISPATCH) {
    if (v->pdispVal) v->pdispVal->Release();
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT tmp;
  // The copy is made before `dest` is cleared because `src` may borrow a string or interface that
  // `dest` owns. VARIANT has no destructor, so the final assignment moves ownership out of tmp.
  if (HRESULT hr = CopyInto(&tmp, *src); FAILED(hr)) return hr;
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  *dest = tmp;
  return S_OK;
}

// A source tagged VT_BYREF with VT_I4 that points at 7 gives a plain VT_I4 holding 7. `dest` may
// be `src` itself, because the value is fetched and duplicated before the clear.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  if (!Dereference(*src, &value)) return E_INVALIDARG;
  VARIANT tmp;
  if (HRESULT hr = CopyInto(&tmp, value); FAILED(hr)) return hr;
  if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  *dest = tmp;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  // The target must be a plain by-value type: VT_BYREF or any other bit above the type mask is
  // refused.
  if ((vt & ~VT_TYPEMASK) != 0 || !IsKnownBaseType(vt) || vt == VT_VARIANT) return DISP_E_BADVARTYPE;
  VARIANT value;
  if (!Dereference(*src, &value)) return E_INVALIDARG;
  VARIANT out;
  HRESULT hr = Coerce(value, flags, vt, &out);
  if (FAILED(hr)) return hr;
  // `src` is no longer needed at this point, which is what allows converting a VARIANT in place.
  // If `dest` has an invalid tag, the finished result must be freed here.
  if (HRESULT clr = VariantClear(dest); FAILED(clr)) {
    VariantClear(&out);
    return clr;
  }
  *dest = out;
  return S_OK;
}

// The factories write straight into a fresh VT_EMPTY value, which owns nothing that would need
// freeing first.
CVariant CVariant::Long(LONG v) {
  CVariant r;
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}
CVariant CVariant::Short(SHORT v) {
  CVariant r;
  r.vt = VT_I2;
  r.iVal = v;
  return r;
}
CVariant CVariant::Float(float v) {
  CVariant r;
  r.vt = VT_R4;
  r.fltVal = v;
  return r;
}
CVariant CVariant::Double(double v) {
  CVariant r;
  r.vt = VT_R8;
  r.dblVal = v;
  return r;
}
CVariant CVariant::Bool(bool v) {
  CVariant r;
  r.vt = VT_BOOL;
  r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
CVariant CVariant::String(std::string_view utf8) {
  CVariant r;
  r.bstrVal = Utf8ToBstr(utf8);
  // If the allocation fails the result stays VT_EMPTY, so callers that need a string must check
  // vt.
  if (r.bstrVal) r.vt = VT_BSTR;
  return r;
}
