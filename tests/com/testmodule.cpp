// A tiny in-process server: one aggregatable dispatch class, a type
// library resource, and the four standard exports.
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/module.h"
#include "tests/com/testmodule.h"

// The C linkage keeps the names unmangled, and default visibility keeps them in the module's
// dynamic symbol table, so a host can look them up by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

AFX_MODULE_STATE* TestModuleState();

const TypeLibDesc& TestTypeLib() {
  // Built once, on first use, and kept for the life of the module, because the module state stores
  // a pointer to it.
  static const TypeLibDesc lib = [] {
    TypeLibDesc d;
    d.name = "TESTLib";
    d.guid = LIBID_TestLib;
    d.lcid = 1033;
    d.helpString = "Test module";
    d.helpFile = "Test.hlp";
    TypeInfoDesc disp;
    disp.kind = TKIND_DISPATCH;
    disp.name = "_DTest";
    disp.guid = DIID_DTest;
    disp.doc = "Dispatch interface for the test object";
    disp.flags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE;
    // The ids and signatures have to agree with the table in CTestObject: Value is 1 and Add is 2
    // in both. AppName exists only in the table.
    disp.members = {{"Value", 1, TypeMemberKind::Property, VT_I4, {}, 0, ""},
                    {"Add", 2, TypeMemberKind::Method, VT_I4, {{"a", VT_I4}, {"b", VT_I4}}, 0, "Adds"}};
    TypeInfoDesc events;
    events.kind = TKIND_DISPATCH;
    events.name = "_DTestEvents";
    events.guid = DIID_DTestEvents;
    events.members = {{"Changed", 1, TypeMemberKind::Method, VT_EMPTY, {}, 0, ""}};
    TypeInfoDesc coclass;
    coclass.kind = TKIND_COCLASS;
    coclass.name = "Test";
    coclass.guid = CLSID_TestObject;
    coclass.flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL;
    // The class refers to the other two types by their GUIDs, so these must equal the ones set on
    // disp and events above.
    coclass.defaultInterface = DIID_DTest;
    coclass.defaultSource = DIID_DTestEvents;
    d.types = {disp, events, coclass};
    return d;
  }();
  return lib;
}

struct TestState : AFX_MODULE_STATE {
  TestState() {
    m_stringTable[1] = "Test Control";
    m_typeLibs[1] = &TestTypeLib();
  }
};

AFX_MODULE_STATE* TestModuleState() {
  // A local static is built on the first call, so g_factory can use it during its own static
  // initialization, whatever the order.
  static TestState state;
  return &state;
}

class CTestObject final : public CDispatchObject {
 public:
  // The base class starts with an empty table, which the body then fills, since the Value entry
  // needs the address of this object's own field.
  CTestObject() : CDispatchObject({}, DIID_DTest, nullptr, &TestModuleState()->m_counters) {
    table()
        .MemberProperty("Value", 1, VT_I4, &value_)
        .Method("Add", 2, VT_I4, {VT_I4, VT_I4},
                [](const DispArgs& a, CVariant& r) { r = CVariant::Long(a.Long(0) + a.Long(1)); }, {"a", "b"})
        .Method("AppName", 3, VT_BSTR, {}, [](const DispArgs&, CVariant& r) {
          // Makes this module's state current for the call, so that AfxGetModuleState gives this
          // module's name and not that of the host that invoked the method.
          AFX_MANAGE_STATE(TestModuleState());
          r = CVariant::String(AfxGetModuleState()->AppName());
        });
  }

 private:
  LONG value_ = 0;
};

// Creates the object either inside an outer one or on its own. When aggregated, the caller gets
// the inner unknown without riid being consulted, and that pointer carries the creator's
// reference. Otherwise the query adds a reference of its own and the creator's is released, so a
// failed query also destroys the object.
HRESULT CreateTestObject(IUnknown* outer, REFIID riid, void** ppv) {
  auto* obj = new CTestObject();
  if (outer) {
    obj->SetOuterUnknown(outer);
    *ppv = obj->GetInnerUnknown();  // the creator's reference
    return S_OK;
  }
  HRESULT hr = obj->InternalQueryInterface(riid, ppv);
  obj->InternalRelease();
  return hr;
}

CClassFactory g_factory(TestModuleState(), CLSID_TestObject, kTestProgId, &CreateTestObject);

}  // namespace

EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  // The state is switched before any Afx call, because those functions work on the current module;
  // the other exports do the same.
  AFX_MANAGE_STATE(TestModuleState());
  return AfxDllGetClassObject(rclsid, riid, ppv);
}

EXPORT HRESULT DllCanUnloadNow() {
  AFX_MANAGE_STATE(TestModuleState());
  return AfxDllCanUnloadNow();
}

EXPORT HRESULT DllRegisterServer() {
  AFX_MANAGE_STATE(TestModuleState());
  // Each step has its own error code, and the first failure ends the registration. The class entry
  // refers to the type library by the same id and version 1.0 that unregistration uses.
  if (!AfxOleRegisterTypeLib(AfxGetModuleState(), LIBID_TestLib)) return SELFREG_E_TYPELIB;
  if (!AfxOleRegisterControlClass(AfxGetModuleState(), CLSID_TestObject, kTestProgId, 1, 1, afxRegApartmentThreading,
                                  0x20191, LIBID_TestLib, 1, 0))
    return SELFREG_E_CLASS;
  return S_OK;
}

EXPORT HRESULT DllUnregisterServer() {
  AFX_MANAGE_STATE(TestModuleState());
  // Stops at the first failure, so the class entries are only removed once the type library is
  // gone.
  if (!AfxOleUnregisterTypeLib(LIBID_TestLib, 1, 0)) return SELFREG_E_TYPELIB;
  if (!AfxOleUnregisterClass(CLSID_TestObject, kTestProgId)) return SELFREG_E_CLASS;
  return S_OK;
}
