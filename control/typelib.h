// Class, interface and library ids of the control module, and its type
// library KELPIXLib 1.0 (type library resource 1).
#pragma once

#include "platform/com/typelib.h"

// Type library KELPIXLib.
inline constexpr GUID LIBID_KELPIXLib = {0x1F4C2C84, 0xE69E, 0x4860, {0x9A, 0x09, 0xD6, 0xA0, 0x3B, 0x14, 0x74, 0xD7}};
// Dispatch interface _DKelpix and event interface _DKelpixEvents.
inline constexpr IID DIID__DKelpix = {0xF48A2367, 0x43D1, 0x4695, {0xA3, 0x75, 0x1B, 0x27, 0x7E, 0x1F, 0x03, 0xC8}};
inline constexpr IID DIID__DKelpixEvents = {0xEC799A07, 0x7BF3, 0x4EAD, {0xB4, 0x4D, 0xC0, 0xC9, 0xD8, 0xA5, 0xEF, 0xE2}};
// The control class (coclass Kelpix, "KELPIX.KelpixCtrl.1").
inline constexpr CLSID CLSID_KelpixCtrl = {0x088ECB65, 0x31C9, 0x4011, {0xAC, 0x51, 0x54, 0x34, 0xCC, 0x8F, 0xE6, 0xDA}};
// The property page class ("KELPIX.KelpixPropPage.1").
inline constexpr CLSID CLSID_KelpixPropPage = {0xBE54B189, 0x5AB2, 0x4C13, {0x9F, 0x4C, 0x83, 0xC1, 0x41, 0x99, 0x6A, 0x5B}};

constexpr WORD KELPIX_TLIB_MAJOR = 1;
constexpr WORD KELPIX_TLIB_MINOR = 0;
constexpr LCID KELPIX_TLIB_LCID = 1033;

// The library's description, built once.
const TypeLibDesc& KelpixTypeLib();
