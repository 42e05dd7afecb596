/*
 * Exercises a COM server module from both sides: its exports are called directly through dlsym,
 * while its class is created through the registry entries that those exports write. The fixture
 * loads the module and owns a temporary registry, and a test calls registerServer first if it
 * needs the class to be found. Afterwards DllCanUnloadNow serves as the probe for leaked
 * references, since it answers S_OK only when no object, factory or server lock is left. The last
 * test covers the conversions between class ids and text without the module.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "tests/common/temp_registry.h"
#include "tests/com/testmodule.h"

using kelpixtest::TempRegistry;

namespace {

// Loads the test module the way an installer does, to call its exports.
class ModuleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's own handle keeps the module mapped for the whole test, so the export pointers
    // stay valid even if COM lets go of the module.
    handle = dlopen(KELPIX_COM_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    registerServer = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<PFN_DllUnregisterServer>(dlsym(handle, "DllUnregisterServer"));
    canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
    ASSERT_TRUE(registerServer && unregisterServer && canUnload);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the handle may still be null.
    if (handle) dlclose(handle);
  }
  ComPtr<IDispatch> Create() {
    CLSID clsid;
    // Finds the class by its ProgID, so registerServer must have run before. A failure is recorded
    // and the caller gets a null pointer, which it has to check.
    EXPECT_EQ(CLSIDFromProgID(kTestProgId, &clsid), S_OK);
    ComPtr<IDispatch> d;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.ReceiveVoid()), S_OK);
    return d;
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so it is in place
  // whenever an export of the module is called.
  TempRegistry reg;
  void* handle = nullptr;
  PFN_DllRegisterServer registerServer = nullptr;
  PFN_DllUnregisterServer unregisterServer = nullptr;
  PFN_DllCanUnloadNow canUnload = nullptr;
};

TEST_F(ModuleFixture, RegistrationWritesTheControlEntries) {
  ASSERT_EQ(registerServer(), S_OK);
  // The tree is a snapshot, so it has to be read again after the unregistration below.
  kelpix::reg::Tree t = reg.Read();
  std::string clsid = "HKEY_CLASSES_ROOT\\CLSID\\" + GuidToString(CLSID_TestObject);
  std::string module = KELPIX_COM_TEST_MODULE;
  struct {
    // An empty name stands for the default value of a key.
    std::string key, name, value;
  } expected[] = {
      {clsid, "", "Test Control"},
      {clsid + "\\InprocServer32", "", module},
      {clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {clsid + "\\ProgID", "", kTestProgId},
      {clsid + "\\MiscStatus", "", "131473"},
      {clsid + "\\ToolboxBitmap32", "", module + ", 1"},
      {clsid + "\\TypeLib", "", GuidToString(LIBID_TestLib)},
      {clsid + "\\Version", "", "1.0"},
      {std::string("HKEY_CLASSES_ROOT\\") + kTestProgId, "", "Test Control"},
      {std::string("HKEY_CLASSES_ROOT\\") + kTestProgId + "\\CLSID", "", GuidToString(CLSID_TestObject)},
  };
  for (const auto& e : expected) EXPECT_EQ(t.GetValue(e.key, e.name), e.value) << e.key << " " << e.name;
  // The presence of this key is what marks a class as a control, so only its existence is checked.
  EXPECT_TRUE(t.HasKey(clsid + "\\Control"));

  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadRegTypeLib(LIBID_TestLib, 1, 0, 0, lib.Receive()), S_OK);
  EXPECT_EQ(lib->Describe().name, "TESTLib");
  std::string path;
  ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_TestLib, 1, 0, 0, &path), S_OK);
  EXPECT_EQ(path, module);

  // Unregistration removes the class, its ProgID and the library.
  ASSERT_EQ(unregisterServer(), S_OK);
  t = reg.Read();
  EXPECT_FALSE(t.HasKey(clsid));
  CLSID c;
  EXPECT_EQ(CLSIDFromProgID(kTestProgId, &c), CO_E_CLASSSTRING);
  EXPECT_EQ(LoadRegTypeLib(LIBID_TestLib, 1, 0, 0, lib.Receive()), TYPE_E_LIBNOTREGISTERED);
  ComPtr<IUnknown> u;
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IUnknown, u.ReceiveVoid()),
            REGDB_E_CLASSNOTREG);
  // A second unregistration finds no library to remove.
  EXPECT_EQ(unregisterServer(), SELFREG_E_TYPELIB);
}

TEST_F(ModuleFixture, CreateInstanceThroughTheRegistry) {
  ASSERT_EQ(registerServer(), S_OK);
  ComPtr<IDispatch> obj = Create();
  ASSERT_TRUE(obj);
  EXPECT_EQ(canUnload(), S_FALSE) << "a live object keeps the module";

  std::u16string add = u"add";
  // GetIDsOfNames takes pointers to writable text, hence the local string rather than a literal.
  LPOLESTR names[] = {add.data()};
  DISPID id = 0;
  ASSERT_EQ(obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  CVariant r;
  // The second argument is text and has to be converted before the sum: 2 + "40" gives 42.
  ASSERT_EQ(DispatchCall(obj.Get(), id, DISPATCH_METHOD, {CVariant::Long(2), CVariant::String("40")}, &r), S_OK);
  EXPECT_EQ(r.lVal, 42);
  // The module's code runs with its own module state current.
  ASSERT_EQ(DispatchCall(obj.Get(), 3, DISPATCH_METHOD, {}, &r), S_OK);
  EXPECT_EQ(BstrToUtf8(r.bstrVal), "kelpix_com_testmodule");
  // After the call the caller's own module state is current again.
  EXPECT_EQ(AfxGetModuleState(), AfxGetAppModuleState());

  // A second object from the same (already loaded) module.
  ComPtr<IDispatch> second = Create();
  ASSERT_TRUE(second);
  EXPECT_NE(second.Get(), obj.Get());

  obj.Reset();
  // The second object still lives, so releasing the first is not enough.
  EXPECT_EQ(canUnload(), S_FALSE);
  second.Reset();
  EXPECT_EQ(canUnload(), S_OK);

  // The factory: a held factory and a server lock keep the module too.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.ReceiveVoid()),
            S_OK);
  // No object exists here; the reference to the factory alone counts.
  EXPECT_EQ(canUnload(), S_FALSE);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  IClassFactory* raw = factory.Detach();
  raw->Release();
  // The factory reference has been given up, so the server lock is what holds the module now.
  EXPECT_EQ(canUnload(), S_FALSE);
  raw->LockServer(FALSE);
  EXPECT_EQ(canUnload(), S_OK);
  CoFreeUnusedLibraries();
}

TEST_F(ModuleFixture, AggregationThroughTheFactory) {
  ASSERT_EQ(registerServer(), S_OK);
  // An outer object that only counts its references.
  struct Outer final : IUnknown {
    // Starts at 1 for the test itself. The object lives on the stack, so Release only counts and
    // never deletes.
    int refs = 1;
    IUnknown* inner = nullptr;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      // The outer object answers for IUnknown itself, which gives the aggregate a single identity,
      // and forwards other interfaces to the inner object.
      if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = this;
        AddRef();
        return S_OK;
      }
      return inner->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
  } outer;

  void* p = nullptr;
  // With an outer object, only IUnknown may be asked for at creation. The inner object's own
  // IUnknown is the one pointer that does not delegate to the outer object.
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, &outer, CLSCTX_INPROC_SERVER, IID_IDispatch, &p), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  IDispatch* disp = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  EXPECT_EQ(outer.refs, 2) << "the inner object's interface counts on the outer one";
  IUnknown* id = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id)), S_OK);
  // Asking the inner interface for IUnknown leads back to the outer object, so the aggregate looks
  // like one object to a client.
  EXPECT_EQ(id, static_cast<IUnknown*>(&outer));
  id->Release();
  disp->Release();
  // The count went from 1 to 2 with disp and to 3 with id, and the two releases bring it back.
  EXPECT_EQ(outer.refs, 1);
  EXPECT_EQ(canUnload(), S_FALSE);
  // This pointer counts on the inner object itself, so releasing it ends that object and frees the
  // module.
  outer.inner->Release();
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(ModuleFixture, UnresolvableClasses) {
  // Registered server paths that do not load, or lack the export.
  Dl_info libc{};
  // Yields the path of the library that contains printf: a file that loads but has no class
  // factory export. dladdr returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::printf), &libc), 0);
  constexpr CLSID missing = {0xDEAD0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  constexpr CLSID noExport = {0xDEAD0002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  constexpr CLSID noServer = {0xDEAD0003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  ASSERT_EQ(kelpix::reg::Update([&](kelpix::reg::Tree& t) {
              t.SetValue("HKEY_CLASSES_ROOT\\CLSID\\" + GuidToString(missing) + "\\InprocServer32", "",
                         reg.dir() + "/nothing.so");
              t.SetValue("HKEY_CLASSES_ROOT\\CLSID\\" + GuidToString(noExport) + "\\InprocServer32", "",
                         libc.dli_fname);
              // The class key exists but names no server.
              t.CreateKey("HKEY_CLASSES_ROOT\\CLSID\\" + GuidToString(noServer));
              t.SetValue("HKEY_CLASSES_ROOT\\Bad.ProgID\\CLSID", "", "not a guid");
              return ERROR_SUCCESS;
            }),
            ERROR_SUCCESS);
  // The test class itself is not registered in this test. The last row asks for a local server,
  // while the entry names only an in-process one.
  struct {
    CLSID clsid;
    DWORD ctx;
    HRESULT hr;
  } cases[] = {{missing, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
               {noExport, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
               {noServer, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
               {CLSID_TestObject, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
               {missing, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG}};
  for (auto& c : cases) {
    // Starts out non-null, to show that a failed creation clears the pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.ctx, IID_IUnknown, &p), c.hr) << GuidToString(c.clsid);
    EXPECT_EQ(p, nullptr);
  }
  CLSID c;
  EXPECT_EQ(CLSIDFromProgID("Bad.ProgID", &c), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromProgID("Nobody.Here", &c), CO_E_CLASSSTRING);

  // A module registered but without the class.
  ASSERT_EQ(kelpix::reg::Update([&](kelpix::reg::Tree& t) {
              // Replaces the path that did not load. The module now loads, and it is its factory
              // export that refuses the class.
              t.SetValue("HKEY_CLASSES_ROOT\\CLSID\\" + GuidToString(missing) + "\\InprocServer32", "",
                         KELPIX_COM_TEST_MODULE);
              return ERROR_SUCCESS;
            }),
            ERROR_SUCCESS);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(missing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_CLASSNOTAVAILABLE);
}

TEST(ClassIdText, ConversionsAndTaskMemory) {
  TempRegistry reg;
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(CLSID_TestObject, &text), S_OK);
  EXPECT_EQ(OleStrToUtf8(text), GuidToString(CLSID_TestObject));
  CLSID back;
  ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualCLSID(back, CLSID_TestObject));
  // The text was allocated for the caller, who frees it once it is no longer read.
  CoTaskMemFree(text);
  EXPECT_EQ(CLSIDFromString(u"{nope}", &back), CO_E_CLASSSTRING);
  // A GUID in text takes 32 digits, 4 hyphens and 2 braces, which with the terminator makes 39.
  // One less is refused with 0.
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(CLSID_TestObject, buf, 38), 0);
  EXPECT_EQ(StringFromGUID2(CLSID_TestObject, buf, 39), 39);
  EXPECT_EQ(OleStrToUtf8(buf), GuidToString(CLSID_TestObject));
  ASSERT_EQ(kelpix::reg::Update([&](kelpix::reg::Tree& t) {
              // Written by hand, as no module is registered in this test.
              t.SetValue("HKEY_CLASSES_ROOT\\CLSID\\" + GuidToString(CLSID_TestObject) + "\\ProgID", "", "A.B.1");
              return ERROR_SUCCESS;
            }),
            ERROR_SUCCESS);
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestObject, &text), S_OK);
  EXPECT_EQ(OleStrToUtf8(text), "A.B.1");
  CoTaskMemFree(text);
}

}  // namespace
