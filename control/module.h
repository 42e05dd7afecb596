// The control module: its framework state, its class factories and its
// exports (kelpix.ocx; on disk kelpix.so).
//
// Exports, by name with C linkage: DllRegisterServer, DllUnregisterServer,
// DllGetClassObject, DllCanUnloadNow. Each makes the module's state current
// for the call. Everything else in the shared library is hidden.
#pragma once

#include "platform/com/module.h"

inline constexpr const char* KELPIX_CTRL_PROGID = "KELPIX.KelpixCtrl.1";
inline constexpr const char* KELPIX_PPG_PROGID = "KELPIX.KelpixPropPage.1";

// The module's state: application name (none: the module file's name
// without its extension), string table, dialog templates, type library
// resource 1, and the two class factories.
AFX_MODULE_STATE* KelpixModuleState();

#define KELPIX_EXPORT extern "C" __attribute__((visibility("default")))

KELPIX_EXPORT HRESULT DllRegisterServer();
KELPIX_EXPORT HRESULT DllUnregisterServer();
KELPIX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
KELPIX_EXPORT HRESULT DllCanUnloadNow();
