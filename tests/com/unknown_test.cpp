#include <gtest/gtest.h>

#include "platform/com/module.h"
#include "platform/com/objsafe.h"
#include "platform/com/unknown.h"

namespace {

constexpr IID IID_IFoo = {0x1F00F00D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

struct IFoo : IUnknown {
  virtual int Foo() = 0;
};

// An object implementing IFoo itself and IObjectSafety through a nested
// object; it records its destruction.
class CFooObject final : public CUnknownObject, public IFoo {
 public:
  CFooObject(bool* destroyed, CModuleCounters* counters = nullptr)
      : CUnknownObject(counters), safety_(this), destroyed_(destroyed) {}
  KELPIX_DELEGATE_IUNKNOWN
  int Foo() override { return 42; }
  IObjectSafety* Safety() { return &safety_; }

 protected:
  ~CFooObject() override { *destroyed_ = true; }
  IUnknown* GetInterface(REFIID riid) override {
    if (IsEqualIID(riid, IID_IFoo)) return static_cast<IFoo*>(this);
    if (IsEqualIID(riid, IID_IObjectSafety)) return &safety_;
    return nullptr;
  }

 private:
  struct Safety final : CNestedInterface<IObjectSafety> {
    using CNestedInterface::CNestedInterface;
    HRESULT GetInterfaceSafetyOptions(REFIID, DWORD* s, DWORD* e) override {
      *s = *e = 3;
      return S_OK;
    }
    HRESULT SetInterfaceSafetyOptions(REFIID, DWORD, DWORD) override { return S_OK; }
  } safety_;
  bool* destroyed_;
};

// An outer object that aggregates a CFooObject and exposes only its
// IObjectSafety, obtained from the inner object's non-delegating unknown.
class COuter final : public CUnknownObject {
 public:
  COuter(bool* outerDestroyed, bool* innerDestroyed) : destroyed_(outerDestroyed) {
    auto* inner = new CFooObject(innerDestroyed);
    inner->SetOuterUnknown(GetControllingUnknown());
    inner_ = inner->GetInnerUnknown();  // owns the creation reference
  }
  IUnknown* Unknown() { return GetControllingUnknown(); }
  IUnknown* Inner() { return inner_; }

 protected:
  ~COuter() override {
    inner_->Release();
    *destroyed_ = true;
  }
  IUnknown* GetInterface(REFIID riid) override {
    if (!IsEqualIID(riid, IID_IObjectSafety)) return nullptr;
    void* p = nullptr;
    if (FAILED(inner_->QueryInterface(riid, &p))) return nullptr;
    // The inner object's interface added a reference to us; GetInterface
    // returns a borrowed pointer, the caller adds its own.
    static_cast<IUnknown*>(p)->Release();
    return static_cast<IUnknown*>(p);
  }

 private:
  IUnknown* inner_ = nullptr;
  bool* destroyed_;
};

template <class T>
T* Query(IUnknown* from, REFIID iid) {
  void* p = nullptr;
  return SUCCEEDED(from->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

TEST(Unknown, QueryInterfaceRulesAndLifetime) {
  bool destroyed = false;
  CModuleCounters counters;
  auto* obj = new CFooObject(&destroyed, &counters);
  auto foo = ComPtr<IFoo>::Attach(obj);
  EXPECT_EQ(counters.Objects(), 1);
  EXPECT_EQ(counters.CanUnloadNow(), S_FALSE);

  // Identity: IUnknown from any interface is the same pointer.
  auto unkFromFoo = ComPtr<IUnknown>::Attach(Query<IUnknown>(foo.Get(), IID_IUnknown));
  auto safety = ComPtr<IObjectSafety>::Attach(Query<IObjectSafety>(foo.Get(), IID_IObjectSafety));
  ASSERT_TRUE(safety);
  auto unkFromSafety = ComPtr<IUnknown>::Attach(Query<IUnknown>(safety.Get(), IID_IUnknown));
  EXPECT_EQ(unkFromFoo.Get(), unkFromSafety.Get());
  // Symmetric and transitive: the nested object reaches its owner's interfaces.
  auto fooAgain = ComPtr<IFoo>::Attach(Query<IFoo>(safety.Get(), IID_IFoo));
  EXPECT_EQ(fooAgain.Get(), foo.Get());

  // Failure: E_NOINTERFACE with a null result; a null out pointer is refused.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(foo->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(foo->QueryInterface(IID_IFoo, nullptr), E_POINTER);

  // The nested object shares the owner's count.
  ULONG viaNested = safety->AddRef();
  EXPECT_EQ(obj->InternalAddRef(), viaNested + 1);
  safety->Release();
  obj->InternalRelease();

  foo.Reset();
  unkFromFoo.Reset();
  unkFromSafety.Reset();
  fooAgain.Reset();
  EXPECT_FALSE(destroyed);
  safety.Reset();  // the last reference, held through the nested object
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(counters.CanUnloadNow(), S_OK);
}

TEST(Unknown, AggregatedObjectDelegatesToControllingUnknown) {
  bool outerGone = false, innerGone = false;
  auto* outer = new COuter(&outerGone, &innerGone);
  IUnknown* outerUnk = outer->Unknown();

  // Interfaces of the inner object are reached through the outer one...
  auto safety = ComPtr<IObjectSafety>::Attach(Query<IObjectSafety>(outerUnk, IID_IObjectSafety));
  ASSERT_TRUE(safety);
  // ...and answer IUnknown with the outer identity, including from the
  // nested object.
  auto id = ComPtr<IUnknown>::Attach(Query<IUnknown>(safety.Get(), IID_IUnknown));
  EXPECT_EQ(id.Get(), outerUnk);
  // An interface the inner object has but the outer one does not expose
  // is not reachable through the nested object.
  void* p = nullptr;
  EXPECT_EQ(safety->QueryInterface(IID_IFoo, &p), E_NOINTERFACE);
  EXPECT_EQ(outerUnk->QueryInterface(IID_IFoo, &p), E_NOINTERFACE);

  // The inner non-delegating unknown keeps its own identity, and its
  // interfaces count references on the outer object.
  auto innerId = ComPtr<IUnknown>::Attach(Query<IUnknown>(outer->Inner(), IID_IUnknown));
  EXPECT_EQ(innerId.Get(), outer->Inner());
  innerId.Reset();
  auto viaFoo = ComPtr<IFoo>::Attach(Query<IFoo>(outer->Inner(), IID_IFoo));
  ASSERT_TRUE(viaFoo);
  EXPECT_EQ(viaFoo->Foo(), 42);

  // References taken through the inner object's interfaces keep the outer
  // object alive: the controlling unknown counts them.
  outerUnk->Release();  // the creation reference
  EXPECT_FALSE(outerGone);
  id.Reset();
  viaFoo.Reset();
  EXPECT_FALSE(outerGone);
  safety.Reset();
  EXPECT_TRUE(outerGone);
  EXPECT_TRUE(innerGone);
}

TEST(ModuleState, GuardMakesStateCurrentAndRestores) {
  AFX_MODULE_STATE* app = AfxGetModuleState();
  EXPECT_EQ(app, AfxGetAppModuleState());
  AFX_MODULE_STATE a("ModA"), b("ModB");
  a.m_stringTable[1] = "from A";
  {
    AFX_MANAGE_STATE(&a);
    EXPECT_EQ(AfxGetModuleState(), &a);
    EXPECT_EQ(AfxLoadString(1), "from A");
    {
      AFX_MANAGE_STATE(&b);
      EXPECT_EQ(AfxGetModuleState()->AppName(), "ModB");
      EXPECT_EQ(AfxLoadString(1), "");
    }
    EXPECT_EQ(AfxGetModuleState(), &a);
  }
  EXPECT_EQ(AfxGetModuleState(), app);
  // Without a name, a module is named after its file.
  EXPECT_EQ(AfxGetAppModuleState()->AppName(), "com_tests");
}

TEST(Guid, StringFormBothWays) {
  constexpr GUID g = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ(GuidToString(g), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  auto back = GuidFromString("{0123abcd-4567-89ef-fedc-ba9876543210}");
  ASSERT_TRUE(back);
  EXPECT_TRUE(IsEqualGUID(*back, g));
  for (const char* bad : {"", "0123ABCD-4567-89EF-FEDC-BA9876543210", "{0123ABCD-4567-89EF-FEDC-BA987654321}",
                          "{0123ABCD-4567-89EF-FEDCBA9876543210-}", "{0123ABCG-4567-89EF-FEDC-BA9876543210}",
                          "{0123ABCD-4567-89EF-FEDC-BA9876543210}x"})
    EXPECT_FALSE(GuidFromString(bad)) << bad;
  GUID r1, r2;
  ASSERT_EQ(CoCreateGuid(&r1), S_OK);
  ASSERT_EQ(CoCreateGuid(&r2), S_OK);
  EXPECT_FALSE(IsEqualGUID(r1, r2));
  EXPECT_EQ(r1.Data3 >> 12, 4);
}

}  // namespace
