#include "control/proppage.h"

#include "control/resources.h"
#include "platform/com/module.h"

IMPLEMENT_DYNAMIC(CKelpixPropPage, CDialog)

CKelpixPropPage::CKelpixPropPage()
    : CDialog(IDD_PROPPAGE_KELPIX), CUnknownObject(&AfxGetModuleState()->m_counters) {}

CKelpixPropPage::~CKelpixPropPage() = default;

std::string CKelpixPropPage::GetCaption() const { return AfxLoadString(IDS_KELPIX_PPG_CAPTION); }

IUnknown* CKelpixPropPage::GetInterface(REFIID) { return nullptr; }

void CKelpixPropPage::OnFinalRelease() {
  if (m_hWnd) DestroyWindow();
  delete this;
}

void CKelpixPropPage::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  // Property-page post-processing: with no bound property there is
  // nothing to apply to the control.
}

HRESULT CreateKelpixPropPage(IUnknown* outer, REFIID riid, void** ppv) {
  auto* page = new CKelpixPropPage();
  if (outer) {
    page->SetOuterUnknown(outer);
    *ppv = page->GetInnerUnknown();  // the creator's reference
    return S_OK;
  }
  HRESULT hr = page->InternalQueryInterface(riid, ppv);
  page->InternalRelease();
  return hr;
}

HRESULT ShowKelpixPropertyPages(HWND owner) {
  auto* page = new CKelpixPropPage();
  page->m_pParentWnd = CWnd::FromHandle(owner);
  INT_PTR result = page->DoModal();
  page->InternalRelease();
  return result == -1 ? E_FAIL : S_OK;
}
