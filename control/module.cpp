/*
 * Makes the control and its property page available as a loadable COM module. KelpixModuleState
 * builds the shared state on first use; the two factories attach to it at load, and the
 * application object then registers the resources. The exported functions make that state current
 * and pass the work to the framework.
 */
#include "control/module.h"

#include "control/kelpix_ctrl.h"
#include "control/kelpix_ids.h"
#include "control/proppage.h"
#include "control/resources.h"
#include "control/typelib.h"
#include "platform/base/appname.h"

namespace {

// Any object of the module locates its file.
const char kModuleAnchor = 0;

class CKelpixCtrlFactory final : public CClassFactory {
 public:
  CKelpixCtrlFactory()
      : CClassFactory(KelpixModuleState(), CLSID_KelpixCtrl, KELPIX_CTRL_PROGID, &CKelpixCtrl::CreateObject) {}

  BOOL UpdateRegistry(BOOL bRegister) override {
    if (!bRegister) return AfxOleUnregisterClass(GetClassID(), GetProgID().c_str());
    // The status flags written to the registry come from the same constant that GetMiscStatus
    // returns, so a container reads equal values before and after creating the control.
    return AfxOleRegisterControlClass(GetModule(), GetClassID(), GetProgID().c_str(), IDS_KELPIX, IDB_KELPIX,
                                      afxRegApartmentThreading, CKelpixCtrl::kMiscStatus, LIBID_KELPIXLib,
                                      KELPIXLib_VerMajor, KELPIXLib_VerMinor);
  }
};

// The page's ProgID stays with the factory: it is not written.
class CKelpixPropPageFactory final : public CClassFactory {
 public:
  CKelpixPropPageFactory()
      : CClassFactory(KelpixModuleState(), CLSID_KelpixPropPage, KELPIX_PPG_PROGID, &CreateKelpixPropPage) {}

  BOOL UpdateRegistry(BOOL bRegister) override {
    // No ProgID is passed, because registration writes none for the page.
    if (!bRegister) return AfxOleUnregisterClass(GetClassID(), nullptr);
    return AfxOleRegisterPropertyPageClass(GetModule(), GetClassID(), IDS_KELPIX_PPG, afxRegApartmentThreading);
  }
};

// Objects of one source file are constructed in the order of their definition, so both factories
// exist before theApp.
CKelpixCtrlFactory g_ctrlFactory;
CKelpixPropPageFactory g_propPageFactory;

// The module's application object. Made at load, with no application name
// of its own: the framework takes the module file's name.
class CKelpixApp {
 public:
  CKelpixApp() { InitInstance(); }
  ~CKelpixApp() { ExitInstance(); }
  CKelpixApp(const CKelpixApp&) = delete;
  CKelpixApp& operator=(const CKelpixApp&) = delete;

  BOOL InitInstance() {
    AFX_MODULE_STATE* state = KelpixModuleState();
    RegisterKelpixResources();
    AfxSetAppName(state->AppName());
    return TRUE;
  }
  int ExitInstance() { return 0; }
};

CKelpixApp theApp;

}  // namespace

AFX_MODULE_STATE* KelpixModuleState() {
  // The factories' constructors call this during static initialization. A function-local static is
  // made when first needed, so the state is ready for them.
  static AFX_MODULE_STATE* state = [] {
    static AFX_MODULE_STATE s({}, &kModuleAnchor);
    InstallKelpixResources(&s);
    // DllRegisterServer names the library by this same resource id.
    s.m_typeLibs[IDR_TYPELIB_KELPIX] = &KelpixTypeLib();
    return &s;
  }();
  return state;
}

KELPIX_EXPORT HRESULT DllRegisterServer() {
  AFX_MANAGE_STATE(KelpixModuleState());
  // The type library comes before the classes, and the first failure ends the call with a code
  // that tells which step it was.
  if (!AfxOleRegisterTypeLib(AfxGetModuleState(), LIBID_KELPIXLib, nullptr, IDR_TYPELIB_KELPIX))
    return SELFREG_E_TYPELIB;
  if (!AfxUpdateRegistryAll(TRUE)) return SELFREG_E_CLASS;
  return S_OK;
}

KELPIX_EXPORT HRESULT DllUnregisterServer() {
  AFX_MANAGE_STATE(KelpixModuleState());
  if (!AfxOleUnregisterTypeLib(LIBID_KELPIXLib, KELPIXLib_VerMajor, KELPIXLib_VerMinor)) return SELFREG_E_TYPELIB;
  if (!AfxUpdateRegistryAll(FALSE)) return SELFREG_E_CLASS;
  return S_OK;
}

KELPIX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  AFX_MANAGE_STATE(KelpixModuleState());
  return AfxDllGetClassObject(rclsid, riid, ppv);
}

KELPIX_EXPORT HRESULT DllCanUnloadNow() {
  AFX_MANAGE_STATE(KelpixModuleState());
  return AfxDllCanUnloadNow();
}
