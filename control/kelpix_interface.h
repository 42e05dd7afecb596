// The automation interface of the control as data: the members of the
// dispatch interface _DKelpix and of the event interface _DKelpixEvents,
// with their DISPIDs, types and documentation. The control builds its
// dispatch table from these lists and the type library describes the same
// lists.
#pragma once

#include <string>
#include <vector>

#include "platform/com/typelib.h"

// DISPIDs of _DKelpix: the positions in the dispatch map, properties first.
enum KelpixDispid : DISPID {
  dispidColorBG = 1,
  dispidColorFG = 2,
  dispidRecTime = 3,
  dispidColorFG2 = 4,
  dispidIsCompareViewMode = 5,
  dispidGetVersion = 6,
  dispidLoadWavFile = 7,
  dispidDoPlayWav = 8,
  dispidDoStopWav = 9,
  dispidDoRecWav = 10,
  dispidDoExitApp = 11,
  dispidDoRecWavWithComp = 12,
  dispidDoStopRec = 13,
  dispidGetBaseUrl = 14,
  dispidDoCompareWave = 15,
  dispidAboutBox = DISPID_ABOUTBOX,
};

// DISPIDs of _DKelpixEvents.
enum KelpixEventDispid : DISPID {
  eventidEndPlay = 1,
  eventidEndRec = 2,
  eventidResultPitch = 3,
};

struct KelpixMember {
  std::string name;
  DISPID dispid = DISPID_UNKNOWN;
  TypeMemberKind kind = TypeMemberKind::Method;
  // What automation passes: the property's type, or the method's result
  // (VT_EMPTY: none).
  VARTYPE type = VT_EMPTY;
  // The type the type library declares (properties are all long there).
  VARTYPE typeLibType = VT_EMPTY;
  std::vector<TypeParamDesc> params;
  std::string doc;
};

// _DKelpix: five properties, then the eleven methods.
const std::vector<KelpixMember>& KelpixDispatchMembers();
// _DKelpixEvents: EndPlay, EndRec, ResultPitch.
const std::vector<KelpixMember>& KelpixEventMembers();

// The type descriptions of the library: the two dispinterfaces and the
// coclass, with their ids, flags and documentation strings.
TypeInfoDesc KelpixDispatchTypeInfo();
TypeInfoDesc KelpixEventTypeInfo();
TypeInfoDesc KelpixCoclassTypeInfo();
