/*
 * Implements the control's property page as a dialog that is also a reference-counted COM object.
 * CreateKelpixPropPage makes it, ShowModal runs it and the last release deletes it. The page
 * remembers the module state of its creation and makes it current again in those later calls.
 */
#include "control/proppage.h"

#include "control/resources.h"

IMPLEMENT_DYNAMIC(CKelpixPropPage, CDialog)

CKelpixPropPage::CKelpixPropPage()
    : CDialog(IDD_PROPPAGE_KELPIX),
      CUnknownObject(&AfxGetModuleState()->m_counters),
      m_pModuleState(AfxGetModuleState()) {}

CKelpixPropPage::~CKelpixPropPage() = default;

IUnknown* CKelpixPropPage::GetInterface(REFIID riid) {
  if (IsEqualIID(riid, IID_IKelpixPropertyPage)) return &m_xPropertyPage;
  return nullptr;
}

void CKelpixPropPage::OnFinalRelease() {
  AFX_MANAGE_STATE(m_pModuleState);
  // The window goes first, while the object that handles its messages still exists.
  if (m_hWnd) DestroyWindow();
  delete this;
}

void CKelpixPropPage::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  // Property-page post-processing: with no bound property there is
  // nothing to apply to the control.
}

HRESULT CKelpixPropPage::XPropertyPage::ShowModal(HWND ownerWnd, INT_PTR* result) {
  CKelpixPropPage* page = this->owner();
  AFX_MANAGE_STATE(page->m_pModuleState);
  if (page->m_hWnd) return E_UNEXPECTED;  // already showing
  page->m_pParentWnd = CWnd::FromHandle(ownerWnd);
  INT_PTR r = page->DoModal();
  page->m_pParentWnd = nullptr;
  if (result) *result = r;
  // DoModal gives -1 when the dialog could not be run; other results count as success, whichever
  // button closed it.
  return r == -1 ? E_FAIL : S_OK;
}

HRESULT CreateKelpixPropPage(IUnknown* outer, REFIID riid, void** ppv) {
  auto* page = new CKelpixPropPage();
  if (outer) {
    page->SetOuterUnknown(outer);
    *ppv = page->GetInnerUnknown();  // the creator's reference
    return S_OK;
  }
  HRESULT hr = page->InternalQueryInterface(riid, ppv);
  // After a failed query this drops the last reference and deletes the page.
  page->InternalRelease();
  return hr;
}
