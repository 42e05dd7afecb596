/*
 * Tracks which module's state is current on each thread, hands out class factories from that
 * state, and registers classes and type libraries. Factories add themselves to their module's list
 * when constructed; class lookup and bulk registration then walk the list of the current module,
 * so the right state must be set before either is called. Object and lock counts collect in the
 * module's counters, which decide whether it may be unloaded. Registry changes to classes are made
 * inside update callbacks on a registry tree.
 */
#include "platform/com/module.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <limits.h>
#include <new>
#include <unistd.h>

#include "platform/base/appname.h"
#include "platform/com/registry.h"

namespace {

// Null means that no module was selected on this thread, and the application's state is used.
thread_local AFX_MODULE_STATE* t_current = nullptr;

std::string ClsidKey(REFCLSID clsid) { return kelpix::reg::ClassesRoot("CLSID\\" + GuidToString(clsid)); }

// Writes the class id's server entry.
void WriteServer(kelpix::reg::Tree& t, const std::string& key, const std::string& path, int nRegFlags) {
  t.SetValue(key + "\\InprocServer32", "", path);
  // The apartment flag is tested first and wins when both are set. With neither, no ThreadingModel
  // value is written.
  if (nRegFlags & afxRegApartmentThreading)
    t.SetValue(key + "\\InprocServer32", "ThreadingModel", "Apartment");
  else if (nRegFlags & afxRegFreeThreading)
    t.SetValue(key + "\\InprocServer32", "ThreadingModel", "Free");
}

}  // namespace

// The address is later used to find the library file that contains it. Without one the state's own
// address serves, which identifies the module only when the state object is part of that module's
// static data.
AFX_MODULE_STATE::AFX_MODULE_STATE(std::string appName, const void* addressInModule)
    : m_strAppName(std::move(appName)), address_(addressInModule ? addressInModule : this) {}

std::string AFX_MODULE_STATE::ModulePath() const {
  // The process's own state lives in this (shared) library, but stands for
  // the executable.
  if (this == AfxGetAppModuleState()) return AfxGetModuleFileName(nullptr);
  return AfxGetModuleFileName(address_);
}

std::string AFX_MODULE_STATE::AppName() const {
  return m_strAppName.empty() ? AppNameFromPath(ModulePath()) : m_strAppName;
}

AFX_MODULE_STATE* AfxGetAppModuleState() {
  // Built on first use, so static initialisers in other files can call this whatever their order.
  static AFX_MODULE_STATE state;
  return &state;
}

AFX_MODULE_STATE* AfxGetModuleState() { return t_current ? t_current : AfxGetAppModuleState(); }

// Returns the raw earlier pointer, which may be null. Passing it back restores the thread exactly,
// including the fall back to the application's state.
AFX_MODULE_STATE* AfxSetModuleState(AFX_MODULE_STATE* state) {
  AFX_MODULE_STATE* previous = t_current;
  t_current = state;
  return previous;
}

// Looks only in the current module's table; an unknown id gives an empty string, the same as an
// entry that is empty.
std::string AfxLoadString(UINT id) {
  const auto& table = AfxGetModuleState()->m_stringTable;
  auto it = table.find(id);
  return it == table.end() ? std::string() : it->second;
}

std::string AfxGetModuleFileName(const void* address) {
  Dl_info info{};
  if (address && dladdr(address, &info) && info.dli_fname && *info.dli_fname) {
    // The main program is reported with an empty name, a library by the
    // name it was loaded under.
    if (info.dli_fname[0] == '/') return info.dli_fname;
    // A relative name is made absolute here. realpath allocates its result, hence the free; if it
    // fails, the executable's path is returned instead.
    if (char* full = realpath(info.dli_fname, nullptr)) {
      std::string r = full;
      std::free(full);
      return r;
    }
  }
  return GetExecutablePath();
}

// ---- Class factories ---------------------------------------------------------

CClassFactory::CClassFactory(AFX_MODULE_STATE* module, const CLSID& clsid, const char* progId, Creator create,
                             bool aggregatable)
    : module_(module), clsid_(clsid), progId_(progId ? progId : ""), create_(create), aggregatable_(aggregatable) {
  // The list holds a bare pointer and takes no reference, so the factory must live as long as the
  // list is used.
  if (module_) module_->m_factories.push_back(this);
}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IClassFactory*>(this);
  return S_OK;
}

// Each reference is also counted as an object of the module, so a client holding only a factory
// still keeps the module in use.
ULONG CClassFactory::AddRef() {
  if (module_) module_->m_counters.ObjectCreated();
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Reaching zero does not delete the factory, which stays in the module's list for the next
// request.
ULONG CClassFactory::Release() {
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (module_) module_->m_counters.ObjectDestroyed();
  return left;
}

HRESULT CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  // An aggregating outer object must first ask for IUnknown, because it needs the inner object's
  // own IUnknown to control its lifetime.
  if (pUnkOuter && (!aggregatable_ || !IsEqualIID(riid, IID_IUnknown))) return CLASS_E_NOAGGREGATION;
  if (!create_) return E_UNEXPECTED;
  AFX_MANAGE_STATE(module_);
  // Exceptions must not cross the COM boundary, so they are turned into result codes here.
  try {
    return create_(pUnkOuter, riid, ppvObject);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CClassFactory::LockServer(BOOL fLock) {
  if (!module_) return S_OK;
  if (fLock)
    module_->m_counters.Lock();
  else
    module_->m_counters.Unlock();
  return S_OK;
}

BOOL CClassFactory::UpdateRegistry(BOOL bRegister) {
  // Removal deletes the whole class key, while the registration below only sets values and leaves
  // others under the key alone.
  if (!bRegister) return AfxOleUnregisterClass(clsid_, progId_.empty() ? nullptr : progId_.c_str());
  if (!module_) return FALSE;
  std::string path = module_->ModulePath();
  LONG rc = kelpix::reg::Update([&](kelpix::reg::Tree& t) {
    std::string key = ClsidKey(clsid_);
    WriteServer(t, key, path, afxRegDefault);
    if (!progId_.empty()) {
      t.SetValue(key + "\\ProgID", "", progId_);
      t.SetValue(kelpix::reg::ClassesRoot(progId_ + "\\CLSID"), "", GuidToString(clsid_));
    }
    return ERROR_SUCCESS;
  });
  return rc == ERROR_SUCCESS;
}

HRESULT AfxDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The first factory with a matching class id wins; QueryInterface adds the reference that the
  // caller must release.
  for (CClassFactory* f : AfxGetModuleState()->m_factories)
    if (IsEqualCLSID(f->GetClassID(), rclsid)) return f->QueryInterface(riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AfxDllCanUnloadNow() { return AfxGetModuleState()->m_counters.CanUnloadNow(); }

// Stops at the first failure, and factories already handled keep their changes.
BOOL AfxUpdateRegistryAll(BOOL bRegister) {
  for (CClassFactory* f : AfxGetModuleState()->m_factories)
    if (!f->UpdateRegistry(bRegister)) return FALSE;
  return TRUE;
}

// ---- Registration -------------------------------------------------------------

BOOL AfxOleRegisterControlClass(AFX_MODULE_STATE* module, REFCLSID clsid, const char* progId, UINT idTypeName,
                                UINT idBitmap, int nRegFlags, DWORD dwMiscStatus, REFGUID tlid, WORD wVerMajor,
                                WORD wVerMinor) {
  if (!module) return FALSE;
  std::string path = module->ModulePath();
  if (path.empty()) return FALSE;
  auto name = module->m_stringTable.find(idTypeName);
  std::string typeName = name == module->m_stringTable.end() ? std::string() : name->second;
  std::string prog = progId ? progId : "";
  LONG rc = kelpix::reg::Update([&](kelpix::reg::Tree& t) {
    std::string key = ClsidKey(clsid);
    // Clears the old key first, so that entries from an earlier registration, such as Insertable,
    // do not survive when the flags change.
    t.DeleteTree(key);
    t.SetValue(key, "", typeName);
    WriteServer(t, key, path, nRegFlags);
    if (!prog.empty()) t.SetValue(key + "\\ProgID", "", prog);
    // Control and Insertable are keys without a value; their presence alone is the mark.
    t.CreateKey(key + "\\Control");
    if (nRegFlags & afxRegInsertable) t.CreateKey(key + "\\Insertable");
    t.SetValue(key + "\\MiscStatus", "", std::to_string(dwMiscStatus));
    t.SetValue(key + "\\ToolboxBitmap32", "", path + ", " + std::to_string(idBitmap));
    t.SetValue(key + "\\TypeLib", "", GuidToString(tlid));
    // Both parts are decimal here, unlike the type library version keys, which are read as
    // hexadecimal.
    t.SetValue(key + "\\Version", "", std::to_string(wVerMajor) + "." + std::to_string(wVerMinor));
    if (!prog.empty()) {
      std::string pk = kelpix::reg::ClassesRoot(prog);
      t.DeleteTree(pk);
      t.SetValue(pk, "", typeName);
      t.SetValue(pk + "\\CLSID", "", GuidToString(clsid));
    }
    return ERROR_SUCCESS;
  });
  return rc == ERROR_SUCCESS;
}

// Property pages get only a name and a server entry, with no ProgID or control keys.
BOOL AfxOleRegisterPropertyPageClass(AFX_MODULE_STATE* module, REFCLSID clsid, UINT idTypeName, int nRegFlags) {
  if (!module) return FALSE;
  std::string path = module->ModulePath();
  if (path.empty()) return FALSE;
  auto name = module->m_stringTable.find(idTypeName);
  std::string typeName = name == module->m_stringTable.end() ? std::string() : name->second;
  LONG rc = kelpix::reg::Update([&](kelpix::reg::Tree& t) {
    std::string key = ClsidKey(clsid);
    t.DeleteTree(key);
    t.SetValue(key, "", typeName);
    WriteServer(t, key, path, nRegFlags);
    return ERROR_SUCCESS;
  });
  return rc == ERROR_SUCCESS;
}

BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId) {
  std::string prog = progId ? progId : "";
  LONG rc = kelpix::reg::Update([&](kelpix::reg::Tree& t) {
    t.DeleteTree(ClsidKey(clsid));
    // An empty ProgID is skipped, since the key built from it would not name a single class.
    if (!prog.empty()) t.DeleteTree(kelpix::reg::ClassesRoot(prog));
    return ERROR_SUCCESS;
  });
  return rc == ERROR_SUCCESS;
}

BOOL AfxOleRegisterTypeLib(AFX_MODULE_STATE* module, REFGUID tlid, const char* helpDir, UINT resourceId) {
  if (!module) return FALSE;
  auto it = module->m_typeLibs.find(resourceId);
  // The resource id must lead to a library with the expected GUID, so a mismatched pair is refused
  // before anything is registered.
  if (it == module->m_typeLibs.end() || !it->second || !IsEqualGUID(it->second->guid, tlid)) return FALSE;
  std::string path = module->ModulePath();
  if (path.empty()) return FALSE;
  ComPtr<ITypeLib> lib;
  if (FAILED(CreateTypeLib(*it->second, lib.Receive()))) return FALSE;
  return SUCCEEDED(RegisterTypeLib(lib.Get(), path.c_str(), helpDir));
}

BOOL AfxOleUnregisterTypeLib(REFGUID tlid, WORD wVerMajor, WORD wVerMinor, LCID lcid) {
  // Version 0.0 is the request to remove every version, so it cannot be used to name a single one.
  if (wVerMajor != 0 || wVerMinor != 0)
    return SUCCEEDED(UnRegisterTypeLib(tlid, wVerMajor, wVerMinor, lcid, SYS_WIN32));
  // Every registered version.
  kelpix::reg::Tree t;
  if (kelpix::reg::Read(&t) != ERROR_SUCCESS) return FALSE;
  // The version names are collected before the loop, so removing entries does not disturb the
  // iteration.
  auto versions = t.SubKeys(kelpix::reg::ClassesRoot("TypeLib\\" + GuidToString(tlid)));
  if (versions.empty()) return FALSE;
  BOOL ok = TRUE;
  for (const auto& v : versions) {
    unsigned ma = 0, mi = 0;
    // Versions are hexadecimal: "1.10" is major 1, minor 16. Subkeys of another form are skipped
    // and do not affect the result.
    if (std::sscanf(v.c_str(), "%x.%x", &ma, &mi) != 2) continue;
    // A failure is remembered but the loop goes on, so the remaining versions are still tried.
    if (FAILED(UnRegisterTypeLib(tlid, static_cast<WORD>(ma), static_cast<WORD>(mi), lcid, SYS_WIN32))) ok = FALSE;
  }
  return ok;
}
