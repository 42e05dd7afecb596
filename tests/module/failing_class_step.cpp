// Linked into a test build of the control module ahead of the platform
// libraries: registering and unregistering a class fails, as when the
// registry refuses the class keys, while the type library step goes through.
#include "platform/com/module.h"

BOOL AfxOleRegisterControlClass(AFX_MODULE_STATE*, REFCLSID, const char*, UINT, UINT, int, DWORD, REFGUID, WORD, WORD) {
  return FALSE;
}

BOOL AfxOleRegisterPropertyPageClass(AFX_MODULE_STATE*, REFCLSID, UINT, int) { return FALSE; }

BOOL AfxOleUnregisterClass(REFCLSID, const char*) { return FALSE; }
