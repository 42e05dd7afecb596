/*
 * Checks how property values move between a control's fields and a property bag. Props has one
 * Exchange method for loading, saving and resetting; the CPropExchange object passed in decides
 * the direction, so the same list of names and defaults serves all three. The tests run it against
 * in-memory bags and then look at the fields or at the bag's contents. The last test reads and
 * writes a bag directly, without an exchange.
 */
#include <gtest/gtest.h>

#include "platform/com/propbag.h"

namespace {

// Five persisted longs with their defaults, exchanged as a control does.
struct Props {
  // Four of the five defaults are not zero, so a new Props does not pass IsDefault until an
  // exchange has filled it.
  LONG colorBG = 0, colorFG = 0, recTime = 0, colorFG2 = 0, mode = 0;
  BOOL versionOk = FALSE;
  // The version is exchanged before the values. Its result is only recorded, so the values are
  // exchanged even when the version is refused.
  void Exchange(CPropExchange* px, BOOL convert = TRUE) {
    versionOk = ExchangeVersion(px, 0x10000, convert);
    PX_Long(px, "ColorBG", colorBG, 0x640000);
    PX_Long(px, "ColorFG", colorFG, 0xFF);
    PX_Long(px, "RecTime", recTime, 10);
    PX_Long(px, "ColorFG2", colorFG2, 0xFF00);
    PX_Long(px, "IsCompareViewMode", mode, 0);
  }
  bool IsDefault() const {
    return colorBG == 0x640000 && colorFG == 0xFF && recTime == 10 && colorFG2 == 0xFF00 && mode == 0;
  }
};

ComPtr<CMemoryPropertyBag> Bag(const std::vector<std::pair<std::string, std::string>>& kv = {}) {
  return ComPtr<CMemoryPropertyBag>::Attach(new CMemoryPropertyBag(kv));
}

TEST(PropExchange, LoadTakesPresentKeysAndDefaultsTheRest) {
  Props p;
  auto empty = Bag();
  CPropBagExchange load(empty.Get(), CPropExchange::Mode::Load);
  p.Exchange(&load);
  EXPECT_TRUE(p.IsDefault());
  EXPECT_TRUE(p.versionOk);
  // The bag holds no _Version, so the version given to ExchangeVersion is taken.
  EXPECT_EQ(load.GetVersion(), 0x10000u);

  // Text values as a page gives them; names ignore case; a value that is
  // not a number falls back to the default; 2 is kept as loaded.
  Props q;
  auto bag = Bag({{"colorbg", "255"}, {"RECTIME", " 3 "}, {"ColorFG", "red"}, {"IsCompareViewMode", "2"}});
  CPropBagExchange load2(bag.Get(), CPropExchange::Mode::Load);
  q.Exchange(&load2);
  EXPECT_EQ(q.colorBG, 255);
  EXPECT_EQ(q.recTime, 3);
  EXPECT_EQ(q.colorFG, 0xFF);
  EXPECT_EQ(q.colorFG2, 0xFF00);
  EXPECT_EQ(q.mode, 2);
}

TEST(PropExchange, SaveThenLoadRoundTrips) {
  Props p;
  CResetPropExchange reset;
  // Starts from the defaults, so that colorBG and mode, changed next, are the only values that
  // differ from them. The sparse save further down depends on this.
  p.Exchange(&reset);
  p.colorBG = 0x123456;
  p.mode = -1;
  auto bag = Bag();
  CPropBagExchange save(bag.Get(), CPropExchange::Mode::Save);
  p.Exchange(&save);
  // Names come back sorted, not in the order of the exchange: RecTime is written before ColorFG2
  // but is listed last.
  EXPECT_EQ(bag->Names(),
            (std::vector<std::string>{"_Version", "ColorBG", "ColorFG", "ColorFG2", "IsCompareViewMode", "RecTime"}));
  auto v = bag->Get("ColorBG");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->vt, VT_I4);
  EXPECT_EQ(v->lVal, 0x123456);
  // 0x10000 is 65536 in decimal.
  EXPECT_EQ(bag->GetString("_Version"), "65536");

  Props back;
  CPropBagExchange load(bag.Get(), CPropExchange::Mode::Load);
  back.Exchange(&load);
  EXPECT_EQ(back.colorBG, 0x123456);
  EXPECT_EQ(back.mode, -1);
  EXPECT_EQ(back.recTime, 10);

  // Saving only what differs from the defaults.
  auto sparse = Bag();
  // The final false leaves out values equal to their defaults; _Version is still written.
  CPropBagExchange saveSome(sparse.Get(), CPropExchange::Mode::Save, nullptr, false);
  p.Exchange(&saveSome);
  EXPECT_EQ(sparse->Names(), (std::vector<std::string>{"_Version", "ColorBG", "IsCompareViewMode"}));
}

TEST(PropExchange, ResetRestoresDefaults) {
  Props p{1, 2, 3, 4, 5};
  CResetPropExchange reset;
  p.Exchange(&reset);
  EXPECT_TRUE(p.IsDefault());
  EXPECT_EQ(reset.GetVersion(), 0x10000u);
  // A reset through a bag exchange ignores the bag.
  Props q{1, 2, 3, 4, 5};
  // The null bag is allowed here because a reset takes its values from the defaults.
  CPropBagExchange viaBag(nullptr, CPropExchange::Mode::Reset);
  q.Exchange(&viaBag);
  EXPECT_TRUE(q.IsDefault());
}

TEST(PropExchange, OlderVersionLoadsOnlyWithConversion) {
  // 131072 is 0x20000, which differs from the 0x10000 that Props::Exchange asks for.
  auto bag = Bag({{"_Version", "131072"}, {"RecTime", "4"}});
  for (BOOL convert : {TRUE, FALSE}) {
    Props p;
    CPropBagExchange load(bag.Get(), CPropExchange::Mode::Load);
    p.Exchange(&load, convert);
    // The convert flag alone decides whether the differing version is accepted; in both cases the
    // stored version is kept and RecTime is loaded.
    EXPECT_EQ(p.versionOk, convert);
    EXPECT_EQ(load.GetVersion(), 0x20000u);
    EXPECT_EQ(p.recTime, 4);
  }
}

TEST(PropertyBag, ReadCoercesToTheRequestedType) {
  auto bag = Bag({{"n", "42"}});
  CVariant v;
  // The incoming vt names the wanted type. Left empty, as for any below, it accepts the value in
  // its stored type, here text.
  v.vt = VT_I4;
  ASSERT_EQ(bag->Read(u"N", &v, nullptr), S_OK);
  EXPECT_EQ(v.lVal, 42);
  CVariant any;
  ASSERT_EQ(bag->Read(u"n", &any, nullptr), S_OK);
  EXPECT_EQ(any.vt, VT_BSTR);
  CVariant missing;
  EXPECT_EQ(bag->Read(u"absent", &missing, nullptr), E_INVALIDARG);
  CVariant b;
  b.vt = VT_BOOL;
  auto text = Bag({{"flag", "maybe"}});
  EXPECT_EQ(text->Read(u"flag", &b, nullptr), DISP_E_TYPEMISMATCH);
  CVariant f = CVariant::Float(1.5f);
  ASSERT_EQ(bag->Write(u"f", &f), S_OK);
  EXPECT_EQ(bag->GetString("F"), "1.5");
}

}  // namespace
