/*
 * Holds the control's automation interface as data and turns it into type descriptions. Two static
 * lists describe the members of the dispatch interface and of the event interface. The control
 * fills its dispatch table from the first, and TypeMembers converts both for the type library, so
 * a change to the dispatch list reaches run-time calls and the library together.
 */
#include "control/kelpix_interface.h"

#include "control/kelpix_ids.h"

namespace {

// A property has no parameters but two types: automation uses the one passed in, while the library
// declares VT_I4. So isCompareViewMode travels as VT_BOOL and is described as a long.
KelpixMember Property(std::string name, DISPID id, VARTYPE type, std::string doc) {
  return {std::move(name), id, TypeMemberKind::Property, type, VT_I4, {}, std::move(doc)};
}

// For a method the library declares the same result type that automation uses.
KelpixMember Method(std::string name, DISPID id, VARTYPE result, std::vector<TypeParamDesc> params, std::string doc) {
  return {std::move(name), id, TypeMemberKind::Method, result, result, std::move(params), std::move(doc)};
}

// Takes typeLibType, not type, which is what makes the library's picture of a property differ from
// the dispatch table's.
std::vector<TypeMemberDesc> TypeMembers(const std::vector<KelpixMember>& members) {
  std::vector<TypeMemberDesc> out;
  out.reserve(members.size());
  for (const auto& m : members)
    out.push_back(TypeMemberDesc{m.name, m.dispid, m.kind, m.typeLibType, m.params, 0, m.doc});
  return out;
}

}  // namespace

// Built on the first call and kept until the module goes away, so the returned reference stays
// valid. A new entry also needs its DISPID and a matching field or handler in
// CKelpixCtrl::BuildDispatchTable.
const std::vector<KelpixMember>& KelpixDispatchMembers() {
  static const std::vector<KelpixMember> members = {
      Property("colorBG", dispidColorBG, VT_I4, "Background colour of the view"),
      Property("colorFG", dispidColorFG, VT_I4, "Pen colour of the waveform and of the other recording's contour"),
      Property("recTime", dispidRecTime, VT_I4, "Length of a recording in seconds"),
      Property("colorFG2", dispidColorFG2, VT_I4, "Pen colour of the displayed recording's contour"),
      Property("isCompareViewMode", dispidIsCompareViewMode, VT_BOOL,
               "Draw the two pitch contours instead of the waveform"),
      Method("GetVersion", dispidGetVersion, VT_BSTR, {}, "Returns the version text"),
      Method("LoadWavFile", dispidLoadWavFile, VT_EMPTY, {{"fileUri", VT_BSTR}},
             "Loads a wave file (a local path or an HTTP URL) for display and playback"),
      Method("DoPlayWav", dispidDoPlayWav, VT_EMPTY, {}, "Plays the current file"),
      Method("DoStopWav", dispidDoStopWav, VT_EMPTY, {}, "Stops playback or recording"),
      Method("DoRecWav", dispidDoRecWav, VT_EMPTY, {}, "Starts a recording without comparison"),
      Method("DoExitApp", dispidDoExitApp, VT_EMPTY, {{"appName", VT_BSTR}},
             "Asks the top-level window with this title to close"),
      Method("DoRecWavWithComp", dispidDoRecWavWithComp, VT_EMPTY, {{"compFileName", VT_BSTR}},
             "Starts a recording that is scored against a comparison file"),
      Method("DoStopRec", dispidDoStopRec, VT_EMPTY, {}, "Stops playback or recording"),
      Method("GetBaseUrl", dispidGetBaseUrl, VT_BSTR, {}, "Returns the prefix put in front of file names"),
      Method("DoCompareWave", dispidDoCompareWave, VT_EMPTY, {{"compFileName", VT_BSTR}},
             "Scores the last recording against a comparison file"),
      Method("AboutBox", dispidAboutBox, VT_EMPTY, {}, "Shows the about box"),
  };
  return members;
}

// The control's Fire methods send these by DISPID, so the arguments they pass have to fit the
// parameters listed here: ResultPitch carries one VT_R4, a float.
const std::vector<KelpixMember>& KelpixEventMembers() {
  static const std::vector<KelpixMember> members = {
      Method("EndPlay", eventidEndPlay, VT_EMPTY, {}, "Playback has reached the end of the file"),
      Method("EndRec", eventidEndRec, VT_EMPTY, {}, "A recording has ended"),
      Method("ResultPitch", eventidResultPitch, VT_EMPTY, {{"result", VT_R4}},
             "The intonation score of a comparison, or -1 when the comparison file is missing"),
  };
  return members;
}

TypeInfoDesc KelpixDispatchTypeInfo() {
  TypeInfoDesc t;
  t.kind = TKIND_DISPATCH;
  t.name = "_DKelpix";
  t.guid = IID__DKelpix;
  t.doc = "Dispatch interface for Kelpix Control";
  t.flags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE;
  t.members = TypeMembers(KelpixDispatchMembers());
  return t;
}

TypeInfoDesc KelpixEventTypeInfo() {
  TypeInfoDesc t;
  t.kind = TKIND_DISPATCH;
  t.name = "_DKelpixEvents";
  t.guid = IID__DKelpixEvents;
  t.doc = "Event interface for Kelpix Control";
  t.members = TypeMembers(KelpixEventMembers());
  return t;
}

TypeInfoDesc KelpixCoclassTypeInfo() {
  TypeInfoDesc t;
  t.kind = TKIND_COCLASS;
  t.name = "Kelpix";
  t.guid = CLSID_KelpixCtrl;
  t.doc = "Kelpix Control";
  t.flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL;
  // The default interface is the one containers call, the default source the one whose events they
  // listen to. CKelpixCtrl passes the same two ids to InitializeIIDs, and they have to stay equal.
  t.defaultInterface = IID__DKelpix;
  t.defaultSource = IID__DKelpixEvents;
  return t;
}
