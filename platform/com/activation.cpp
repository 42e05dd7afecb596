/*
 * Turns class names into class ids and class ids into live objects, using the registry for both.
 * CoCreateInstance gets a class factory from CoGetClassObject, which reads the server's path,
 * loads the module and calls its DllGetClassObject. Loaded modules stay in one table, keyed by
 * path and guarded by g_modulesMutex, until CoFreeUnusedLibraries finds that they can go. Each
 * lookup reads the registry afresh, so a changed registration takes effect on the next call.
 */
#include "platform/com/activation.h"

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>

#include "platform/com/registry.h"

namespace {

std::mutex g_modulesMutex;
std::map<std::string, void*>& LoadedModules() {
  static auto* modules = new std::map<std::string, void*>;  // lives for the whole process
  return *modules;
}

// Shared by both CLSIDFromProgID overloads. The output is set to the null id first, so a caller
// that ignores the error does not see a stale class id.
HRESULT ClsidFromProgIdUtf8(const std::string& progId, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_NULL;
  if (progId.empty()) return CO_E_CLASSSTRING;
  kelpix::reg::Tree t;
  if (kelpix::reg::Read(&t) != ERROR_SUCCESS) return REGDB_E_READREGDB;
  auto value = t.GetValue(kelpix::reg::ClassesRoot(progId + "\\CLSID"));
  if (!value) return CO_E_CLASSSTRING;
  auto g = GuidFromString(*value);
  if (!g) return CO_E_CLASSSTRING;
  *clsid = *g;
  return S_OK;
}

}  // namespace

HRESULT CoInitialize(void*) { return S_OK; }
void CoUninitialize() {}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId) return E_INVALIDARG;
  return ClsidFromProgIdUtf8(OleStrToUtf8(progId), clsid);
}

HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid) {
  if (!progId) return E_INVALIDARG;
  return ClsidFromProgIdUtf8(progId, clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (!progId) return E_POINTER;
  *progId = nullptr;
  kelpix::reg::Tree t;
  if (kelpix::reg::Read(&t) != ERROR_SUCCESS) return REGDB_E_READREGDB;
  auto value = t.GetValue(kelpix::reg::ClassesRoot("CLSID\\" + GuidToString(clsid) + "\\ProgID"));
  // A class that is registered without a ProgID gets the same answer as an unknown class.
  if (!value || value->empty()) return REGDB_E_CLASSNOTREG;
  *progId = Utf8ToTaskString(*value);
  return *progId ? S_OK : E_OUTOFMEMORY;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_NULL;
  if (!text) return S_OK;  // a null string names the null class id
  auto g = GuidFromString(OleStrToUtf8(text));
  if (!g) return CO_E_CLASSSTRING;
  *clsid = *g;
  return S_OK;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_POINTER;
  *text = Utf8ToTaskString(GuidToString(clsid));
  return *text ? S_OK : E_OUTOFMEMORY;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) {
  std::string s = GuidToString(guid);
  // The terminator counts: a 38-character text needs a cchMax of at least 39, and 39 is then
  // returned.
  if (!buffer || cchMax < static_cast<int>(s.size()) + 1) return 0;
  // Widening one char at a time is enough because the text of a GUID is plain ASCII.
  for (size_t i = 0; i < s.size(); ++i) buffer[i] = static_cast<OLECHAR>(s[i]);
  buffer[s.size()] = 0;
  return static_cast<int>(s.size()) + 1;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Just the in-process bit is tested, so CLSCTX_ALL (0x7) passes while CLSCTX_LOCAL_SERVER (0x4)
  // alone is refused.
  if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  kelpix::reg::Tree t;
  if (kelpix::reg::Read(&t) != ERROR_SUCCESS) return REGDB_E_READREGDB;
  auto path = t.GetValue(kelpix::reg::ClassesRoot("CLSID\\" + GuidToString(clsid) + "\\InprocServer32"));
  if (!path || path->empty()) return REGDB_E_CLASSNOTREG;

  // One handle stays in the table; a second pins the module during the call
  // so that CoFreeUnusedLibraries cannot unload it under our feet.
  void* pin = nullptr;
  {
    // The mutex is not recursive and stays held through dlopen, so a module's load-time
    // initializers must not call back into CoGetClassObject or CoFreeUnusedLibraries.
    std::lock_guard<std::mutex> lock(g_modulesMutex);
    auto& modules = LoadedModules();
    if (!modules.count(*path)) {
      void* h = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) return CO_E_DLLNOTFOUND;
      modules[*path] = h;
    }
    // Opening a module that is already loaded raises its reference count, so the dlclose below
    // undoes this step alone and leaves the table's handle in force.
    pin = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!pin) return CO_E_DLLNOTFOUND;
  }
  auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(pin, "DllGetClassObject"));
  HRESULT hr = get ? get(clsid, riid, ppv) : CO_E_ERRORINDLL;
  // The object in *ppv may outlive the pin, since the table's handle keeps its code mapped.
  dlclose(pin);
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, factory.ReceiveVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, riid, ppv);
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> lock(g_modulesMutex);
  auto& modules = LoadedModules();
  for (auto it = modules.begin(); it != modules.end();) {
    // A module without this export cannot say that it is idle, so it stays loaded.
    auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(it->second, "DllCanUnloadNow"));
    if (canUnload && canUnload() == S_OK) {
      dlclose(it->second);
      // erase returns the next entry, which is why the iterator is advanced by hand in the other
      // branch only.
      it = modules.erase(it);
    } else {
      ++it;
    }
  }
}
