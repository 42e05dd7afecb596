/*
 * Tests how an event source delivers events to the sinks connected to it. The fixture obtains the
 * connection point the way a client does, through QueryInterface and FindConnectionPoint, while
 * the tests fire events directly on the source's member. The sinks append a line to a shared log,
 * so comparing the log checks both which sinks were called and in what order. Some sinks also
 * change the connections from inside an event, which checks that a firing copes with a changing
 * list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/com/connpt.h"

namespace {

constexpr IID DIID_Events = {0x5E5E0001, 0x1111, 0x2222, {1, 1, 2, 2, 3, 3, 4, 4}};

// An event source: a connection point container with one event interface.
class CSource final : public CUnknownObject, public IConnectionPointContainer {
 public:
  CSource() : point(this, DIID_Events) {}
  KELPIX_DELEGATE_IUNKNOWN
  HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  // Follows the COM rules for output pointers: cleared before anything can fail, and counted for
  // the caller on success. The point is a member, so it must not be used beyond the life of the
  // source.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!IsEqualIID(riid, DIID_Events)) return CONNECT_E_NOCONNECTION;
    point.AddRef();
    *pp = &point;
    return S_OK;
  }
  CConnectionPoint point;

 protected:
  IUnknown* GetInterface(REFIID riid) override {
    return IsEqualIID(riid, IID_IConnectionPointContainer) ? static_cast<IConnectionPointContainer*>(this) : nullptr;
  }
};

// A sink that logs "<name>:<dispid>:<args as text>" and may run an action.
ComPtr<IDispatch> MakeSink(const std::string& name, std::vector<std::string>* log, std::function<void()> onEvent = {}) {
  DispatchTable t;
  for (DISPID id : {1, 2}) {
    // The lambda copies the name, the action and the pointer to the log, so the log itself must
    // outlive the sink.
    t.Method("Ev" + std::to_string(id), id, VT_EMPTY, {}, [=](const DispArgs&, CVariant&) {
      log->push_back(name + ":" + std::to_string(id));
      if (onEvent) onEvent();
    });
  }
  // Also logs the type number of the argument, to show that it arrives as VT_R4, which is 4, and
  // not converted.
  t.Method("Result", 3, VT_EMPTY, {VT_R4}, [=](const DispArgs& a, CVariant&) {
    log->push_back(name + ":3:" + std::to_string(a[0].vt) + ":" + a.String(0));
  });
  return ComPtr<IDispatch>::Attach(new CDispatchObject(std::move(t), DIID_Events));
}

class ConnectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    source = ComPtr<CSource>::Attach(new CSource());
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(source->QueryInterface(IID_IConnectionPointContainer, cpc.ReceiveVoid()), S_OK);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID_Events, cp.Receive()), S_OK);
  }
  // Returns the cookie that Unadvise needs. Zero is never a valid one, so it can stand for no
  // connection.
  DWORD Advise(const ComPtr<IDispatch>& sink) {
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink.Get(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    return cookie;
  }
  ComPtr<CSource> source;
  ComPtr<IConnectionPoint> cp;
  std::vector<std::string> log;
};

TEST_F(ConnectionFixture, TwoSinksInAdviseOrderThenUnadvise) {
  // The sink is a temporary, so from here on only the connection point's reference keeps it alive.
  DWORD a = Advise(MakeSink("A", &log));
  DWORD b = Advise(MakeSink("B", &log));
  EXPECT_NE(a, b);
  source->point.FireEvent(1);
  // Logged as "3:4:-1": event 3, type 4, value -1.
  source->point.FireEvent(3, {CVariant::Float(-1.0f)});
  EXPECT_EQ(log, (std::vector<std::string>{"A:1", "B:1", "A:3:4:-1", "B:3:4:-1"}));

  log.clear();
  ASSERT_EQ(cp->Unadvise(a), S_OK);
  // A cookie is good for one Unadvise only.
  EXPECT_EQ(cp->Unadvise(a), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp->Unadvise(0), CONNECT_E_NOCONNECTION);
  source->point.FireEvent(2);
  EXPECT_EQ(log, (std::vector<std::string>{"B:2"}));
  EXPECT_EQ(source->point.SinkCount(), 1u);

  IID iid;
  ASSERT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, DIID_Events));
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(cp->GetConnectionPointContainer(back.Receive()), S_OK);
  ComPtr<IConnectionPoint> none;
  EXPECT_EQ(back->FindConnectionPoint(IID_IDispatch, none.Receive()), CONNECT_E_NOCONNECTION);
  (void)b;
}

TEST_F(ConnectionFixture, UnadviseDuringFiringIsSafe) {
  // Captured by reference, because the cookies are known only after the sinks that use them have
  // been made.
  DWORD self = 0, next = 0;
  // The first sink unadvises itself and the sink after it while the event
  // is being delivered; the unadvised sinks are released at once.
  self = Advise(MakeSink("A", &log, [&] {
    EXPECT_EQ(cp->Unadvise(self), S_OK);
    EXPECT_EQ(cp->Unadvise(next), S_OK);
  }));
  next = Advise(MakeSink("B", &log));
  Advise(MakeSink("C", &log, [&] { Advise(MakeSink("D", &log)); }));  // advised meanwhile: next time
  source->point.FireEvent(1);
  // B was connected when the firing began but is skipped once A has removed it. D, added by C, is
  // not called yet.
  EXPECT_EQ(log, (std::vector<std::string>{"A:1", "C:1"}));
  log.clear();
  source->point.FireEvent(2);
  // C connects one more D here, which again has to wait for the next firing.
  EXPECT_EQ(log, (std::vector<std::string>{"C:2", "D:2"}));
}

TEST_F(ConnectionFixture, AdviseRefusesUnsuitableSinks) {
  // Offers nothing but IUnknown, so the connection point finds no interface on it through which to
  // deliver events.
  struct CPlain final : CUnknownObject, IUnknown {
    HRESULT QueryInterface(REFIID r, void** p) override { return ExternalQueryInterface(r, p); }
    ULONG AddRef() override { return ExternalAddRef(); }
    ULONG Release() override { return ExternalRelease(); }
    IUnknown* GetInterface(REFIID) override { return nullptr; }
  };
  auto plain = ComPtr<IUnknown>::Attach((new CPlain())->GetInnerUnknown());
  // Non-zero at first, to show that a refused Advise clears it.
  DWORD cookie = 5;
  EXPECT_EQ(cp->Advise(plain.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(cp->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(cp->Advise(MakeSink("A", &log).Get(), nullptr), E_POINTER);
}

}  // namespace
