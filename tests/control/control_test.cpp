// The control as a container sees it: properties, persistence, scripting
// safety, window life, base URLs.
#include <gtest/gtest.h>

#include "control/kelpix_ids.h"
#include "control/kelpix_interface.h"
#include "tests/control/harness.h"

namespace ctltest {
namespace {

// Exercises the control from outside through COM: all tests but the class factory one build their
// own Container, drive the control by automation name, property bag or OLE interface, and compare
// the answers with its inner state from ctrl() and view(). The table kProperties feeds the loops
// that treat the properties alike. A Container made with false as its third argument has no window
// until Activate, which is how the tests tell what depends on the window from what does not.
struct PropertyCase {
  const char* name;
  DISPID dispid;
  const char* key;
  // Compared with lVal, so it serves the four long properties; the mode comes back as VT_BOOL and
  // has its boolVal checked instead.
  LONG defaultValue;
};
// The loops pick out the mode by dispid 5, not by name, so a renumbering here has to reach those
// conditions too.
constexpr PropertyCase kProperties[] = {
    {"colorBG", 1, "ColorBG", 0x640000},
    {"colorFG", 2, "ColorFG", 0xFF},
    {"recTime", 3, "RecTime", 10},
    {"colorFG2", 4, "ColorFG2", 0xFF00},
    {"isCompareViewMode", 5, "IsCompareViewMode", 0},
};

using ControlInterface = ControlTest;

// A container may bind early and call by number, so a changed dispid breaks such callers even
// while calls by name still work.
TEST_F(ControlInterface, NamesAndDispidsFollowTheMap) {
  Container c;
  const std::pair<const char*, DISPID> methods[] = {
      {"GetVersion", 6},
      {"LoadWavFile", 7},
      {"DoPlayWav", 8},
      {"DoStopWav", 9},
      {"DoRecWav", 10},
      {"DoExitApp", 11},
      {"DoRecWavWithComp", 12},
      {"DoStopRec", 13},
      {"GetBaseUrl", 14},
      {"DoCompareWave", 15},
      {"AboutBox", DISPID_ABOUTBOX},
  };
  for (const auto& p : kProperties) EXPECT_EQ(c.IdOf(p.name), p.dispid) << p.name;
  for (const auto& [name, id] : methods) EXPECT_EQ(c.IdOf(name), id) << name;
  EXPECT_EQ(c.IdOf("DOSTOPWAV"), 9);  // names ignore case
  EXPECT_EQ(c.IdOf("NoSuchMember"), DISPID_UNKNOWN);
  EXPECT_EQ(c.CallForValue("GetVersion").vt, VT_BSTR);
  EXPECT_EQ(BstrToUtf8(c.CallForValue("GetVersion").bstrVal), "Kelpix Ver 1.0");
  // The type library declares every property long; automation passes the
  // mode as a boolean.
  for (const auto& m : KelpixDispatchMembers())
    if (m.kind == TypeMemberKind::Property) {
      EXPECT_EQ(m.typeLibType, VT_I4) << m.name;
    }
}

TEST_F(ControlInterface, DefaultsBeforeAnyLoadAndAfterAnEmptyBag) {
  // The first round reads a control that was never loaded, the second one loaded from a bag
  // without keys: a missing key has to give the default, not an error or a zero.
  for (bool load : {false, true}) {
    Container c(Container::Site::kUrl, "http://127.0.0.1/", false);
    if (load) {
      auto* bag = new CMemoryPropertyBag;
      ComPtr<IPersistPropertyBag> persist = c.Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
      EXPECT_EQ(S_OK, persist->Load(bag, nullptr));
      // Drops the test's own reference. The properties are read after this, so the values must
      // already be in the control when Load returns.
      bag->Release();
    }
    for (const auto& p : kProperties) {
      CVariant v = c.Get(p.name);
      if (p.dispid == 5) {
        EXPECT_EQ(v.vt, VT_BOOL);
        EXPECT_EQ(v.boolVal, VARIANT_FALSE);
      } else {
        EXPECT_EQ(v.vt, VT_I4) << p.name;
        EXPECT_EQ(v.lVal, p.defaultValue) << p.name;
      }
    }
  }
}

TEST_F(ControlInterface, PersistenceRoundTripAndReset) {
  Container a(Container::Site::kUrl, "http://127.0.0.1/", false);
  // Each value put here differs from its default (3 against 10 for recTime, for instance), so a
  // property lost in saving or loading would show up as its default in the second control.
  EXPECT_EQ(S_OK, a.Put("colorBG", CVariant::Long(0x123456)));
  EXPECT_EQ(S_OK, a.Put("colorFG", CVariant::Long(-1)));
  EXPECT_EQ(S_OK, a.Put("recTime", CVariant::Long(3)));
  EXPECT_EQ(S_OK, a.Put("colorFG2", CVariant::String("42")));  // coerced to long
  EXPECT_EQ(S_OK, a.Put("isCompareViewMode", CVariant::Long(7)));
  EXPECT_TRUE(a.ctrl().IsModified());

  auto* bag = new CMemoryPropertyBag;
  ComPtr<IPersistPropertyBag> persistA = a.Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
  // The first TRUE asks the control to clear its modified flag, which the next line checks; the
  // second asks for all properties, including those still at their defaults.
  EXPECT_EQ(S_OK, persistA->Save(bag, TRUE, TRUE));
  EXPECT_FALSE(a.ctrl().IsModified());
  EXPECT_EQ(bag->Get("_Version")->lVal, 0x10000);
  EXPECT_EQ(bag->Get("ColorBG")->lVal, 0x123456);
  EXPECT_EQ(bag->Get("IsCompareViewMode")->lVal, 1);  // the put stored 1

  Container b(Container::Site::kUrl, "http://127.0.0.1/", false);
  ComPtr<IPersistPropertyBag> persistB = b.Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
  EXPECT_EQ(S_OK, persistB->Load(bag, nullptr));
  EXPECT_EQ(b.Get("colorBG").lVal, 0x123456);
  EXPECT_EQ(b.Get("colorFG").lVal, -1);
  EXPECT_EQ(b.Get("recTime").lVal, 3);
  EXPECT_EQ(b.Get("colorFG2").lVal, 42);
  EXPECT_EQ(b.Get("isCompareViewMode").boolVal, VARIANT_TRUE);
  // Right after a load the control matches what is stored, so it must not count as modified;
  // otherwise a container could save it again for nothing.
  EXPECT_FALSE(b.ctrl().IsModified());

  // Runs on the control that has just taken the loaded values, so the reset has real values to
  // overwrite; on a fresh control the checks below would prove nothing.
  EXPECT_EQ(S_OK, persistB->InitNew());  // reset: the defaults again
  for (const auto& p : kProperties)
    if (p.dispid != 5) {
      EXPECT_EQ(b.Get(p.name).lVal, p.defaultValue) << p.name;
    }
  EXPECT_EQ(b.Get("isCompareViewMode").boolVal, VARIANT_FALSE);
  bag->Release();
}

// The mode is coerced on put but stored unchanged on load; the view draws
// the contours only for a stored 1.
TEST_F(ControlInterface, CompareViewModeThroughAutomationAndPersistence) {
  Container c;
  EXPECT_EQ(S_OK, c.Put("isCompareViewMode", CVariant::Long(2)));
  EXPECT_EQ(c.Get("isCompareViewMode").boolVal, VARIANT_TRUE);
  EXPECT_EQ(c.ctrl().GetIsCompareViewMode(), 1);

  // Both values are true without being 1. Even -1, which is VARIANT_TRUE read as a number, stays
  // -1 in the control, while automation reports VARIANT_TRUE for either.
  for (LONG loaded : {2, -1}) {
    auto* bag = new CMemoryPropertyBag;
    bag->SetValue("IsCompareViewMode", CVariant::Long(loaded));
    ComPtr<IPersistPropertyBag> persist = c.Query<IPersistPropertyBag>(IID_IPersistPropertyBag);
    EXPECT_EQ(S_OK, persist->Load(bag, nullptr));
    bag->Release();
    EXPECT_EQ(c.ctrl().GetIsCompareViewMode(), loaded);
    EXPECT_EQ(c.Get("isCompareViewMode").boolVal, VARIANT_TRUE);
  }
  // Text that cannot be coerced to a boolean fails the put itself, unlike the string "42" for a
  // long property, which converts.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, c.Put("isCompareViewMode", CVariant::String("not a boolean")));
}

// A change of a colour or of recTime repaints the view; the mode does not.
TEST_F(ControlInterface, ChangesMarkModifiedAndRepaintTheView) {
  for (const auto& p : kProperties) {
    // The round without a window shows that a put works and marks the control modified even when
    // there is no view window to repaint.
    for (bool windowed : {false, true}) {
      Container c(Container::Site::kUrl, "http://127.0.0.1/", windowed);
      // A WM_PAINT left over from creating the window would satisfy the peek below, hiding a
      // missing repaint for the colours and failing the check for the mode.
      PumpPending();  // the view's first paint
      HWND view = c.view().GetSafeHwnd();
      EXPECT_EQ(view != nullptr, windowed);
      EXPECT_FALSE(c.ctrl().IsModified());
      // 2 is the default of none of the properties, so each put is a real change; the mode goes
      // from 0 to 1 through its coercion.
      EXPECT_EQ(S_OK, c.Put(p.name, CVariant::Long(2)));
      EXPECT_TRUE(c.ctrl().IsModified()) << p.name;
      if (windowed) {
        MSG msg;
        // The filter lets only a WM_PAINT for the view count, and PM_NOREMOVE looks at it without
        // taking it from the queue.
        BOOL repaint = PeekMessage(&msg, view, WM_PAINT, WM_PAINT, PM_NOREMOVE);
        EXPECT_EQ(repaint, p.dispid != 5 ? TRUE : FALSE) << p.name;
      }
    }
  }
}

TEST_F(ControlInterface, ObjectSafetyAnswers) {
  Container c(Container::Site::kUrl, "http://127.0.0.1/", false);
  ComPtr<IObjectSafety> safety = c.Query<IObjectSafety>(IID_IObjectSafety);
  ASSERT_TRUE(safety);
  const IID missing = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (const IID* iid : {&IID_IDispatch, &IID__DKelpix, &IID_IPersistPropertyBag, &missing}) {
    DWORD supported = 0, enabled = 0;
    HRESULT hr = safety->GetInterfaceSafetyOptions(*iid, &supported, &enabled);
    EXPECT_EQ(hr, iid == &missing ? E_NOINTERFACE : S_OK);
    // Both masks are filled in for the unknown interface as well, although the call answers
    // E_NOINTERFACE; they start at 0, so a 3 can only come from the call.
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 3u);
  }
  struct Case {
    DWORD mask, enabled;
    HRESULT hr;
  };
  // The cases fit one rule: the mask may hold only bits 1 and 2, and each bit in it must also be
  // set in enabled. So 2/3 passes, as 2 & 3 is 2, while 3/1 fails, as 3 & 1 is 1, and 4/4 fails
  // for a bit outside the supported ones.
  for (const Case& k : {Case{3, 3, S_OK}, Case{0, 0, S_OK}, Case{1, 1, S_OK}, Case{2, 3, S_OK}, Case{1, 0, E_FAIL},
                        Case{3, 1, E_FAIL}, Case{4, 4, E_FAIL}, Case{7, 7, E_FAIL}})
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, k.mask, k.enabled), k.hr) << k.mask << "/" << k.enabled;
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(missing, 3, 3), E_NOINTERFACE);
  DWORD supported = 0, enabled = 0;
  safety->SetInterfaceSafetyOptions(IID_IDispatch, 0, 0);
  safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled);
  EXPECT_EQ(enabled, 3u);  // nothing is stored
  // The nested object shares the control's identity.
  ComPtr<IUnknown> a, b;
  safety->QueryInterface(IID_IUnknown, a.ReceiveVoid());
  c.Query<IDispatch>(IID_IDispatch)->QueryInterface(IID_IUnknown, b.ReceiveVoid());
  EXPECT_EQ(a.Get(), b.Get());
}

TEST_F(ControlInterface, ClassFactoryCreatorAndAggregation) {
  ComPtr<IDispatch> disp;
  ASSERT_EQ(S_OK, CKelpixCtrl::CreateObject(nullptr, IID__DKelpix, disp.ReceiveVoid()));
  CVariant v;
  EXPECT_EQ(S_OK, DispatchGet(disp.Get(), dispidRecTime, &v));
  EXPECT_EQ(v.lVal, 10);
  ComPtr<IObjectSafety> safety;
  EXPECT_EQ(S_OK, disp->QueryInterface(IID_IObjectSafety, safety.ReceiveVoid()));

  // Aggregated: the nested safety object answers through the outer unknown.
  struct Outer final : CUnknownObject {
    // The control's own unknown, null until CreateObject fills it in; the outer object owns this
    // one reference.
    IUnknown* inner = nullptr;
    IUnknown* GetInterface(REFIID riid) override {
      void* p = nullptr;
      if (inner && SUCCEEDED(inner->QueryInterface(riid, &p))) {
        // The pointer is returned without a reference of its own, so the one QueryInterface took
        // is given back. For an aggregated interface it counts on the outer object, and keeping it
        // would stop that object from ever being destroyed.
        static_cast<IUnknown*>(p)->Release();
        return static_cast<IUnknown*>(p);
      }
      return nullptr;
    }
    ~Outer() override {
      if (inner) inner->Release();
    }
  };
  auto* outer = new Outer;
  // Aggregation has to ask for IID_IUnknown, because only that yields the inner unknown the outer
  // object needs to control the lifetime. Any other interface is refused, as the next call shows,
  // and its out pointer stays null.
  ASSERT_EQ(S_OK, CKelpixCtrl::CreateObject(outer->GetControllingUnknown(), IID_IUnknown,
                                            reinterpret_cast<void**>(&outer->inner)));
  void* refused = nullptr;
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CKelpixCtrl::CreateObject(outer->GetControllingUnknown(), IID_IDispatch, &refused));
  EXPECT_EQ(refused, nullptr);
  ComPtr<IObjectSafety> aggSafety;
  ASSERT_EQ(S_OK, outer->ExternalQueryInterface(IID_IObjectSafety, aggSafety.ReceiveVoid()));
  ComPtr<IUnknown> identity;
  aggSafety->QueryInterface(IID_IUnknown, identity.ReceiveVoid());
  EXPECT_EQ(identity.Get(), outer->GetControllingUnknown());
  // These references count on the outer object, so they go first; that makes the InternalRelease
  // below the last one, which destroys the outer object and with it releases the control.
  aggSafety.Reset();
  identity.Reset();
  outer->InternalRelease();
}

TEST_F(ControlInterface, OleObjectAnswers) {
  Container c(Container::Site::kUrl, "http://127.0.0.1/", false);
  ComPtr<IOleObject> ole = c.Query<IOleObject>(IID_IOleObject);
  DWORD status = 0;
  EXPECT_EQ(S_OK, ole->GetMiscStatus(DVASPECT_CONTENT, &status));
  EXPECT_EQ(status, 0x20191u);
  CLSID clsid;
  EXPECT_EQ(S_OK, ole->GetUserClassID(&clsid));
  EXPECT_EQ(clsid, CLSID_KelpixCtrl);
  ComPtr<ISpecifyPropertyPages> pages = c.Query<ISpecifyPropertyPages>(IID_ISpecifyPropertyPages);
  CAUUID ids{};
  ASSERT_EQ(S_OK, pages->GetPages(&ids));
  ASSERT_EQ(ids.cElems, 1u);
  EXPECT_EQ(ids.pElems[0], CLSID_KelpixPropPage);
  // GetPages allocates the array with the COM task allocator and the caller has to free it.
  CoTaskMemFree(ids.pElems);
  ComPtr<IConnectionPointContainer> cpc = c.Query<IConnectionPointContainer>(IID_IConnectionPointContainer);
  ComPtr<IConnectionPoint> none;
  // The control implements IDispatch for incoming calls, but that does not make it a source of
  // events, so there is no connection point for it.
  EXPECT_EQ(CONNECT_E_NOCONNECTION, cpc->FindConnectionPoint(IID_IDispatch, none.Receive()));
}

// ---- Window life and base URL ---------------------------------------------------

using ControlLifecycle = ControlTest;

TEST_F(ControlLifecycle, ViewCoversTheClientAreaAndFollowsResizes) {
  Container c(Container::Site::kUrl, "http://127.0.0.1/", true, RECT{10, 20, 310, 170});
  HWND view = c.view().GetSafeHwnd();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetParent(view), c.controlHwnd());
  EXPECT_TRUE(IsWindowVisible(view));
  RECT r;
  GetWindowRect(view, &r);
  // The size comes from the rectangle given to the container: 310 - 10 = 300 wide and 170 - 20 =
  // 150 high.
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 300, 150}));

  ComPtr<IOleInPlaceObject> ip = c.Query<IOleInPlaceObject>(IID_IOleInPlaceObject);
  RECT pos{5, 5, 128, 77};
  // Position and clip rectangle are the same, so nothing is cut off and the view becomes 128 - 5 =
  // 123 by 77 - 5 = 72.
  EXPECT_EQ(S_OK, ip->SetObjectRects(&pos, &pos));
  GetWindowRect(view, &r);
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 123, 72}));

  EXPECT_EQ(S_OK, c.Deactivate());
  // Uses the handle saved earlier, since the view object has already let go of it, as the next
  // line checks.
  EXPECT_FALSE(IsWindow(view));
  EXPECT_EQ(c.view().GetSafeHwnd(), nullptr);
  EXPECT_TRUE(c.events().empty());  // idle: nothing fired
}

TEST_F(ControlLifecycle, BaseUrlFromTheContainersDocument) {
  const std::string exeDir = CKelpixCtrl::GetModuleDirectory(TRUE);
  ASSERT_FALSE(exeDir.empty());
  // The directory comes without a trailing slash, so the expected bases below add one.
  EXPECT_EQ(CKelpixCtrl::GetModuleDirectory(FALSE).substr(0, exeDir.size() + 1), exeDir + "/");
  struct Case {
    Container::Site site;
    const char* url;
    std::string base;
  };
  // The scheme matches in any letter case but needs more than "file:/". A file page gives the
  // module's directory, not the page's own, whatever host or path the URL names.
  const Case cases[] = {
      {Container::Site::kUrl, "file:///home/user/page.html", exeDir + "/"},
      {Container::Site::kUrl, "FiLe://server/share/page.html", exeDir + "/"},
      {Container::Site::kUrl, "http://example.org/page.html", ""},
      {Container::Site::kUrl, "file:/", ""},
      {Container::Site::kUrl, "", ""},
      {Container::Site::kNoMoniker, "", ""},
      {Container::Site::kNone, "", ""},
  };
  for (const Case& k : cases) {
    Container c(k.site, k.url, false);
    // The base is worked out when the window is created, so a site that is already set has no
    // effect on it yet.
    EXPECT_EQ(BstrToUtf8(c.CallForValue("GetBaseUrl").bstrVal), "") << "before the window";
    ASSERT_EQ(S_OK, c.Activate());
    EXPECT_EQ(BstrToUtf8(c.CallForValue("GetBaseUrl").bstrVal), k.base) << k.url;
  }
}

// A moniker without display name empties the base; no site or no moniker
// keeps it, and every new window derives it again.
TEST_F(ControlLifecycle, BaseUrlAcrossWindowCreations) {
  Container c(Container::Site::kUrl, "file:///page.html");
  const std::string base = BstrToUtf8(c.CallForValue("GetBaseUrl").bstrVal);
  // With an empty base, the checks that it is kept could not be told from those that it is
  // emptied.
  ASSERT_FALSE(base.empty());
  ComPtr<IOleObject> ole = c.Query<IOleObject>(IID_IOleObject);

  // Swaps the site while no window exists, so that the following activation is what consults it.
  // The lambda itself expects the original base before the swap, so the call that empties the base
  // has to be the last one.
  auto reactivate = [&](IOleClientSite* site) {
    EXPECT_EQ(S_OK, c.Deactivate());
    EXPECT_EQ(BstrToUtf8(c.CallForValue("GetBaseUrl").bstrVal), base) << "kept without a window";
    ole->SetClientSite(site);
    EXPECT_EQ(S_OK, c.Activate());
    return BstrToUtf8(c.CallForValue("GetBaseUrl").bstrVal);
  };
  ComPtr<IOleClientSite> noMoniker;
  CreateClientSite(nullptr, noMoniker.Receive());
  EXPECT_EQ(reactivate(noMoniker.Get()), base);
  EXPECT_EQ(reactivate(nullptr), base);

  auto* nameless = new CUrlMoniker(std::nullopt);
  auto* site = new CSimpleClientSite(nameless);
  nameless->Release();
  EXPECT_EQ(reactivate(site), "");
  site->Release();
}

}  // namespace
}  // namespace ctltest
