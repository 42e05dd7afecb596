// The control's property page and the Properties verb.
//
// CKelpixPropPage is the object of the page class ("KELPIX.KelpixPropPage.1"):
// a COM object and a dialog made from template 200, captioned with string
// 200 ("General"). It binds no property. Shown modally it goes, like every
// modal dialog, to the host's dialog handler.
//
// The Properties verb (CKelpixCtrl::OnProperties) calls
// ShowPropertyPagesModal with the control's page ids; the pages are made
// through the module's own class factories, so only this header is needed
// on the control's side.
#pragma once

#include <vector>

#include "platform/com/module.h"
#include "platform/win/dialog.h"

// A page that shows itself as a modal dialog.
inline constexpr IID IID_IKelpixPropertyPage = {
    0xA9081296, 0xADB9, 0x4B35, {0xBB, 0x1B, 0x63, 0xCC, 0xA8, 0x01, 0x8B, 0xC3}};

struct IKelpixPropertyPage : IUnknown {
  // Shows the page modally, owned by `owner` (may be null); *result (may be
  // null) receives the dialog's result. E_FAIL when its template is missing.
  virtual HRESULT ShowModal(HWND owner, INT_PTR* result) = 0;

 protected:
  ~IKelpixPropertyPage() = default;
};

class CKelpixPropPage : public CDialog, public CUnknownObject {
  DECLARE_DYNAMIC(CKelpixPropPage)
 public:
  // Counts as a live object of the current module.
  CKelpixPropPage();

 protected:
  ~CKelpixPropPage() override;
  IUnknown* GetInterface(REFIID riid) override;
  void OnFinalRelease() override;
  // Binds nothing; only the property-page post-processing runs.
  void DoDataExchange(CDataExchange* dx) override;

 private:
  class XPropertyPage final : public CNestedInterface<IKelpixPropertyPage, CKelpixPropPage> {
   public:
    using CNestedInterface::CNestedInterface;
    HRESULT ShowModal(HWND ownerWnd, INT_PTR* result) override;
  };
  XPropertyPage m_xPropertyPage{this};
  AFX_MODULE_STATE* m_pModuleState;
};

// Creates a page object (the page class factory's creator).
HRESULT CreateKelpixPropPage(IUnknown* outer, REFIID riid, void** ppv);

// Shows each page, in order, modally and owned by `owner`; the pages come
// from the current module's class factories. The first failure ends it.
inline HRESULT ShowPropertyPagesModal(const std::vector<CLSID>& pages, HWND owner) {
  for (const CLSID& clsid : pages) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = AfxDllGetClassObject(clsid, IID_IClassFactory, factory.ReceiveVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IKelpixPropertyPage> page;
    hr = factory->CreateInstance(nullptr, IID_IKelpixPropertyPage, page.ReceiveVoid());
    if (FAILED(hr)) return hr;
    hr = page->ShowModal(owner, nullptr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
