/*
 * Implements the base of an ActiveX control: one reference-counted object that is also a window
 * and exposes its COM interfaces through nested objects. GetInterface picks the nested object,
 * whose methods switch to the control's module state where they run control code and then forward
 * to the owner's virtual methods, dispatch table or connection point. A host normally sets a
 * client site, initialises or loads properties, and shows the control through DoVerb, which
 * creates the window. Closing or deactivating destroys the window but not the object;
 * OnFinalRelease tears down whatever is left.
 */
#include "platform/ctl/olecontrol.h"

#include <cstring>

IMPLEMENT_DYNAMIC(COleControl, CWnd)

COleControl::COleControl() : CUnknownObject(&AfxGetModuleState()->m_counters), m_pModuleState(AfxGetModuleState()) {}

COleControl::~COleControl() {
  // OnFinalRelease already clears the site, so this acts only when the destructor runs without it.
  if (m_pClientSite) m_pClientSite->Release();
}

// Without an event interface no connection point exists: FireEvent then does nothing and
// FindConnectionPoint answers CONNECT_E_NOCONNECTION. Calling this again replaces the connection
// point.
void COleControl::InitializeIIDs(const IID* piidPrimary, const IID* piidEvents) {
  m_piidPrimary = piidPrimary ? *piidPrimary : IID_NULL;
  m_piidEvents = piidEvents ? *piidEvents : IID_NULL;
  m_pEventConnPt = piidEvents ? std::make_unique<CConnectionPoint>(this, m_piidEvents) : nullptr;
}

void COleControl::FireEvent(DISPID dispid, const std::vector<CVariant>& args) {
  if (m_pEventConnPt) m_pEventConnPt->FireEvent(dispid, args);
}

void COleControl::InvalidateControl(const RECT* rect, BOOL erase) {
  if (m_hWnd) ::InvalidateRect(m_hWnd, rect, erase);
}

void COleControl::DoPropExchange(CPropExchange*) {}

// Reset goes through the same DoPropExchange override as loading and saving, so a derived class
// lists its properties in one place.
void COleControl::OnResetState() {
  CResetPropExchange px;
  DoPropExchange(&px);
}

void COleControl::OnDraw(HDC, const RECT&, const RECT&) {}

void COleControl::SetClientSite(IOleClientSite* site) {
  // The new site is referenced before the old one is released, so setting the same site again
  // cannot destroy it in between. OnSetClientSite also runs when the site is removed with null.
  if (site) site->AddRef();
  IOleClientSite* old = m_pClientSite;
  m_pClientSite = site;
  if (old) old->Release();
  OnSetClientSite();
}

BOOL COleControl::CreateControlWindow(HWND parent, const RECT& rect) {
  if (m_hWnd) return FALSE;
  CWnd* parentWnd = CWnd::FromHandle(parent);
  if (!parentWnd) return FALSE;
  return Create(kWindowClass, "", WS_CHILD | WS_VISIBLE, rect, parentWnd);
}

IUnknown* COleControl::GetInterface(REFIID riid) {
  // The IID_NULL test matters before InitializeIIDs has set a primary interface: without it, a
  // query for IID_NULL would match and return the dispatch object. No reference is added here;
  // InternalQueryInterface does that.
  if (IsEqualIID(riid, IID_IDispatch) || (!IsEqualIID(m_piidPrimary, IID_NULL) && IsEqualIID(riid, m_piidPrimary)))
    return static_cast<IDispatch*>(&m_xDispatch);
  if (IsEqualIID(riid, IID_IConnectionPointContainer))
    return static_cast<IConnectionPointContainer*>(&m_xConnPtContainer);
  if (IsEqualIID(riid, IID_IPersist) || IsEqualIID(riid, IID_IPersistPropertyBag))
    return static_cast<IPersistPropertyBag*>(&m_xPersistPropertyBag);
  if (IsEqualIID(riid, IID_IOleObject)) return static_cast<IOleObject*>(&m_xOleObject);
  if (IsEqualIID(riid, IID_IOleWindow) || IsEqualIID(riid, IID_IOleInPlaceObject))
    return static_cast<IOleInPlaceObject*>(&m_xOleInPlaceObject);
  if (IsEqualIID(riid, IID_ISpecifyPropertyPages)) return static_cast<ISpecifyPropertyPages*>(&m_xSpecifyPropertyPages);
  return nullptr;
}

void COleControl::OnFinalRelease() {
  AFX_MANAGE_STATE(m_pModuleState);
  // Events fired while the window goes may reach sinks that take and drop
  // references; none of that may end the object a second time.
  InternalAddRef();
  // The window goes first, while sinks and site are still attached, so events fired during its
  // destruction can still be delivered.
  if (m_hWnd) DestroyWindow();
  if (m_pEventConnPt) m_pEventConnPt->UnadviseAll();
  if (IOleClientSite* site = m_pClientSite) {
    // The member is cleared before the release so that a call back from the site no longer finds
    // it.
    m_pClientSite = nullptr;
    site->Release();
  }
  // The guard reference is not released, because dropping the count to zero would enter this
  // function again.
  delete this;
}

void COleControl::GetClassID(CLSID* pClsid) const { *pClsid = CLSID_NULL; }

// FALSE means the control has no type library: GetTypeInfoCount then reports 0 and LoadTypeInfo
// fails with DISP_E_BADINDEX.
BOOL COleControl::GetTypeLibID(GUID*, WORD*, WORD*) const { return FALSE; }

HRESULT COleControl::OnProperties(MSG*, HWND, const RECT*) { return E_NOTIMPL; }

int COleControl::OnCreate(CREATESTRUCT* cs) { return CWnd::OnCreate(cs); }

void COleControl::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(&ps);
  // EndPaint must pair with a successful BeginPaint, so a missing device context ends the paint
  // here.
  if (!dc) return;
  RECT bounds;
  GetClientRect(&bounds);
  OnDraw(dc, bounds, ps.rcPaint);
  EndPaint(&ps);
}

// The library is looked up in the registry on each call, so this fails for a control whose library
// is not registered, even though GetTypeInfoCount reports 1.
HRESULT COleControl::LoadTypeInfo(ITypeInfo** info) {
  GUID tlid;
  WORD major = 0, minor = 0;
  if (!GetTypeLibID(&tlid, &major, &minor)) return DISP_E_BADINDEX;
  ComPtr<ITypeLib> lib;
  if (HRESULT hr = LoadRegTypeLib(tlid, major, minor, 0, lib.Receive()); FAILED(hr)) return hr;
  return lib->GetTypeInfoOfGuid(m_piidPrimary, info);
}

// ---- IDispatch ------------------------------------------------------------------

HRESULT COleControl::XDispatch::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  GUID tlid;
  WORD major = 0, minor = 0;
  *pctinfo = owner()->GetTypeLibID(&tlid, &major, &minor) ? 1 : 0;
  return S_OK;
}

HRESULT COleControl::XDispatch::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  if (iTInfo != 0) return DISP_E_BADINDEX;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  return owner()->LoadTypeInfo(ppTInfo);
}

HRESULT COleControl::XDispatch::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  return owner()->m_dispatchTable.GetIDsOfNames(riid, rgszNames, cNames, rgDispId);
}

HRESULT COleControl::XDispatch::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                       VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  // Locals are destroyed in reverse order, so `hold` is released before the module state is
  // restored. If that was the last reference, the control still ends under its own module's state.
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  // A handler may fire an event whose sink releases the container's last
  // reference; the object stays whole until the call returns.
  ComPtr<IDispatch> hold(this);
  return owner()->m_dispatchTable.Invoke(dispIdMember, riid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

// ---- IConnectionPointContainer ----------------------------------------------------

HRESULT COleControl::XConnPtContainer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  // Enumeration is not offered; hosts have to ask FindConnectionPoint for the event interface by
  // its id.
  if (ppEnum) *ppEnum = nullptr;
  return E_NOTIMPL;
}

HRESULT COleControl::XConnPtContainer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  CConnectionPoint* cp = owner()->m_pEventConnPt.get();
  if (!cp || !IsEqualIID(riid, cp->EventInterface())) return CONNECT_E_NOCONNECTION;
  cp->AddRef();
  *ppCP = cp;
  return S_OK;
}

// ---- IPersistPropertyBag ----------------------------------------------------------

HRESULT COleControl::XPersistPropertyBag::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  owner()->GetClassID(pClassID);
  return S_OK;
}

HRESULT COleControl::XPersistPropertyBag::InitNew() {
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  owner()->OnResetState();
  // Cleared after the reset so that a control holding just its defaults does not count as
  // modified.
  owner()->SetModifiedFlag(FALSE);
  return S_OK;
}

HRESULT COleControl::XPersistPropertyBag::Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) {
  if (!pPropBag) return E_POINTER;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  CPropBagExchange px(pPropBag, CPropExchange::Mode::Load, pErrorLog);
  owner()->DoPropExchange(&px);
  // Freshly loaded values count as unmodified, so Close with OLECLOSE_SAVEIFDIRTY will not ask the
  // site to save them.
  owner()->SetModifiedFlag(FALSE);
  owner()->InvalidateControl();
  return S_OK;
}

HRESULT COleControl::XPersistPropertyBag::Save(IPropertyBag* pPropBag, BOOL fClearDirty, BOOL fSaveAllProperties) {
  if (!pPropBag) return E_POINTER;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  CPropBagExchange px(pPropBag, CPropExchange::Mode::Save, nullptr, fSaveAllProperties != FALSE);
  owner()->DoPropExchange(&px);
  // When the host saves a copy with fClearDirty false, the control stays modified with respect to
  // its original storage.
  if (fClearDirty) owner()->SetModifiedFlag(FALSE);
  return S_OK;
}

// ---- IOleObject -------------------------------------------------------------------

HRESULT COleControl::XOleObject::SetClientSite(IOleClientSite* pClientSite) {
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  owner()->SetClientSite(pClientSite);
  return S_OK;
}

HRESULT COleControl::XOleObject::GetClientSite(IOleClientSite** ppClientSite) {
  if (!ppClientSite) return E_POINTER;
  *ppClientSite = owner()->m_pClientSite;
  // The caller receives its own reference. Having no site is not an error: the result is null with
  // S_OK.
  if (*ppClientSite) (*ppClientSite)->AddRef();
  return S_OK;
}

HRESULT COleControl::XOleObject::DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite*, LONG, HWND hwndParent,
                                        const RECT* lprcPosRect) {
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  COleControl* c = owner();
  switch (iVerb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_UIACTIVATE:
    case OLEIVERB_INPLACEACTIVATE: {
      // These four verbs act alike: an existing window is just shown, and the parent and rectangle
      // are ignored. They matter only when the window has to be created.
      if (c->m_hWnd) {
        c->ShowWindow(SW_SHOW);
        return S_OK;
      }
      if (!hwndParent || !::IsWindow(hwndParent)) return E_INVALIDARG;
      // Without a rectangle the window starts with zero size, and SetObjectRects can give it one
      // later.
      RECT r = lprcPosRect ? *lprcPosRect : RECT{0, 0, 0, 0};
      return c->CreateControlWindow(hwndParent, r) ? S_OK : E_FAIL;
    }
    case OLEIVERB_HIDE:
      if (c->m_hWnd) c->ShowWindow(SW_HIDE);
      return S_OK;
    case OLEIVERB_PROPERTIES:
      return c->OnProperties(lpmsg, hwndParent, lprcPosRect);
    default:
      return E_NOTIMPL;
  }
}

HRESULT COleControl::XOleObject::Close(DWORD dwSaveOption) {
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  COleControl* c = owner();
  ComPtr<IOleObject> hold(this);
  // Saving comes before the window is destroyed, while the control is still whole. `hold` keeps
  // the object alive if the site drops its reference during either step.
  if (dwSaveOption == OLECLOSE_SAVEIFDIRTY && c->IsModified() && c->m_pClientSite) c->m_pClientSite->SaveObject();
  if (c->m_hWnd) c->DestroyWindow();
  return S_OK;
}

HRESULT COleControl::XOleObject::GetUserClassID(CLSID* pClsid) {
  if (!pClsid) return E_POINTER;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  owner()->GetClassID(pClsid);
  return S_OK;
}

HRESULT COleControl::XOleObject::GetUserType(DWORD, LPOLESTR* pszUserType) {
  if (!pszUserType) return E_POINTER;
  *pszUserType = nullptr;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  UINT id = owner()->GetUserTypeNameID();
  std::string name = id ? AfxLoadString(id) : std::string();
  // A control with no name resource, or an empty one, reports E_FAIL, with the output already
  // null.
  if (name.empty()) return E_FAIL;
  *pszUserType = Utf8ToTaskString(name);
  return *pszUserType ? S_OK : E_OUTOFMEMORY;
}

HRESULT COleControl::XOleObject::GetMiscStatus(DWORD, DWORD* pdwStatus) {
  if (!pdwStatus) return E_POINTER;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  *pdwStatus = owner()->GetMiscStatus();
  return S_OK;
}

// ---- IOleInPlaceObject --------------------------------------------------------------

HRESULT COleControl::XOleInPlaceObject::GetWindow(HWND* phwnd) {
  if (!phwnd) return E_POINTER;
  *phwnd = owner()->GetSafeHwnd();
  return *phwnd ? S_OK : E_FAIL;
}

HRESULT COleControl::XOleInPlaceObject::InPlaceDeactivate() {
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  ComPtr<IOleInPlaceObject> hold(this);
  // Only the window goes; the object and its property values remain, and a later DoVerb can create
  // a new window.
  if (owner()->m_hWnd) owner()->DestroyWindow();
  return S_OK;
}

HRESULT COleControl::XOleInPlaceObject::SetObjectRects(const RECT* lprcPosRect, const RECT*) {
  if (!lprcPosRect) return E_POINTER;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  COleControl* c = owner();
  // There is nothing to move until DoVerb has created the window. The second rectangle is ignored.
  if (!c->m_hWnd) return E_UNEXPECTED;
  c->MoveWindow(*lprcPosRect, TRUE);
  return S_OK;
}

// ---- ISpecifyPropertyPages ----------------------------------------------------------

HRESULT COleControl::XSpecifyPropertyPages::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  // Clearing the result first means that a control without pages, or a failed allocation, leaves a
  // count of 0 and a null array.
  pPages->cElems = 0;
  pPages->pElems = nullptr;
  AFX_MANAGE_STATE(owner()->m_pModuleState);
  std::vector<CLSID> ids = owner()->GetPropertyPageIDs();
  if (ids.empty()) return S_OK;
  // The array passes to the caller, who by COM convention frees it with CoTaskMemFree, so it must
  // come from the task allocator.
  auto* elems = static_cast<GUID*>(CoTaskMemAlloc(ids.size() * sizeof(GUID)));
  if (!elems) return E_OUTOFMEMORY;
  std::memcpy(elems, ids.data(), ids.size() * sizeof(GUID));
  pPages->cElems = static_cast<ULONG>(ids.size());
  pPages->pElems = elems;
  return S_OK;
}
