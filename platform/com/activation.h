// Object activation through the registry: ProgIDs, class objects, and
// instances created by in-process server modules loaded with dlopen.
#pragma once

#include <string>

#include "platform/com/bstr.h"
#include "platform/com/module.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// The exports an in-process server module provides (C linkage, by name).
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

// Nothing to set up in this layer; present for callers that pair them.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// <progId>\CLSID. CO_E_CLASSSTRING when the ProgID is not registered or
// names no valid class id.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);
// CLSID\{clsid}\ProgID, in task memory.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);
// The braced string form, both ways (CO_E_CLASSSTRING for bad text).
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
// Writes the braced form with its NUL; returns the characters written,
// NUL included, or 0 when `cchMax` is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);

// Resolves CLSID\{clsid}\InprocServer32, loads that module (once) and asks
// its DllGetClassObject. REGDB_E_CLASSNOTREG when the class or its server
// is not registered, CO_E_DLLNOTFOUND when the module does not load,
// CO_E_ERRORINDLL when it lacks the export.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void* reserved, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID riid, void** ppv);
// Unloads the loaded modules whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
