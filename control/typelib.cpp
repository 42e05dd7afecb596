/*
 * Builds the type library's description on the first call, from shared constants and three type
 * descriptions, and returns that same object to later callers.
 */
#include "control/typelib.h"

#include "control/kelpix_interface.h"

const TypeLibDesc& KelpixTypeLib() {
  static const TypeLibDesc lib = [] {
    TypeLibDesc d;
    d.name = "KELPIXLib";
    d.guid = LIBID_KELPIXLib;
    d.majorVersion = KELPIXLib_VerMajor;
    d.minorVersion = KELPIXLib_VerMinor;
    d.lcid = KELPIXLib_Lcid;
    d.helpString = "Kelpix ActiveX Control module";
    d.helpFile = "Kelpix.hlp";
    d.flags = LIBFLAG_FCONTROL;
    d.types = {KelpixDispatchTypeInfo(), KelpixEventTypeInfo(), KelpixCoclassTypeInfo()};
    return d;
  }();
  return lib;
}
