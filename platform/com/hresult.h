// Result codes of the component-object layer.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

using HRESULT = std::int32_t;
using SCODE = HRESULT;

// The sign bit marks failure, so S_FALSE (1) also counts as success. Code that must tell the two
// success values apart has to compare with S_OK itself.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

namespace kelpix::com {
// Failure codes have the top bit set and so exceed the largest int32_t; the cast keeps the bit
// pattern and makes them negative. 0x80004005 becomes -2147467259, which FAILED accepts.
constexpr HRESULT Code(std::uint32_t v) { return static_cast<HRESULT>(v); }
}  // namespace kelpix::com

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;

constexpr HRESULT E_NOTIMPL = kelpix::com::Code(0x80004001);
constexpr HRESULT E_NOINTERFACE = kelpix::com::Code(0x80004002);
constexpr HRESULT E_POINTER = kelpix::com::Code(0x80004003);
constexpr HRESULT E_ABORT = kelpix::com::Code(0x80004004);
constexpr HRESULT E_FAIL = kelpix::com::Code(0x80004005);
constexpr HRESULT E_UNEXPECTED = kelpix::com::Code(0x8000FFFF);
// Codes starting with 0x8007 carry a Win32 error number in the low 16 bits: 0x80070057 holds 0x57,
// which is 87.
constexpr HRESULT E_ACCESSDENIED = kelpix::com::Code(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = kelpix::com::Code(0x8007000E);
constexpr HRESULT E_INVALIDARG = kelpix::com::Code(0x80070057);

constexpr HRESULT CLASS_E_NOAGGREGATION = kelpix::com::Code(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = kelpix::com::Code(0x80040111);
constexpr HRESULT REGDB_E_READREGDB = kelpix::com::Code(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = kelpix::com::Code(0x80040151);
constexpr HRESULT REGDB_E_KEYMISSING = kelpix::com::Code(0x80040152);
constexpr HRESULT REGDB_E_CLASSNOTREG = kelpix::com::Code(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = kelpix::com::Code(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = kelpix::com::Code(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = kelpix::com::Code(0x800401F9);

// These two values equal CONNECT_E_NOCONNECTION and CONNECT_E_ADVISELIMIT below. A result of
// 0x80040200 can therefore be read only by knowing which call returned it, and one switch cannot
// have a case for both names.
constexpr HRESULT SELFREG_E_TYPELIB = kelpix::com::Code(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = kelpix::com::Code(0x80040201);

constexpr HRESULT CONNECT_E_NOCONNECTION = kelpix::com::Code(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = kelpix::com::Code(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = kelpix::com::Code(0x80040202);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = kelpix::com::Code(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = kelpix::com::Code(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = kelpix::com::Code(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = kelpix::com::Code(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = kelpix::com::Code(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = kelpix::com::Code(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = kelpix::com::Code(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = kelpix::com::Code(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = kelpix::com::Code(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = kelpix::com::Code(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = kelpix::com::Code(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = kelpix::com::Code(0x8002000F);

// Type library codes share the 0x8002 prefix with the dispatch codes above; their low halves start
// at 0x8018, so the two groups do not overlap.
constexpr HRESULT TYPE_E_INVDATAREAD = kelpix::com::Code(0x80028018);
constexpr HRESULT TYPE_E_REGISTRYACCESS = kelpix::com::Code(0x8002801C);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = kelpix::com::Code(0x8002801D);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = kelpix::com::Code(0x8002802B);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = kelpix::com::Code(0x80029C4A);
