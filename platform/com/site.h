// The container side an embedded object talks to: its client site and the
// moniker naming the container's document.
#pragma once

#include <optional>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

// A bind context carries nothing in this layer.
struct IBindCtx : IUnknown {
 protected:
  ~IBindCtx() = default;
};

struct IMoniker : IUnknown {
  // The moniker's display name in task memory (CoTaskMemFree).
  virtual HRESULT GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;

 protected:
  ~IMoniker() = default;
};

struct IOleContainer : IUnknown {
 protected:
  ~IOleContainer() = default;
};

constexpr DWORD OLEGETMONIKER_ONLYIFTHERE = 1;
constexpr DWORD OLEGETMONIKER_FORCEASSIGN = 2;
constexpr DWORD OLEGETMONIKER_UNASSIGN = 3;
constexpr DWORD OLEGETMONIKER_TEMPFORUSER = 4;

constexpr DWORD OLEWHICHMK_CONTAINER = 1;
constexpr DWORD OLEWHICHMK_OBJREL = 2;
constexpr DWORD OLEWHICHMK_OBJFULL = 3;

struct IOleClientSite : IUnknown {
  virtual HRESULT SaveObject() = 0;
  virtual HRESULT GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) = 0;
  virtual HRESULT GetContainer(IOleContainer** ppContainer) = 0;
  virtual HRESULT ShowObject() = 0;
  virtual HRESULT OnShowWindow(BOOL fShow) = 0;
  virtual HRESULT RequestNewObjectLayout() = 0;

 protected:
  ~IOleClientSite() = default;
};

// A moniker that only has a display name (a document URL); with no name
// its GetDisplayName fails.
class CUrlMoniker final : public CUnknownObject, public IMoniker {
 public:
  explicit CUrlMoniker(std::optional<std::string> displayName) : name_(std::move(displayName)) {}
  KELPIX_DELEGATE_IUNKNOWN
  HRESULT GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) override;

 protected:
  IUnknown* GetInterface(REFIID riid) override;

 private:
  std::optional<std::string> name_;
};

// A client site that gives the container's moniker (when it has one) for
// OLEWHICHMK_CONTAINER and fails every other moniker request.
class CSimpleClientSite final : public CUnknownObject, public IOleClientSite {
 public:
  // `containerMoniker` may be null: the site then has no moniker.
  explicit CSimpleClientSite(IMoniker* containerMoniker = nullptr);
  KELPIX_DELEGATE_IUNKNOWN
  HRESULT SaveObject() override { return S_OK; }
  HRESULT GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) override;
  HRESULT GetContainer(IOleContainer** ppContainer) override;
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(BOOL) override { return S_OK; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

 protected:
  ~CSimpleClientSite() override;
  IUnknown* GetInterface(REFIID riid) override;

 private:
  IMoniker* moniker_;
};

// A new moniker whose display name is `url` (UTF-8).
HRESULT CreateUrlMoniker(const std::string& url, IMoniker** ppmk);
// A new client site for a document at `url`; a null `url` gives a site
// without a moniker.
HRESULT CreateClientSite(const char* url, IOleClientSite** ppSite);
