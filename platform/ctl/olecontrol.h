// The ActiveX control base: a COM object that is also a window.
//
// COleControl joins the component-object layer (platform/com) and the
// window layer (platform/win); it lives in its own folder so that
// platform/com stays free of windows.
//
// What a container sees (all interfaces share the control's identity and
// reference count, and follow aggregation):
//   IDispatch (and the primary dispinterface id): the dispatch table the
//     derived class fills with InitializeIIDs / GetDispatchTable;
//   IConnectionPointContainer with one connection point, for the event
//     interface; FireEvent calls the advised sinks synchronously;
//   IPersistPropertyBag: InitNew resets (OnResetState), Load and Save run
//     DoPropExchange in that mode;
//   IOleObject: client site, verbs (in-place activation creates the
//     control's window as a child of the window the container passes),
//     Close, user class id, user type name and misc status;
//   IOleInPlaceObject (IOleWindow): the control's window, its position
//     (SetObjectRects) and in-place deactivation (destroys the window);
//   ISpecifyPropertyPages: the derived class's property page ids.
//
// Every interface method runs with the module state that was current when
// the control was constructed (its module's) made current, and restores the
// previous one on return. All calls belong to the thread that owns the
// control's window.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/connpt.h"
#include "platform/com/dispatch.h"
#include "platform/com/module.h"
#include "platform/com/propbag.h"
#include "platform/com/site.h"
#include "platform/com/typelib.h"
#include "platform/win/window.h"

inline constexpr IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceObject = {0x00000113, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ISpecifyPropertyPages = {
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Verbs.
constexpr LONG OLEIVERB_PRIMARY = 0;
constexpr LONG OLEIVERB_SHOW = -1;
constexpr LONG OLEIVERB_OPEN = -2;
constexpr LONG OLEIVERB_HIDE = -3;
constexpr LONG OLEIVERB_UIACTIVATE = -4;
constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
constexpr LONG OLEIVERB_PROPERTIES = -7;
constexpr HRESULT OLEOBJ_S_INVALIDVERB = 0x00040180;
constexpr HRESULT OLEOBJ_E_NOVERBS = kelpix::com::Code(0x80040180);

// IOleObject::Close options.
constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
constexpr DWORD OLECLOSE_NOSAVE = 1;
constexpr DWORD OLECLOSE_PROMPTSAVE = 2;

// GetUserType forms.
constexpr DWORD USERCLASSTYPE_FULL = 1;
constexpr DWORD USERCLASSTYPE_SHORT = 2;
constexpr DWORD USERCLASSTYPE_APPNAME = 3;

constexpr DWORD DVASPECT_CONTENT = 1;

// Misc status bits.
constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;

struct IOleObject : IUnknown {
  virtual HRESULT SetClientSite(IOleClientSite* pClientSite) = 0;
  // The site with a new reference, or null (S_OK either way).
  virtual HRESULT GetClientSite(IOleClientSite** ppClientSite) = 0;
  // In-place activation (PRIMARY, SHOW, UIACTIVATE, INPLACEACTIVATE) makes
  // the control's window a child of hwndParent at *lprcPosRect, or shows it
  // when it exists; HIDE hides it; PROPERTIES runs OnProperties.
  virtual HRESULT DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite* pActiveSite, LONG lindex, HWND hwndParent,
                         const RECT* lprcPosRect) = 0;
  // Destroys the control's window.
  virtual HRESULT Close(DWORD dwSaveOption) = 0;
  virtual HRESULT GetUserClassID(CLSID* pClsid) = 0;
  // The user type name in task memory.
  virtual HRESULT GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) = 0;
  virtual HRESULT GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) = 0;

 protected:
  ~IOleObject() = default;
};

struct IOleWindow : IUnknown {
  virtual HRESULT GetWindow(HWND* phwnd) = 0;

 protected:
  ~IOleWindow() = default;
};

struct IOleInPlaceObject : IOleWindow {
  // Destroys the control's window.
  virtual HRESULT InPlaceDeactivate() = 0;
  // Moves and sizes the control's window to *lprcPosRect (in its parent's
  // client coordinates); the clip rectangle is not used.
  virtual HRESULT SetObjectRects(const RECT* lprcPosRect, const RECT* lprcClipRect) = 0;

 protected:
  ~IOleInPlaceObject() = default;
};

// A counted array of GUIDs in task memory (CoTaskMemFree pElems).
struct CAUUID {
  ULONG cElems;
  GUID* pElems;
};

struct ISpecifyPropertyPages : IUnknown {
  virtual HRESULT GetPages(CAUUID* pPages) = 0;

 protected:
  ~ISpecifyPropertyPages() = default;
};

class COleControl : public CWnd, public CUnknownObject {
  DECLARE_DYNAMIC(COleControl)
 public:
  // The control's window class name.
  static constexpr const char* kWindowClass = "KelpixOleControl";

  // Counts as a live object of the current module, whose state the control
  // keeps for its interface calls.
  COleControl();
  COleControl(const COleControl&) = delete;
  COleControl& operator=(const COleControl&) = delete;

  // Declares the primary dispatch and event interfaces (derived
  // constructors call it once).
  void InitializeIIDs(const IID* piidPrimary, const IID* piidEvents);
  // The members of the primary dispatch interface.
  DispatchTable& GetDispatchTable() { return m_dispatchTable; }
  const DispatchTable& GetDispatchTable() const { return m_dispatchTable; }

  // Calls the event on every advised sink, synchronously; args in declared
  // order.
  void FireEvent(DISPID dispid, const std::vector<CVariant>& args = {});
  size_t GetEventSinkCount() const { return m_pEventConnPt ? m_pEventConnPt->SinkCount() : 0; }

  void SetModifiedFlag(BOOL bModified = TRUE) { m_bModified = bModified != FALSE; }
  BOOL IsModified() const { return m_bModified ? TRUE : FALSE; }

  // Invalidates the control's window (rect null: all of it); nothing
  // without a window.
  void InvalidateControl(const RECT* rect = nullptr, BOOL erase = TRUE);

  // Property exchange for load, save and reset; the base exchanges nothing.
  virtual void DoPropExchange(CPropExchange* pPX);
  // Runs DoPropExchange in reset mode.
  virtual void OnResetState();
  // Draws the control into its window's DC; the base fills nothing.
  virtual void OnDraw(HDC hdc, const RECT& rcBounds, const RECT& rcInvalid);

  // The container's site (no reference added), or null.
  IOleClientSite* GetClientSite() const { return m_pClientSite; }
  // Keeps a reference on the new site (null releases the old one), then
  // runs OnSetClientSite.
  void SetClientSite(IOleClientSite* site);

  // Creates the control's window as a visible child of `parent` at `rect`;
  // FALSE when the parent is not a window, the control already has one, or
  // creation fails.
  BOOL CreateControlWindow(HWND parent, const RECT& rect);

  // The module whose state the control's interface calls make current.
  AFX_MODULE_STATE* GetModuleState() const { return m_pModuleState; }

  // The control's interfaces, for a container that holds the C++ object.
  IDispatch* GetIDispatch() { return &m_xDispatch; }

 protected:
  ~COleControl() override;
  IUnknown* GetInterface(REFIID riid) override;
  // Destroys a window that is still there (so the derived destroy handlers
  // run), releases the site and the sinks, then deletes the object.
  void OnFinalRelease() override;

  virtual void OnSetClientSite() {}
  // The class id reported by IPersist and IOleObject (GUID_NULL by default).
  virtual void GetClassID(CLSID* pClsid) const;
  // Resource string of the user type name (0: none) and the misc status.
  virtual UINT GetUserTypeNameID() const { return 0; }
  virtual DWORD GetMiscStatus() const { return 0; }
  // Property page class ids, in order.
  virtual std::vector<CLSID> GetPropertyPageIDs() const { return {}; }
  // The registered type library describing the primary dispatch interface
  // (FALSE: none; IDispatch then reports no type information).
  virtual BOOL GetTypeLibID(GUID* tlid, WORD* major, WORD* minor) const;
  // The Properties verb; the base has no property frame (E_NOTIMPL).
  virtual HRESULT OnProperties(MSG* lpmsg, HWND hwndParent, const RECT* lprcPosRect);

  int OnCreate(CREATESTRUCT* cs) override;
  void OnPaint() override;

 private:
  class XDispatch final : public CNestedInterface<IDispatch, COleControl> {
   public:
    using CNestedInterface::CNestedInterface;
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
  };
  class XConnPtContainer final : public CNestedInterface<IConnectionPointContainer, COleControl> {
   public:
    using CNestedInterface::CNestedInterface;
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
  };
  class XPersistPropertyBag final : public CNestedInterface<IPersistPropertyBag, COleControl> {
   public:
    using CNestedInterface::CNestedInterface;
    HRESULT GetClassID(CLSID* pClassID) override;
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) override;
    HRESULT Save(IPropertyBag* pPropBag, BOOL fClearDirty, BOOL fSaveAllProperties) override;
  };
  class XOleObject final : public CNestedInterface<IOleObject, COleControl> {
   public:
    using CNestedInterface::CNestedInterface;
    HRESULT SetClientSite(IOleClientSite* pClientSite) override;
    HRESULT GetClientSite(IOleClientSite** ppClientSite) override;
    HRESULT DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite* pActiveSite, LONG lindex, HWND hwndParent,
                   const RECT* lprcPosRect) override;
    HRESULT Close(DWORD dwSaveOption) override;
    HRESULT GetUserClassID(CLSID* pClsid) override;
    HRESULT GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) override;
    HRESULT GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) override;
  };
  class XOleInPlaceObject final : public CNestedInterface<IOleInPlaceObject, COleControl> {
   public:
    using CNestedInterface::CNestedInterface;
    HRESULT GetWindow(HWND* phwnd) override;
    HRESULT InPlaceDeactivate() override;
    HRESULT SetObjectRects(const RECT* lprcPosRect, const RECT* lprcClipRect) override;
  };
  class XSpecifyPropertyPages final : public CNestedInterface<ISpecifyPropertyPages, COleControl> {
   public:
    using CNestedInterface::CNestedInterface;
    HRESULT GetPages(CAUUID* pPages) override;
  };

  HRESULT LoadTypeInfo(ITypeInfo** info);

  AFX_MODULE_STATE* m_pModuleState;
  IID m_piidPrimary = IID_NULL;
  IID m_piidEvents = IID_NULL;
  DispatchTable m_dispatchTable;
  IOleClientSite* m_pClientSite = nullptr;
  bool m_bModified = false;

  XDispatch m_xDispatch{this};
  XConnPtContainer m_xConnPtContainer{this};
  XPersistPropertyBag m_xPersistPropertyBag{this};
  XOleObject m_xOleObject{this};
  XOleInPlaceObject m_xOleInPlaceObject{this};
  XSpecifyPropertyPages m_xSpecifyPropertyPages{this};
  // Made by InitializeIIDs for the event interface.
  std::unique_ptr<CConnectionPoint> m_pEventConnPt;
};
