/*
 * Follows a type library description through its forms: the structure in memory, its serialized
 * text, and the registry entries from which it is loaded again as an ITypeLib. Library builds the
 * sample that the tests share. The registry tests create a TempRegistry first, then register, look
 * up and unregister in that order, as each step depends on the entries left by the one before. The
 * last test covers the choice between minor versions and stored data that cannot be parsed.
 */
#include <gtest/gtest.h>

#include "platform/com/typelib.h"
#include "tests/common/temp_registry.h"

using kelpixtest::TempRegistry;

namespace {

constexpr GUID kLib = {0x7B000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID kDisp = {0x7B000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID kEvents = {0x7B000003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID kClass = {0x7B000004, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// The order of the types matters, because the tests reach them by index: 0 is the dispatch
// interface, 1 the events and 2 the class. The GUIDs do not depend on `minor`, so two calls with
// different values describe two versions of one library.
TypeLibDesc Library(WORD minor = 0) {
  TypeLibDesc d;
  d.name = "SAMPLELib";
  d.guid = kLib;
  d.minorVersion = minor;
  d.lcid = 1033;
  d.helpString = "Sample ActiveX Control module";
  d.helpFile = "Sample.hlp";
  TypeInfoDesc disp{TKIND_DISPATCH,
                    "_DSample",
                    kDisp,
                    "Dispatch interface for Sample Control",
                    TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE,
                    {},
                    GUID_NULL,
                    GUID_NULL};
  // Ids differ from positions: LoadWavFile has index 1 but id 7, which exposes a lookup that
  // returns an index. DISPID_ABOUTBOX is negative, so the text form has to keep the sign.
  disp.members = {
      {"colorBG", 1, TypeMemberKind::Property, VT_I4, {}, 0, ""},
      {"LoadWavFile", 7, TypeMemberKind::Method, VT_EMPTY, {{"fileUri", VT_BSTR}}, 0, "loads a file"},
      {"AboutBox", DISPID_ABOUTBOX, TypeMemberKind::Method, VT_EMPTY, {}, 0, ""},
  };
  TypeInfoDesc events{TKIND_DISPATCH, "_DSampleEvents", kEvents, "Event interface", 0, {}, GUID_NULL, GUID_NULL};
  events.members = {{"ResultPitch", 3, TypeMemberKind::Method, VT_EMPTY, {{"result", VT_R4}}, 0, ""}};
  TypeInfoDesc coclass{TKIND_COCLASS, "Sample", kClass, "Sample Control", TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL, {},
                       kDisp,         kEvents};
  d.types = {disp, events, coclass};
  return d;
}

TEST(TypeLib, TextFormRoundTripsAndRejectsDamage) {
  TypeLibDesc d = Library();
  // Holds characters that a line-based text form must escape. The "%25" has to come back as these
  // three characters, not decoded to "%".
  d.helpString = "with spaces, %25, ~tilde~ and\nnewline";
  d.types[0].doc = "";
  std::string text = kelpix::com::SerializeTypeLib(d);
  auto back = kelpix::com::ParseTypeLib(text);
  ASSERT_TRUE(back);
  // Equal text after a second pass covers whatever the serializer writes. The field checks below
  // are still needed, since a field it left out would be missing from both texts.
  EXPECT_EQ(kelpix::com::SerializeTypeLib(*back), text);
  EXPECT_EQ(back->helpString, d.helpString);
  EXPECT_EQ(back->types[0].doc, "");
  EXPECT_EQ(back->types[0].members[1].params[0].name, "fileUri");
  EXPECT_EQ(back->types[0].members[2].memid, DISPID_ABOUTBOX);
  EXPECT_TRUE(IsEqualGUID(back->types[2].defaultSource, kEvents));

  // Cuts the text to nothing, to half, and to all but its last five characters, so a missing end
  // must be noticed as well.
  for (size_t cut : {size_t{0}, text.size() / 2, text.size() - 5})
    EXPECT_FALSE(kelpix::com::ParseTypeLib(text.substr(0, cut))) << cut;
  std::string bad = text;
  // Both phrases have 13 characters, so only the member's kind becomes unknown and the rest of the
  // text stays intact.
  bad.replace(bad.find("member method"), 13, "member wobble");
  EXPECT_FALSE(kelpix::com::ParseTypeLib(bad));
  EXPECT_FALSE(kelpix::com::ParseTypeLib(text + "trailing\n"));
}

TEST(TypeLib, RegisterLookupUnregister) {
  TempRegistry reg;
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(CreateTypeLib(Library(), lib.Receive()), S_OK);
  // No help directory is passed, so the directory of the file, /opt/sample, is expected under
  // HELPDIR.
  ASSERT_EQ(RegisterTypeLib(lib.Get(), "/opt/sample/Sample.ocx", nullptr), S_OK);

  kelpix::reg::Tree t = reg.Read();
  std::string key = "HKEY_CLASSES_ROOT\\TypeLib\\" + GuidToString(kLib) + "\\1.0";
  EXPECT_EQ(t.GetValue(key), "Sample ActiveX Control module");
  // The language key is the lcid in hexadecimal: 1033 is 0x409.
  EXPECT_EQ(t.GetValue(key + "\\409\\linux"), "/opt/sample/Sample.ocx");
  EXPECT_EQ(t.GetValue(key + "\\HELPDIR"), "/opt/sample");
  std::string iface = "HKEY_CLASSES_ROOT\\Interface\\" + GuidToString(kDisp);
  EXPECT_EQ(t.GetValue(iface), "_DSample");
  EXPECT_EQ(t.GetValue(iface + "\\TypeLib"), GuidToString(kLib));

  // A host reads names, DISPIDs and documentation back.
  ComPtr<ITypeLib> loaded;
  // Locale 0 finds the library although it is registered under 1033.
  ASSERT_EQ(LoadRegTypeLib(kLib, 1, 0, 0, loaded.Receive()), S_OK);
  TLIBATTR attr;
  ASSERT_EQ(loaded->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr.lcid, 1033u);
  EXPECT_EQ(attr.wMajorVerNum, 1);
  CBstr name, doc, help;
  // Index -1 asks for the texts of the library itself, not of one of its types.
  ASSERT_EQ(loaded->GetDocumentation(-1, name.Receive(), doc.Receive(), nullptr, help.Receive()), S_OK);
  EXPECT_EQ(name.Utf8(), "SAMPLELib");
  EXPECT_EQ(doc.Utf8(), "Sample ActiveX Control module");
  EXPECT_EQ(help.Utf8(), "Sample.hlp");
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(loaded->GetTypeInfoOfGuid(kDisp, info.Receive()), S_OK);
  // The first name is the member and the second one of its parameters, whose id is its position,
  // here 0. Both differ in case from the description and must still match. They are held in
  // strings because LPOLESTR points to writable characters.
  std::u16string n1 = u"LOADWAVFILE", n2 = u"fileuri";
  LPOLESTR names[] = {n1.data(), n2.data()};
  MEMBERID ids[2];
  ASSERT_EQ(info->GetIDsOfNames(names, 2, ids), S_OK);
  EXPECT_EQ(ids[0], 7);
  EXPECT_EQ(ids[1], 0);
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Receive(), doc.Receive(), nullptr, nullptr), S_OK);
  EXPECT_EQ(doc.Utf8(), "Dispatch interface for Sample Control");
  // No member has the id 99, and the error is due even when no output is requested.
  EXPECT_EQ(info->GetDocumentation(99, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(info->Describe().flags, TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE);
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(loaded->GetTypeInfo(2, coclass.Receive()), S_OK);
  EXPECT_EQ(coclass->Describe().kind, TKIND_COCLASS);
  EXPECT_TRUE(IsEqualGUID(coclass->Describe().defaultInterface, kDisp));
  std::string path;
  ASSERT_EQ(QueryPathOfRegTypeLib(kLib, 1, 0, 0, &path), S_OK);
  EXPECT_EQ(path, "/opt/sample/Sample.ocx");

  ASSERT_EQ(UnRegisterTypeLib(kLib, 1, 0, 0, SYS_WIN32), S_OK);
  EXPECT_EQ(LoadRegTypeLib(kLib, 1, 0, 0, loaded.Receive()), TYPE_E_LIBNOTREGISTERED);
  // `t` was read before the library was unregistered, so the tree has to be read again.
  t = reg.Read();
  // With its only version gone, the key of the whole library must go too, not just "1.0".
  EXPECT_FALSE(t.HasKey("HKEY_CLASSES_ROOT\\TypeLib\\" + GuidToString(kLib)));
  EXPECT_FALSE(t.HasKey(iface));
  // Removing a library that is already gone gives a different code from loading one.
  EXPECT_EQ(UnRegisterTypeLib(kLib, 1, 0, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);
}

TEST(TypeLib, VersionLookupAndDamagedData) {
  TempRegistry reg;
  // Registers 1.0 and 1.2 side by side; both describe the same interface GUIDs and so share those
  // entries.
  for (WORD minor : {WORD{0}, WORD{2}}) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(CreateTypeLib(Library(minor), lib.Receive()), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib.Get(), "/m.so", "/help"), S_OK);
  }
  // The minor version is a minimum and the highest one wins: asking for 1.0 yields 1.2, while 1.3
  // finds nothing. The major version must match, so 2.0 fails although 1.2 exists.
  struct {
    WORD major, minor;
    HRESULT hr;
    WORD gotMinor;
  } cases[] = {
      {1, 0, S_OK, 2}, {1, 2, S_OK, 2}, {1, 3, TYPE_E_LIBNOTREGISTERED, 0}, {2, 0, TYPE_E_LIBNOTREGISTERED, 0}};
  for (auto& c : cases) {
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(LoadRegTypeLib(kLib, c.major, c.minor, 0, lib.Receive()), c.hr);
    // Only a successful load leaves a library to ask for its version.
    if (c.hr == S_OK) {
      EXPECT_EQ(lib->Describe().minorVersion, c.gotMinor);
    }
  }
  // Removing one version keeps the other, and the interface entries that
  // it still uses.
  ASSERT_EQ(UnRegisterTypeLib(kLib, 1, 2, 0, SYS_WIN32), S_OK);
  ComPtr<ITypeLib> lib;
  // The same request gave minor version 2 before the removal and now falls back to 0.
  ASSERT_EQ(LoadRegTypeLib(kLib, 1, 0, 0, lib.Receive()), S_OK);
  EXPECT_EQ(lib->Describe().minorVersion, 0);
  EXPECT_TRUE(reg.Read().HasKey("HKEY_CLASSES_ROOT\\Interface\\" + GuidToString(kDisp)));

  // Overwrites the stored description of 1.0, the one version left. Its key still exists, so the
  // lookup gets as far as the data, and the error must differ from that of an unregistered
  // library.
  ASSERT_EQ(kelpix::reg::Update([](kelpix::reg::Tree& t) {
              t.SetValue("HKEY_CLASSES_ROOT\\TypeLib\\" + GuidToString(kLib) + "\\1.0\\Data", "", "library broken");
              return ERROR_SUCCESS;
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(LoadRegTypeLib(kLib, 1, 0, 0, lib.Receive()), TYPE_E_INVDATAREAD);
}

}  // namespace
