#include "control/typelib.h"

namespace {

TypeMemberDesc Prop(const char* name, MEMBERID id) {
  return {name, id, TypeMemberKind::Property, VT_I4, {}, 0, {}};
}

TypeMemberDesc Method(const char* name, MEMBERID id, VARTYPE result = VT_EMPTY, std::vector<TypeParamDesc> params = {}) {
  return {name, id, TypeMemberKind::Method, result, std::move(params), 0, {}};
}

TypeLibDesc Build() {
  TypeLibDesc lib;
  lib.name = "KELPIXLib";
  lib.guid = LIBID_KELPIXLib;
  lib.majorVersion = KELPIX_TLIB_MAJOR;
  lib.minorVersion = KELPIX_TLIB_MINOR;
  lib.lcid = KELPIX_TLIB_LCID;
  lib.helpString = "Kelpix ActiveX Control module";
  lib.helpFile = "Kelpix.hlp";
  lib.flags = LIBFLAG_FCONTROL;

  TypeInfoDesc disp;
  disp.kind = TKIND_DISPATCH;
  disp.name = "_DKelpix";
  disp.guid = DIID__DKelpix;
  disp.doc = "Dispatch interface for Kelpix Control";
  disp.flags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE;
  // Every property is declared long, isCompareViewMode included.
  disp.members = {
      Prop("colorBG", 1),
      Prop("colorFG", 2),
      Prop("recTime", 3),
      Prop("colorFG2", 4),
      Prop("isCompareViewMode", 5),
      Method("GetVersion", 6, VT_BSTR),
      Method("LoadWavFile", 7, VT_EMPTY, {{"fileUri", VT_BSTR}}),
      Method("DoPlayWav", 8),
      Method("DoStopWav", 9),
      Method("DoRecWav", 10),
      Method("DoExitApp", 11, VT_EMPTY, {{"appName", VT_BSTR}}),
      Method("DoRecWavWithComp", 12, VT_EMPTY, {{"compFileName", VT_BSTR}}),
      Method("DoStopRec", 13),
      Method("GetBaseUrl", 14, VT_BSTR),
      Method("DoCompareWave", 15, VT_EMPTY, {{"compFileName", VT_BSTR}}),
      Method("AboutBox", DISPID_ABOUTBOX),
  };

  TypeInfoDesc events;
  events.kind = TKIND_DISPATCH;
  events.name = "_DKelpixEvents";
  events.guid = DIID__DKelpixEvents;
  events.doc = "Event interface for Kelpix Control";
  events.members = {
      Method("EndPlay", 1),
      Method("EndRec", 2),
      Method("ResultPitch", 3, VT_EMPTY, {{"result", VT_R4}}),
  };

  TypeInfoDesc coclass;
  coclass.kind = TKIND_COCLASS;
  coclass.name = "Kelpix";
  coclass.guid = CLSID_KelpixCtrl;
  coclass.doc = "Kelpix Control";
  coclass.flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL;
  coclass.defaultInterface = DIID__DKelpix;
  coclass.defaultSource = DIID__DKelpixEvents;

  lib.types = {std::move(disp), std::move(events), std::move(coclass)};
  return lib;
}

}  // namespace

const TypeLibDesc& KelpixTypeLib() {
  static const TypeLibDesc lib = Build();
  return lib;
}
