// Automation values (VARIANT) and the coercions automation performs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IDispatch;

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using CHAR = char;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using LCID = DWORD;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

// VariantChangeType flags.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;  // bool <-> "True"/"False" instead of "-1"/"0"

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    int intVal;
    unsigned int uintVal;
    // VT_BYREF | type
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    VARIANT* pvarVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    int* pintVal;
    unsigned int* puintVal;
    void* byref;
  };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees what the value owns (string, interface reference) and empties it.
HRESULT VariantClear(VARIANT* v);
// Clears `dest`, then makes it a deep copy of `src` (new string, new
// interface reference). A by-reference source is copied as a reference.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Like VariantCopy, but a by-reference source is copied by value.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Converts `src` to type `vt` into `dest` (which may be `src` itself).
// DISP_E_TYPEMISMATCH when the value has no such form (an unparsable
// string, null, an object), DISP_E_OVERFLOW when it is out of range,
// DISP_E_BADVARTYPE for types this layer does not know. `dest` is left
// unchanged on failure.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// Owns one VARIANT; constructors for the common types.
class CVariant : public VARIANT {
 public:
  CVariant() { VariantInit(this); }
  CVariant(const CVariant& o) : CVariant() { VariantCopy(this, &o); }
  CVariant(const VARIANT& o) : CVariant() { VariantCopy(this, &o); }
  CVariant& operator=(const CVariant& o) {
    if (this != &o) VariantCopy(this, &o);
    return *this;
  }
  ~CVariant() { VariantClear(this); }

  static CVariant Long(LONG v);
  static CVariant Float(float v);
  static CVariant Double(double v);
  static CVariant Bool(bool v);
  static CVariant String(std::string_view utf8);
  static CVariant Short(SHORT v);
};
