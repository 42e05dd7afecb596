// The control's property page and the Properties verb.
//
// CKelpixPropPage is a COM object (the page class "KELPIX.KelpixPropPage.1")
// and a dialog made from template 200, captioned with string 200
// ("General"). It binds no property. Shown modally it goes, like every
// modal dialog, to the host's dialog handler.
#pragma once

#include "platform/com/unknown.h"
#include "platform/win/dialog.h"

class CKelpixPropPage : public CDialog, public CUnknownObject {
  DECLARE_DYNAMIC(CKelpixPropPage)
 public:
  // Counts as a live object of the current module.
  CKelpixPropPage();

  // The page's caption: string 200 of the module.
  std::string GetCaption() const;

 protected:
  ~CKelpixPropPage() override;
  IUnknown* GetInterface(REFIID riid) override;
  void OnFinalRelease() override;
  // Binds nothing; only the property-page post-processing runs.
  void DoDataExchange(CDataExchange* dx) override;
};

// Creates a page object (the page class factory's creator).
HRESULT CreateKelpixPropPage(IUnknown* outer, REFIID riid, void** ppv);

// The Properties verb: shows the control's one property page modally,
// owned by `owner` (may be null). E_FAIL when the page's template is not
// registered.
HRESULT ShowKelpixPropertyPages(HWND owner);
