/*
 * Gives an embedded object its container side: a client site, and the URL moniker that names the
 * container's document. CreateClientSite builds both, and the site hands its moniker out through
 * GetMoniker. Out pointers are cleared before anything can fail, so a failed call leaves null in
 * them.
 */
#include "platform/com/site.h"

HRESULT CUrlMoniker::GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* ppszDisplayName) {
  if (!ppszDisplayName) return E_POINTER;
  *ppszDisplayName = nullptr;
  if (!name_) return E_FAIL;
  *ppszDisplayName = Utf8ToTaskString(*name_);
  return *ppszDisplayName ? S_OK : E_OUTOFMEMORY;
}

IUnknown* CUrlMoniker::GetInterface(REFIID riid) {
  return IsEqualIID(riid, IID_IMoniker) ? static_cast<IMoniker*>(this) : nullptr;
}

CSimpleClientSite::CSimpleClientSite(IMoniker* containerMoniker) : moniker_(containerMoniker) {
  if (moniker_) moniker_->AddRef();
}

CSimpleClientSite::~CSimpleClientSite() {
  if (moniker_) moniker_->Release();
}

HRESULT CSimpleClientSite::GetMoniker(DWORD, DWORD dwWhichMoniker, IMoniker** ppmk) {
  if (!ppmk) return E_POINTER;
  *ppmk = nullptr;
  if (dwWhichMoniker != OLEWHICHMK_CONTAINER || !moniker_) return E_FAIL;
  // The caller gets its own reference and must release it; the site keeps the one it took in its
  // constructor.
  moniker_->AddRef();
  *ppmk = moniker_;
  return S_OK;
}

HRESULT CSimpleClientSite::GetContainer(IOleContainer** ppContainer) {
  if (!ppContainer) return E_POINTER;
  *ppContainer = nullptr;
  return E_NOINTERFACE;
}

IUnknown* CSimpleClientSite::GetInterface(REFIID riid) {
  return IsEqualIID(riid, IID_IOleClientSite) ? static_cast<IOleClientSite*>(this) : nullptr;
}

HRESULT CreateUrlMoniker(const std::string& url, IMoniker** ppmk) {
  if (!ppmk) return E_POINTER;
  *ppmk = new CUrlMoniker(url);
  return S_OK;
}

HRESULT CreateClientSite(const char* url, IOleClientSite** ppSite) {
  if (!ppSite) return E_POINTER;
  ComPtr<IMoniker> mk;
  // Only a null url leaves the site without a moniker; "" gives one whose display name is empty.
  if (url) mk = ComPtr<IMoniker>::Attach(new CUrlMoniker(std::string(url)));
  *ppSite = new CSimpleClientSite(mk.Get());
  return S_OK;
}
