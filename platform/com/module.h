// Framework module state, class factories, and the registration helpers a
// module's DllRegisterServer / DllUnregisterServer use.
//
// Each module (the executable, each loaded component library) has one
// AFX_MODULE_STATE: its application name, its resources (string table,
// dialog templates, type libraries), its class factories and its
// live-object and lock counters. A thread has a current module state;
// every export of a component library makes its own current for the
// duration of the call:
//
//   extern "C" HRESULT DllGetClassObject(REFCLSID c, REFIID i, void** p) {
//     AFX_MANAGE_STATE(MyModuleState());
//     return AfxDllGetClassObject(c, i, p);
//   }
//
// where MyModuleState() returns a function-local static, so that factories
// defined at namespace scope can register in it during static
// initialisation whatever the order of the module's translation units.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/com/typelib.h"

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};

class CClassFactory;

struct AFX_MODULE_STATE {
  // `addressInModule` locates the module file (any address of its code or
  // data; null: the state object itself). `appName` empty: the module's
  // file name without its extension.
  explicit AFX_MODULE_STATE(std::string appName = {}, const void* addressInModule = nullptr);
  AFX_MODULE_STATE(const AFX_MODULE_STATE&) = delete;
  AFX_MODULE_STATE& operator=(const AFX_MODULE_STATE&) = delete;

  // Full path of the module's file.
  std::string ModulePath() const;
  std::string AppName() const;

  std::string m_strAppName;
  std::map<UINT, std::string> m_stringTable;
  // Dialog templates by resource id, as the window service defines them
  // (opaque here; the module owns them as static data).
  std::map<UINT, const void*> m_dialogTemplates;
  // Type library resources by id.
  std::map<UINT, const TypeLibDesc*> m_typeLibs;
  // Filled by CClassFactory constructors; read-only once the module runs.
  std::vector<CClassFactory*> m_factories;
  CModuleCounters m_counters;

 private:
  const void* address_;
};

// The current thread's module state; the process's own when none was made
// current.
AFX_MODULE_STATE* AfxGetModuleState();
// The state of the executable.
AFX_MODULE_STATE* AfxGetAppModuleState();
// Makes `state` current on this thread (null: the process's own); returns
// the previous one.
AFX_MODULE_STATE* AfxSetModuleState(AFX_MODULE_STATE* state);

// Makes a module state current for a scope and restores the previous one.
class AFX_MAINTAIN_STATE2 {
 public:
  explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* state) : previous_(AfxSetModuleState(state)) {}
  ~AFX_MAINTAIN_STATE2() { AfxSetModuleState(previous_); }
  AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2&) = delete;
  AFX_MAINTAIN_STATE2& operator=(const AFX_MAINTAIN_STATE2&) = delete;

 private:
  AFX_MODULE_STATE* previous_;
};
#define AFX_MANAGE_STATE(p) AFX_MAINTAIN_STATE2 _afxManageState(p)

// A string resource of the current module (empty when absent).
std::string AfxLoadString(UINT id);
// The file of the loaded object that contains `address`.
std::string AfxGetModuleFileName(const void* address);

// Registration flags.
constexpr int afxRegDefault = 0x0;
constexpr int afxRegInsertable = 0x1;
constexpr int afxRegApartmentThreading = 0x2;
constexpr int afxRegFreeThreading = 0x4;

// A class factory with static lifetime, registered in its module's state.
// Its references count as live objects of the module (a client holding a
// factory keeps the module loaded); LockServer adjusts the lock count.
class CClassFactory : public IClassFactory {
 public:
  // Creates one object: the result must start with one reference owned by
  // the caller; with `outer` the object is aggregated and `*ppv` is its
  // inner unknown.
  using Creator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

  CClassFactory(AFX_MODULE_STATE* module, const CLSID& clsid, const char* progId, Creator create,
                bool aggregatable = true);
  virtual ~CClassFactory() = default;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT LockServer(BOOL fLock) override;

  const CLSID& GetClassID() const { return clsid_; }
  const std::string& GetProgID() const { return progId_; }
  AFX_MODULE_STATE* GetModule() const { return module_; }
  // Registers (or unregisters) the class; the default writes the class id
  // with InprocServer32 and the ProgID. Controls override it.
  virtual BOOL UpdateRegistry(BOOL bRegister);

 private:
  AFX_MODULE_STATE* module_;
  CLSID clsid_;
  std::string progId_;
  Creator create_;
  bool aggregatable_;
  std::atomic<ULONG> refs_{0};
};

// The current module's class-object lookup and unload answer.
HRESULT AfxDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT AfxDllCanUnloadNow();
// Runs UpdateRegistry on every factory of the current module; FALSE as soon
// as one fails.
BOOL AfxUpdateRegistryAll(BOOL bRegister);

// Registers a control class: CLSID\{clsid} = type name (string idTypeName),
// with InprocServer32 = module path (ThreadingModel "Apartment" with
// afxRegApartmentThreading), ProgID, Control, MiscStatus = the status in
// decimal, ToolboxBitmap32 = "<module path>, <idBitmap>", TypeLib = {tlid},
// Version = "<major>.<minor>"; and <progId> = type name with
// <progId>\CLSID = {clsid}. Everything in one registry update.
BOOL AfxOleRegisterControlClass(AFX_MODULE_STATE* module, REFCLSID clsid, const char* progId, UINT idTypeName,
                                UINT idBitmap, int nRegFlags, DWORD dwMiscStatus, REFGUID tlid, WORD wVerMajor,
                                WORD wVerMinor);
// Registers a property page class: CLSID\{clsid} = type name, with
// InprocServer32 = module path.
BOOL AfxOleRegisterPropertyPageClass(AFX_MODULE_STATE* module, REFCLSID clsid, UINT idTypeName,
                                     int nRegFlags = afxRegDefault);
// Removes CLSID\{clsid} and, when given, the ProgID's key.
BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId);
// Registers type library resource `resourceId` of the module, which must
// carry `tlid`, with the module's path (and help directory, if given).
BOOL AfxOleRegisterTypeLib(AFX_MODULE_STATE* module, REFGUID tlid, const char* helpDir = nullptr, UINT resourceId = 1);
// Unregisters one version of a library; major and minor 0: every version.
BOOL AfxOleUnregisterTypeLib(REFGUID tlid, WORD wVerMajor = 0, WORD wVerMinor = 0, LCID lcid = 0);
