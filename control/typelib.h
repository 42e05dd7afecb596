// The module's type library KELPIXLib 1.0 (type library resource 1): the
// two dispinterfaces and the coclass of the control's interface
// description, with the library's own attributes.
#pragma once

#include "control/kelpix_ids.h"
#include "platform/com/typelib.h"

constexpr LCID KELPIXLib_Lcid = 1033;
constexpr UINT IDR_TYPELIB_KELPIX = 1;

// The library's description, built once.
const TypeLibDesc& KelpixTypeLib();
