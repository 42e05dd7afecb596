// The control module as a host meets it: loaded by path, registered through
// its exports, the control created from its ProgID through the registry,
// described by its registered type library. Nothing of the control's own
// code is linked here.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/registry.h"
#include "platform/com/typelib.h"
#include "platform/ctl/olecontrol.h"
#include "platform/gdi/gdi.h"
#include "platform/win/dialog.h"
#include "platform/win/msgbox.h"
#include "tests/common/env.h"
#include "tests/common/file.h"
#include "tests/common/temp_registry.h"
#include "tests/module/dialog_render.h"

// POSIX leaves this declaration to the program. Spawn hands it on, so a child sees the variables
// in force here at that moment.
extern char** environ;

namespace {

using kelpixtest::ReadFile;
using kelpixtest::ScopedEnv;
using kelpixtest::TempRegistry;

constexpr const char* kCtrlProgId = "KELPIX.KelpixCtrl.1";
constexpr const char* kPageProgId = "KELPIX.KelpixPropPage.1";

// The registry is expected to hold the resolved path, so links and relative parts are removed
// before comparing. If the path cannot be resolved, it is used as configured.
std::string ModulePath() {
  char buf[PATH_MAX];
  return realpath(KELPIX_OCX_PATH, buf) ? buf : KELPIX_OCX_PATH;
}

// The first argument must be the program's path, as posix_spawn does not search PATH. The result
// is 0 or an error number, and pid can be used only after 0. With errFile the child's standard
// error replaces that file's content, so it holds the output of one run.
int Spawn(const std::vector<std::string>& args, pid_t* pid, const char* errFile = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (errFile) posix_spawn_file_actions_addopen(&actions, 2, errFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Gives the exit code, or -1 if waiting failed or a signal ended the child. A crash therefore
// cannot pass for exit code 0 or 1.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a new fixture. Its registry is made before SetUp loads the module and goes after
// TearDown has closed it. Interface pointers belong in locals of the test body, which are released
// before TearDown; held as members they would outlive the dlclose.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here instead of at some later call. RTLD_LOCAL
    // keeps the module's symbols out of the global scope, so the test reaches them through dlsym.
    module = dlopen(KELPIX_OCX_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    registerServer = reinterpret_cast<PFN_DllRegisterServer>(dlsym(module, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<PFN_DllUnregisterServer>(dlsym(module, "DllUnregisterServer"));
    getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(module, "DllGetClassObject"));
    canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(module, "DllCanUnloadNow"));
    ASSERT_TRUE(registerServer && unregisterServer && getClassObject && canUnload);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no handle to close.
    if (module) dlclose(module);
  }

  // Works only once the module is registered; before that it records a failure and returns
  // CLSID_NULL. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  CLSID ControlClass() {
    CLSID clsid = CLSID_NULL;
    EXPECT_EQ(CLSIDFromProgID(kCtrlProgId, &clsid), S_OK);
    return clsid;
  }
  // Goes through the registry rather than through getClassObject, so it also proves the registered
  // path and class id. On failure the pointer is null, and callers that go on to use it must
  // check.
  ComPtr<IDispatch> CreateControl() {
    ComPtr<IDispatch> d;
    EXPECT_EQ(CoCreateInstance(ControlClass(), nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.ReceiveVoid()), S_OK);
    return d;
  }
  // The library named by the control's registration.
  ComPtr<ITypeLib> LoadLibrary() {
    // Follows the link a host would follow: ProgID to class id, then that class's TypeLib value to
    // the library id.
    auto tlid = reg.Read().GetValue(kelpix::reg::ClassesRoot("CLSID\\" + GuidToString(ControlClass()) + "\\TypeLib"));
    EXPECT_TRUE(tlid.has_value());
    ComPtr<ITypeLib> lib;
    if (auto g = GuidFromString(tlid.value_or(""))) {
      // Version 1.0 and locale 1033 must match the registered key; 1033 is 0x409, the "409" in the
      // library's path in the registry.
      EXPECT_EQ(LoadRegTypeLib(*g, 1, 0, 1033, lib.Receive()), S_OK);
    }
    return lib;
  }

  TempRegistry reg;
  void* module = nullptr;
  PFN_DllRegisterServer registerServer = nullptr;
  PFN_DllUnregisterServer unregisterServer = nullptr;
  PFN_DllGetClassObject getClassObject = nullptr;
  PFN_DllCanUnloadNow canUnload = nullptr;
};

// Asks the type library for a member's id, while the overload below asks a running object.
// Comparing the two shows that the control and its description agree. A failed lookup is recorded
// against the name.
DISPID IdOf(ITypeInfo* info, const char* name) {
  CBstr n(name);
  LPOLESTR names[] = {n.Get()};
  MEMBERID id = DISPID_UNKNOWN;
  EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK) << name;
  return id;
}

DISPID IdOf(IDispatch* disp, const char* name) {
  CBstr n(name);
  LPOLESTR names[] = {n.Get()};
  DISPID id = DISPID_UNKNOWN;
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << name;
  return id;
}

// MEMBERID_NIL asks for the text of the type itself instead of one of its members. The caller owns
// the returned BSTR, hence the free after copying.
std::string Doc(ITypeInfo* info, MEMBERID id = MEMBERID_NIL) {
  BSTR doc = nullptr;
  EXPECT_EQ(info->GetDocumentation(id, nullptr, &doc, nullptr, nullptr), S_OK);
  std::string s = BstrToUtf8(doc);
  SysFreeString(doc);
  return s;
}

// The result points into the library's description, so the library must be held for as long as it
// is used. Null means no type has that name.
const TypeInfoDesc* FindType(ITypeLib* lib, const std::string& name) {
  for (const auto& t : lib->Describe().types)
    if (t.name == name) return &t;
  return nullptr;
}

TEST_F(Host, RegistersCreatesDescribesAndUnregisters) {
  ASSERT_EQ(registerServer(), S_OK);
  ComPtr<ITypeLib> lib = LoadLibrary();
  ASSERT_TRUE(lib);

  TLIBATTR attr{};
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr.lcid, 1033u);
  EXPECT_EQ(attr.wMajorVerNum, 1);
  EXPECT_EQ(attr.wMinorVerNum, 0);
  BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, &helpFile), S_OK);
  EXPECT_EQ(BstrToUtf8(name), "KELPIXLib");
  EXPECT_EQ(BstrToUtf8(doc), "Kelpix ActiveX Control module");
  EXPECT_EQ(BstrToUtf8(helpFile), "Kelpix.hlp");
  SysFreeString(name);
  SysFreeString(doc);
  SysFreeString(helpFile);

  const TypeInfoDesc* disp = FindType(lib.Get(), "_DKelpix");
  const TypeInfoDesc* events = FindType(lib.Get(), "_DKelpixEvents");
  const TypeInfoDesc* coclass = FindType(lib.Get(), "Kelpix");
  ASSERT_TRUE(disp && events && coclass);
  EXPECT_EQ(lib->GetTypeInfoCount(), 3u);
  EXPECT_EQ(disp->kind, TKIND_DISPATCH);
  EXPECT_EQ(disp->flags, TYPEFLAG_FHIDDEN | TYPEFLAG_FDISPATCHABLE);
  EXPECT_EQ(events->kind, TKIND_DISPATCH);
  EXPECT_EQ(coclass->kind, TKIND_COCLASS);
  EXPECT_EQ(coclass->flags, TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL);
  // Ties three sources together: the class id in the registry, the coclass in the library, and the
  // two interfaces that the coclass names as its defaults.
  EXPECT_TRUE(IsEqualGUID(coclass->guid, ControlClass()));
  EXPECT_TRUE(IsEqualGUID(coclass->defaultInterface, disp->guid));
  EXPECT_TRUE(IsEqualGUID(coclass->defaultSource, events->guid));

  ComPtr<ITypeInfo> dispInfo, eventInfo, coclassInfo;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(disp->guid, dispInfo.Receive()), S_OK);
  ASSERT_EQ(lib->GetTypeInfoOfGuid(events->guid, eventInfo.Receive()), S_OK);
  ASSERT_EQ(lib->GetTypeInfoOfGuid(coclass->guid, coclassInfo.Receive()), S_OK);
  EXPECT_EQ(Doc(dispInfo.Get()), "Dispatch interface for Kelpix Control");
  EXPECT_EQ(Doc(eventInfo.Get()), "Event interface for Kelpix Control");
  EXPECT_EQ(Doc(coclassInfo.Get()), "Kelpix Control");

  struct Member {
    const char* name;
    DISPID id;
    VARTYPE type;  // property type, or method result
    std::vector<VARTYPE> params;
  };
  // Compared with the library by position, so the order counts as well as the names and ids. A
  // member added to the control needs its row at the same place here.
  const std::vector<Member> methods = {
      {"colorBG", 1, VT_I4, {}},
      {"colorFG", 2, VT_I4, {}},
      {"recTime", 3, VT_I4, {}},
      {"colorFG2", 4, VT_I4, {}},
      {"isCompareViewMode", 5, VT_I4, {}},
      {"GetVersion", 6, VT_BSTR, {}},
      {"LoadWavFile", 7, VT_EMPTY, {VT_BSTR}},
      {"DoPlayWav", 8, VT_EMPTY, {}},
      {"DoStopWav", 9, VT_EMPTY, {}},
      {"DoRecWav", 10, VT_EMPTY, {}},
      {"DoExitApp", 11, VT_EMPTY, {VT_BSTR}},
      {"DoRecWavWithComp", 12, VT_EMPTY, {VT_BSTR}},
      {"DoStopRec", 13, VT_EMPTY, {}},
      {"GetBaseUrl", 14, VT_BSTR, {}},
      {"DoCompareWave", 15, VT_EMPTY, {VT_BSTR}},
      {"AboutBox", DISPID_ABOUTBOX, VT_EMPTY, {}},
  };
  const std::vector<Member> eventMembers = {
      {"EndPlay", 1, VT_EMPTY, {}}, {"EndRec", 2, VT_EMPTY, {}}, {"ResultPitch", 3, VT_EMPTY, {VT_R4}}};

  ComPtr<IDispatch> control = CreateControl();
  ASSERT_TRUE(control);
  // The flag live marks the control's own interface, whose names are also looked up on the running
  // object. Events have no such lookup, as the control raises them and does not answer them. An
  // ASSERT in here ends this call only, and the test goes on.
  auto check = [&](const TypeInfoDesc& type, ITypeInfo* info, const std::vector<Member>& expected, bool live) {
    ASSERT_EQ(type.members.size(), expected.size()) << type.name;
    for (size_t i = 0; i < expected.size(); ++i) {
      const Member& m = expected[i];
      const TypeMemberDesc& d = type.members[i];
      EXPECT_EQ(d.name, m.name);
      EXPECT_EQ(d.memid, m.id) << m.name;
      // Ids 1 to 5 are properties on the control's interface but not among the events: colorBG and
      // EndPlay both have id 1, and live tells them apart. AboutBox has a negative id and so
      // counts as a method.
      EXPECT_EQ(d.kind, m.id >= 1 && m.id <= 5 && live ? TypeMemberKind::Property : TypeMemberKind::Method) << m.name;
      EXPECT_EQ(d.type, m.type) << m.name;
      ASSERT_EQ(d.params.size(), m.params.size()) << m.name;
      for (size_t p = 0; p < m.params.size(); ++p) EXPECT_EQ(d.params[p].type, m.params[p]) << m.name;
      EXPECT_EQ(IdOf(info, m.name), m.id);
      // The control answers the names the library declares with the same ids.
      if (live) {
        EXPECT_EQ(IdOf(control.Get(), m.name), m.id);
      }
    }
  };
  check(*disp, dispInfo.Get(), methods, true);
  check(*events, eventInfo.Get(), eventMembers, false);

  CVariant version;
  // The id comes from the library and the call goes to the object, as with a host that binds
  // through the type library.
  ASSERT_EQ(DispatchCall(control.Get(), IdOf(dispInfo.Get(), "GetVersion"), DISPATCH_METHOD, {}, &version), S_OK);
  ASSERT_EQ(version.vt, VT_BSTR);
  EXPECT_EQ(BstrToUtf8(version.bstrVal), "Kelpix Ver 1.0");

  // Run-time answers match the registration.
  ComPtr<IOleObject> ole;
  ASSERT_EQ(control.As(IID_IOleObject, &ole), S_OK);
  DWORD misc = 0;
  EXPECT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
  // The same number as the registry's MiscStatus text, 131473 in decimal.
  EXPECT_EQ(misc, 0x20191u);
  LPOLESTR userType = nullptr;
  ASSERT_EQ(ole->GetUserType(USERCLASSTYPE_FULL, &userType), S_OK);
  EXPECT_EQ(OleStrToUtf8(userType), "Kelpix Control");
  // The string was allocated for the caller, who must release it with the COM task allocator.
  CoTaskMemFree(userType);
  // This is a second reference to the same control, so both must be dropped before the control can
  // go away.
  ole.Reset();
  control.Reset();

  ASSERT_EQ(unregisterServer(), S_OK);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(kCtrlProgId, &clsid), CO_E_CLASSSTRING);
  ComPtr<ITypeLib> gone;
  // The attributes were copied into attr earlier, so the library id is still at hand after its
  // registration is gone. The descriptions used below stay valid because lib is still held.
  EXPECT_EQ(LoadRegTypeLib(attr.guid, 1, 0, 1033, gone.Receive()), TYPE_E_LIBNOTREGISTERED);
  kelpix::reg::Tree t = reg.Read();
  EXPECT_FALSE(t.HasKey(kelpix::reg::ClassesRoot("CLSID\\" + GuidToString(coclass->guid))));
  EXPECT_FALSE(t.HasKey(kelpix::reg::ClassesRoot("Interface\\" + GuidToString(disp->guid))));
  // Either the whole tree is empty or at least no class is left behind; a failure prints the
  // remaining tree.
  EXPECT_TRUE(t.Empty() || t.SubKeys("HKEY_CLASSES_ROOT\\CLSID").empty()) << t.Serialize();
}

TEST_F(Host, RegistryHoldsTheControlAndItsPropertyPage) {
  ASSERT_EQ(registerServer(), S_OK);
  const std::string path = ModulePath();
  const kelpix::reg::Tree t = reg.Read();
  const CLSID ctrl = ControlClass();
  const std::string key = kelpix::reg::ClassesRoot("CLSID\\" + GuidToString(ctrl));

  // The page's class id, as the control names it.
  ComPtr<IDispatch> control = CreateControl();
  ComPtr<ISpecifyPropertyPages> pages;
  ASSERT_EQ(control.As(IID_ISpecifyPropertyPages, &pages), S_OK);
  CAUUID ids{};
  ASSERT_EQ(pages->GetPages(&ids), S_OK);
  ASSERT_EQ(ids.cElems, 1u);
  // The id is copied before the array is freed. The count check above makes the first element
  // valid to read.
  const CLSID page = ids.pElems[0];
  CoTaskMemFree(ids.pElems);
  const std::string pageKey = kelpix::reg::ClassesRoot("CLSID\\" + GuidToString(page));

  auto tlid = t.GetValue(key + "\\TypeLib");
  ASSERT_TRUE(tlid.has_value());
  const std::string lib = kelpix::reg::ClassesRoot("TypeLib\\" + *tlid + "\\1.0");

  struct Value {
    std::string key, name, data;
  };
  // An empty name stands for the key's default value. A value that is absent compares unequal to
  // any text, so it fails here as a wrong one does.
  for (const Value& v : std::vector<Value>{
           {key, "", "Kelpix Control"},
           {key + "\\InprocServer32", "", path},
           {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
           {key + "\\ProgID", "", kCtrlProgId},
           {key + "\\MiscStatus", "", "131473"},  // 0x20191
           {key + "\\ToolboxBitmap32", "", path + ", 1"},
           {key + "\\Version", "", "1.0"},
           {kelpix::reg::ClassesRoot(kCtrlProgId), "", "Kelpix Control"},
           {kelpix::reg::ClassesRoot(std::string(kCtrlProgId) + "\\CLSID"), "", GuidToString(ctrl)},
           {pageKey, "", "Kelpix Property Page"},
           {pageKey + "\\InprocServer32", "", path},
           {lib, "", "Kelpix ActiveX Control module"},
           {lib + "\\409\\linux", "", path},
       }) {
    EXPECT_EQ(t.GetValue(v.key, v.name), v.data) << v.key << " " << v.name;
  }
  EXPECT_TRUE(t.HasKey(key + "\\Control"));
  // The page can be reached by class id alone, which is why the test took that id from the
  // control.
  EXPECT_FALSE(t.HasKey(pageKey + "\\ProgID"));
  EXPECT_FALSE(t.HasKey(kelpix::reg::ClassesRoot(kPageProgId)));
  // The page class is served by the module too.
  ComPtr<IUnknown> pageObject;
  EXPECT_EQ(CoCreateInstance(page, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, pageObject.ReceiveVoid()), S_OK);
}

TEST_F(Host, ExportsReportTheFailingStep) {
  // An unwritable registry: the type library, the first step, fails.
  std::string blocker = reg.dir() + "/file";
  // A regular file used as a directory blocks every path below it. Unlike permission bits, this
  // also holds when the tests run as root.
  std::ofstream(blocker) << "x";
  {
    // The variable is in force for this block; when it closes, the calls below use the fixture's
    // registry again.
    ScopedEnv unwritable("KELPIX_REGISTRY", (blocker + "/registry").c_str());
    EXPECT_EQ(registerServer(), SELFREG_E_TYPELIB);
    EXPECT_EQ(unregisterServer(), SELFREG_E_TYPELIB);
  }
  // Nothing registered: unregistering the library fails first.
  EXPECT_EQ(unregisterServer(), SELFREG_E_TYPELIB);

  // The class step fails after the library step succeeded: a build of the
  // module whose class registration fails, run by an installer.
  const std::string err = reg.dir() + "/regsvr.err";
  // Runs the installer on the failing build and returns its exit code, a space and its standard
  // error as one string. For {"-u"} the command is installer, -u, module. A child that could not
  // be started gives text that matches no expected result.
  auto failingRun = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KELPIX_REGSVR_PATH);
    args.push_back(KELPIX_FAILING_CLASS_PATH);
    pid_t pid;
    if (Spawn(args, &pid, err.c_str()) != 0) return std::string("not started");
    int rc = Wait(pid);
    return std::to_string(rc) + " " + ReadFile(err);
  };
  char classFailed[32];
  std::snprintf(classFailed, sizeof classFailed, "1 call 0: 0x%08X\n", static_cast<unsigned>(SELFREG_E_CLASS));
  EXPECT_EQ(failingRun({}), classFailed);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(kCtrlProgId, &clsid), CO_E_CLASSSTRING);
  // The library step is not rolled back when the class step fails: its key stays while the ProgID
  // is absent.
  EXPECT_TRUE(reg.Read().HasKey("HKEY_CLASSES_ROOT\\TypeLib"));
  ASSERT_EQ(registerServer(), S_OK);
  // Needs the full registration made just before. The library step must succeed for the class step
  // to be reached, and the check below shows that the class entries survive its failure.
  EXPECT_EQ(failingRun({"-u"}), classFailed);
  EXPECT_TRUE(reg.Read().HasKey(kelpix::reg::ClassesRoot(kCtrlProgId)));
  // Restores the library entries that the failed run took away, so that the unregistering that
  // follows can succeed in both steps.
  EXPECT_EQ(registerServer(), S_OK);  // registering again is fine
  EXPECT_EQ(unregisterServer(), S_OK);
  const kelpix::reg::Tree t = reg.Read();
  for (const char* key : {"CLSID", "Interface", "TypeLib", kCtrlProgId})
    EXPECT_TRUE(t.SubKeys(kelpix::reg::ClassesRoot(key)).empty()) << t.Serialize();
  EXPECT_FALSE(t.HasKey(kelpix::reg::ClassesRoot(kCtrlProgId)));
}

TEST_F(Host, ClassObjectsAndUnloading) {
  ASSERT_EQ(registerServer(), S_OK);
  const CLSID ctrl = ControlClass();
  EXPECT_EQ(canUnload(), S_OK);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject(ctrl, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);  // a factory is held
  ComPtr<IUnknown> none;
  // An interface id serves here as a class id that the module does not have. The next two calls
  // use the right class, but with an interface the factory lacks and with no place for the result.
  EXPECT_EQ(getClassObject(IID_IDispatch, IID_IClassFactory, none.ReceiveVoid()), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(getClassObject(ctrl, IID_IDispatch, none.ReceiveVoid()), E_NOINTERFACE);
  EXPECT_EQ(getClassObject(ctrl, IID_IClassFactory, nullptr), E_POINTER);

  ComPtr<IDispatch> control;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, control.ReceiveVoid()), S_OK);
  // The lock counts for the module and not for this factory object, so it outlasts the release
  // below.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory.Reset();
  EXPECT_EQ(canUnload(), S_FALSE);  // a live control and a lock
  control.Reset();
  EXPECT_EQ(canUnload(), S_FALSE);  // the lock
  // The first factory is gone, so a new one is fetched to undo the lock. It keeps the module in
  // use itself and must be released before the last check.
  ASSERT_EQ(getClassObject(ctrl, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(canUnload(), S_OK);
}

// Records the modal dialogs the control shows and renders each to a PNG.
class DialogRecorder {
 public:
  // The handler captures this, so the recorder must stay where it was built until its destructor
  // puts the previous handler back. Create it after the control and before the call that shows a
  // dialog.
  explicit DialogRecorder(std::string dir) : dir_(std::move(dir)) {
    old_ = SetDialogHandler([this](const DialogRequest& r) {
      seen.push_back(r);
      // The name comes from the template id, as in dialog1.png or dialog200.png, so showing the
      // same template again overwrites its picture.
      std::string png = dir_ + "/dialog" + std::to_string(r.templateId) + ".png";
      Surface picture = RenderDialog(r.tmpl);
      Surface back;
      // True only if the picture was written, read back and found equal to the drawn one. The
      // order matters, as the read needs the file just written.
      rendered.push_back(WriteSurfacePng(picture, png) && ReadPng(png, back) && back == picture);
      // Answers as if OK had been pressed, so the modal call returns without a user.
      return IDOK;
    });
  }
  ~DialogRecorder() { SetDialogHandler(old_); }

  // The two lists grow together: rendered[i] is the result for seen[i].
  std::vector<DialogRequest> seen;
  std::vector<bool> rendered;

 private:
  std::string dir_;
  DialogHandler old_;
};

struct Expected {
  std::string className;
  int id;
  std::string text;
  // In dialog units, as the template stores them; ControlRect turns them into pixels for drawing.
  int x, y, cx, cy;
};

// Controls are matched by position, so the template's order is part of the expectation. A count
// mismatch ends this function but not the calling test.
void ExpectControls(const DialogTemplate& t, const std::vector<Expected>& expected) {
  ASSERT_EQ(t.controls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const DialogControl& c = t.controls[i];
    const Expected& e = expected[i];
    EXPECT_EQ(c.className, e.className);
    EXPECT_EQ(c.id, e.id);
    EXPECT_EQ(c.text, e.text);
    // One vector comparison prints all four numbers on failure. The extra parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.cx, c.cy}), (std::vector<int>{e.x, e.y, e.cx, e.cy})) << e.text;
    if (c.className == "STATIC") {
      // Measured with word wrap in the same font that RenderDialog uses. Buttons are drawn on one
      // line and icons as a bare frame, so neither is measured.
      EXPECT_TRUE(TextFits(c)) << c.text;
    }
  }
}

TEST_F(Host, AboutBoxGoesToTheHostsDialogHandler) {
  ASSERT_EQ(registerServer(), S_OK);
  ComPtr<IDispatch> control = CreateControl();
  ASSERT_TRUE(control);
  DialogRecorder dialogs(reg.dir());
  ASSERT_EQ(DispatchCall(control.Get(), IdOf(control.Get(), "AboutBox"), DISPATCH_METHOD, {}), S_OK);

  ASSERT_EQ(dialogs.seen.size(), 1u);
  const DialogRequest& r = dialogs.seen[0];
  EXPECT_EQ(r.templateId, 1u);
  const DialogTemplate& t = r.tmpl;
  EXPECT_EQ(t.caption, "About Kelpix Control");
  // The mask limits the check to these four styles; other style bits may differ.
  EXPECT_EQ(t.style & (WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME),
            WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{34, 22, 260, 55}));
  EXPECT_EQ(t.fontName, "MS Sans Serif");
  EXPECT_EQ(t.fontSize, 8);
  ExpectControls(t, {{"ICON", IDC_STATIC, "1", 10, 10, 20, 20},
                     {"STATIC", IDC_STATIC, "Kelpix Control, Version 1.0", 40, 10, 170, 8},
                     {"STATIC", IDC_STATIC, "Voice intonation comparison control", 40, 25, 170, 8},
                     {"BUTTON", IDOK, "OK", 221, 7, 32, 14}});
  EXPECT_TRUE(dialogs.rendered[0]);
}

TEST_F(Host, MessagesAreCaptionedWithTheModulesName) {
  ASSERT_EQ(registerServer(), S_OK);
  ComPtr<IDispatch> control = CreateControl();
  ASSERT_TRUE(control);
  std::vector<MessageBoxRequest> seen;
  MessageBoxHandler old = SetMessageBoxHandler([&](const MessageBoxRequest& r) {
    seen.push_back(r);
    return IDOK;
  });
  // An EXPECT on purpose: an ASSERT would leave the test before the old handler is restored, and
  // the new one refers to the local list seen.
  EXPECT_EQ(DispatchCall(control.Get(), IdOf(control.Get(), "DoExitApp"), DISPATCH_METHOD,
                         {CVariant::String("no window has this title 7f3a")}),
            S_OK);
  SetMessageBoxHandler(old);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Not found window");
  EXPECT_EQ(seen[0].caption, "kelpix");
}

TEST_F(Host, PropertiesVerbShowsTheGeneralPage) {
  ASSERT_EQ(registerServer(), S_OK);
  ComPtr<IDispatch> control = CreateControl();
  ComPtr<IOleObject> ole;
  ASSERT_EQ(control.As(IID_IOleObject, &ole), S_OK);
  DialogRecorder dialogs(reg.dir());
  // No site, parent window or rectangle is given, so the verb must work for a host that offers
  // none.
  ASSERT_EQ(ole->DoVerb(OLEIVERB_PROPERTIES, nullptr, nullptr, 0, nullptr, nullptr), S_OK);

  ASSERT_EQ(dialogs.seen.size(), 1u);
  const DialogRequest& r = dialogs.seen[0];
  EXPECT_EQ(r.templateId, 200u);
  const DialogTemplate& t = r.tmpl;
  EXPECT_EQ(t.caption, "General");
  EXPECT_EQ((std::vector<int>{t.cx, t.cy}), (std::vector<int>{250, 62}));
  EXPECT_EQ(t.fontName, "MS Sans Serif");
  EXPECT_EQ(t.fontSize, 8);
  ExpectControls(
      t, {{"STATIC", IDC_STATIC, "TODO: Place controls to manipulate properties of Kelpix Control on this dialog.", 7,
           25, 229, 16}});
  EXPECT_TRUE(dialogs.rendered[0]);
}

// Reads the dynamic section of an ELF shared object: its SONAME and the
// symbols it defines for others.
struct DynamicInfo {
  std::string soname;
  std::set<std::string> defined;
};

// Walks the section headers of a 64-bit ELF file. A file that is too short, of another format, or
// whose section table runs past the end gives false. A single section with a bad range or link is
// skipped, so true does not promise that both fields were filled.
bool ReadDynamicInfo(const std::string& path, DynamicInfo* out) {
  const std::string file = ReadFile(path);
  if (file.size() < sizeof(Elf64_Ehdr)) return false;
  // Subtracting instead of adding keeps a huge offset from wrapping round. In a 100-byte file,
  // offset 90 with size 20 fails because 20 is more than the 10 bytes left.
  auto at = [&](size_t off, size_t size) { return off <= file.size() && size <= file.size() - off; };
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (!at(eh->e_shoff, size_t{eh->e_shnum} * sizeof(Elf64_Shdr))) return false;
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  auto str = [&](const Elf64_Shdr& strtab, size_t off) -> std::string {
    if (!at(strtab.sh_offset, strtab.sh_size) || off >= strtab.sh_size) return {};
    // Names are stored as offsets into the string table and end at a zero byte. The string holding
    // the file has a zero after its last byte, so the copy stops there at the latest.
    return std::string(file.data() + strtab.sh_offset + off);
  };
  for (int i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr& s = sh[i];
    if (s.sh_link >= eh->e_shnum || !at(s.sh_offset, s.sh_size)) continue;
    // For both section types handled here, sh_link is the index of the string table that holds
    // their names; the check above keeps it within the table.
    const Elf64_Shdr& strtab = sh[s.sh_link];
    if (s.sh_type == SHT_DYNSYM) {
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(file.data() + s.sh_offset);
      for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
        unsigned bind = ELF64_ST_BIND(sym[k].st_info);
        // Undefined entries are what the module imports, and local ones cannot be linked to from
        // outside. What remains is what it offers to others.
        if (sym[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
          out->defined.insert(str(strtab, sym[k].st_name));
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(file.data() + s.sh_offset);
      for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Dyn); ++k)
        if (dyn[k].d_tag == DT_SONAME) out->soname = str(strtab, dyn[k].d_un.d_val);
    }
  }
  return true;
}

TEST(ModuleFile, NamesItselfAndExportsOnlyTheEntryPoints) {
  // With no slash in the path, find_last_of gives npos, and adding 1 wraps to 0, so the whole
  // string is taken as the file name.
  EXPECT_EQ(std::string(KELPIX_OCX_PATH).substr(std::string(KELPIX_OCX_PATH).find_last_of('/') + 1), "kelpix.so");
  DynamicInfo info;
  ASSERT_TRUE(ReadDynamicInfo(KELPIX_OCX_PATH, &info));
  EXPECT_EQ(info.soname, "KELPIX.OCX");
  // The sets must be equal, so any further symbol the module makes visible fails the test, as does
  // a missing entry point.
  EXPECT_EQ(info.defined, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                                 "DllUnregisterServer"}));
}

TEST(HostProcesses, ConcurrentRegistrationLeavesAValidFile) {
  TempRegistry reg;
  // The file one registration writes.
  pid_t pid;
  ASSERT_EQ(Spawn({KELPIX_REGSVR_PATH, KELPIX_OCX_PATH}, &pid), 0);
  ASSERT_EQ(Wait(pid), 0);
  const std::string once = reg.Read().Serialize();

  // Two installers at once, each registering and unregistering in turn and
  // ending registered.
  std::vector<pid_t> pids;
  // All four processes are started before any is waited for, so that they overlap. Registering
  // ones take the even places in pids and unregistering ones the odd places, which the loop below
  // relies on.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Spawn({KELPIX_REGSVR_PATH, "-n", "15", KELPIX_OCX_PATH}, &pid), 0);
    pids.push_back(pid);
    ASSERT_EQ(Spawn({KELPIX_REGSVR_PATH, "-q", "-u", "-n", "15", KELPIX_OCX_PATH}, &pid), 0);
    pids.push_back(pid);
  }
  // Unregistering what another process has just removed may fail; the
  // registering processes never do.
  for (size_t i = 0; i < pids.size(); ++i) {
    int rc = Wait(pids[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(rc, 0);
    } else {
      // Exit code 1 is a refused step and allowed here; the -1 that Wait gives for a crash is not.
      EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    }
  }
  // An unregistering process may have finished last, so one more registration brings the file to a
  // known state.
  ASSERT_EQ(Spawn({KELPIX_REGSVR_PATH, KELPIX_OCX_PATH}, &pid), 0);
  ASSERT_EQ(Wait(pid), 0);

  const std::string text = ReadFile(reg.file());
  EXPECT_EQ(text.rfind("KELPIX-REGISTRY 1\n", 0), 0u);
  // Entries lost or left over from the overlapping runs would make the text differ from that of a
  // single registration.
  EXPECT_EQ(text, once);
}

// A host that frees unused libraries right after releasing a control: the
// module's sound threads may still be finishing their work.
TEST(HostUnloading, FreeingUnusedLibrariesRightAfterAReleaseIsSafe) {
  TempRegistry reg;
  pid_t pid;
  // Registration happens in another process, so this one first loads the module when the loop
  // creates a control.
  ASSERT_EQ(Spawn({KELPIX_REGSVR_PATH, KELPIX_OCX_PATH}, &pid), 0);
  ASSERT_EQ(Wait(pid), 0);
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(kCtrlProgId, &clsid), S_OK);
  // Each round loads, uses, releases and frees, repeated to give a late thread more chances to run
  // into removed code. Such a failure would show as a crash of the test process rather than as a
  // failed check.
  for (int i = 0; i < 5; ++i) {
    ComPtr<IDispatch> control;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.ReceiveVoid()), S_OK);
    CVariant version;
    // Id 6 is GetVersion.
    EXPECT_EQ(DispatchCall(control.Get(), 6, DISPATCH_METHOD, {}, &version), S_OK);
    // The control must be released first, since a module with a live object reports that it cannot
    // be unloaded. Nothing waits between the two calls, which is the case under test.
    control.Reset();
    CoFreeUnusedLibraries();
  }
}

}  // namespace
