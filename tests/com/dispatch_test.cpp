/*
 * Drives CDispatchObject through IDispatch and checks name lookup, argument coercion, property
 * access, error codes and type information. The fixture fills a DispatchTable whose properties and
 * handlers work on the fixture's own fields, so a test calls through the interface and then
 * inspects those fields. Calls normally go through DispatchCall, DispatchGet and DispatchPut,
 * which build the DISPPARAMS; Invoke is called directly where the parameters or the interface id
 * must be malformed. Out parameters are often preset to odd values, so that a result which was not
 * written shows up.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/com/dispatch.h"
#include "platform/com/typelib.h"

namespace {

// A dispatch object shaped like a control's interface: member properties
// with change notifications, methods with and without arguments, and
// handlers that fail.
class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DispatchTable t;
    // The table keeps the addresses of color and mode, and several handlers capture this, so the
    // object must not be used after the fixture is gone.
    t.MemberProperty("colorBG", 1, VT_I4, &color, [this] { ++notified; })
        .MemberProperty("isCompareViewMode", 5, VT_BOOL, &mode, [this] { ++notified; })
        .Method("GetVersion", 6, VT_BSTR, {}, [](const DispArgs&, CVariant& r) { r = CVariant::String("Ver 1.0"); })
        .Method("LoadFile", 7, VT_EMPTY, {VT_BSTR}, [this](const DispArgs& a, CVariant&) { loaded = a.String(0); })
        .Method("Sub", 8, VT_I4, {VT_I4, VT_I4},
                [](const DispArgs& a, CVariant& r) { r = CVariant::Long(a.Long(0) - a.Long(1)); }, {"a", "b"})
        .Method("Fail", 9, VT_EMPTY, {}, [](const DispArgs&, CVariant&) { throw std::runtime_error("disk on fire"); })
        .Method("Refuse", 10, VT_EMPTY, {},
                [](const DispArgs&, CVariant&) { throw CDispatchException(E_ACCESSDENIED, "not now"); })
        .Method("Half", 11, VT_R4, {VT_R4},
                [](const DispArgs& a, CVariant& r) { r = CVariant::Double(a.Float(0) / 2); })
        .Method("AboutBox", DISPID_ABOUTBOX, VT_EMPTY, {}, [this](const DispArgs&, CVariant&) { ++about; });
    // Attach takes over the reference the new object starts with, so no extra Release is needed.
    disp = ComPtr<IDispatch>::Attach(new CDispatchObject(std::move(t)));
  }

  // Takes the arguments in declared order, the way a caller would write them; their reversal into
  // rgvarg happens below this helper. The three trailing pointers are optional and null by
  // default, which also covers calls whose caller wants no result or error details.
  HRESULT Call(DISPID id, std::vector<CVariant> args, VARIANT* result = nullptr, EXCEPINFO* ei = nullptr,
               UINT* argErr = nullptr) {
    return DispatchCall(disp.Get(), id, DISPATCH_METHOD, args, result, ei, argErr);
  }

  LONG color = 0x640000, mode = 0;
  int notified = 0, about = 0;
  std::string loaded;
  // Declared last so that it is destroyed first, while the fields its table points to still exist.
  ComPtr<IDispatch> disp;
};

TEST_F(DispatchFixture, GetIDsOfNamesIgnoresCase) {
  // The names are held in mutable strings because LPOLESTR is not a pointer to const. "colorB"
  // checks that a mere prefix of a member's name does not match.
  struct {
    std::u16string name;
    HRESULT hr;
    DISPID id;
  } cases[] = {{u"colorBG", S_OK, 1},
               {u"COLORBG", S_OK, 1},
               {u"iscompareviewmode", S_OK, 5},
               {u"aboutbox", S_OK, DISPID_ABOUTBOX},
               {u"colorB", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
               {u"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}};
  for (auto& c : cases) {
    LPOLESTR names[] = {c.name.data()};
    // Preset to a value that is no member's id, so the failing cases prove that DISPID_UNKNOWN is
    // really written.
    DISPID id = 1234;
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), c.hr);
    EXPECT_EQ(id, c.id);
  }
  // Parameter names map to their positions; an unknown one is reported.
  std::u16string m = u"sub", b = u"B", z = u"zz";
  LPOLESTR names[] = {m.data(), b.data(), z.data()};
  DISPID ids[3];
  // One unknown name fails the whole call, yet the names that were found still get their ids:
  // "sub" gives 8, and "B" gives 1, its position in {"a", "b"}.
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 8);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
  // The interface id parameter is reserved and must be IID_NULL, even though the names themselves
  // would be accepted.
  EXPECT_EQ(disp->GetIDsOfNames(IID_IDispatch, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchFixture, MethodsTakeArgumentsInDeclaredOrderCoerced) {
  CVariant r;
  ASSERT_EQ(Call(8, {CVariant::Long(10), CVariant::Long(3)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 7);  // 10 - 3: rgvarg's reverse order was undone
  // Text and float are both coerced to VT_I4 before the handler runs. The half rounds to the even
  // neighbour, so 2.5 becomes 2 and the result is 10 - 2 = 8; rounding up would give 7.
  ASSERT_EQ(Call(8, {CVariant::String("10"), CVariant::Float(2.5f)}, &r), S_OK);
  EXPECT_EQ(r.lVal, 8);  // "10" - round(2.5)
  ASSERT_EQ(Call(11, {CVariant::Long(5)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_R4);  // the handler's double is delivered as the declared float
  // 5 / 2 = 2.5 is exact in binary, so the floats can be compared for equality.
  EXPECT_EQ(r.fltVal, 2.5f);

  ASSERT_EQ(Call(6, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(BstrToUtf8(r.bstrVal), "Ver 1.0");
  EXPECT_EQ(Call(6, {}), S_OK) << "no result slot: the result is dropped";

  // String arguments reach the handler as UTF-8; other types as their text.
  ASSERT_EQ(Call(7, {CVariant::String("http://h/Gr\xC3\xBC\xC3\x9F"
                                      "e.wav")}),
            S_OK);
  // The literal is split after \x9F because a hex escape swallows all hex digits that follow, and
  // the e of "e.wav" is one.
  EXPECT_EQ(loaded,
            "http://h/Gr\xC3\xBC\xC3\x9F"
            "e.wav");
  ASSERT_EQ(Call(7, {CVariant::Long(12)}), S_OK);
  EXPECT_EQ(loaded, "12");
  ASSERT_EQ(Call(DISPID_ABOUTBOX, {}), S_OK);
  EXPECT_EQ(about, 1);
}

TEST_F(DispatchFixture, PropertyGetAndPut) {
  CVariant r;
  ASSERT_EQ(DispatchGet(disp.Get(), 1, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 0x640000);
  // The text "255" is converted to the property's VT_I4 before it is stored, and the notification
  // runs once after the put.
  ASSERT_EQ(DispatchPut(disp.Get(), 1, CVariant::String("255")), S_OK);
  EXPECT_EQ(color, 255);
  EXPECT_EQ(notified, 1);

  // A boolean property stores 1 for any true value and reads back as a boolean.
  ASSERT_EQ(DispatchPut(disp.Get(), 5, CVariant::Long(2)), S_OK);
  EXPECT_EQ(mode, 1);
  ASSERT_EQ(DispatchGet(disp.Get(), 5, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BOOL);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);
  mode = 2;  // a value loaded without coercion still reads as true
  ASSERT_EQ(DispatchGet(disp.Get(), 5, &r), S_OK);
  EXPECT_EQ(r.boolVal, VARIANT_TRUE);

  EXPECT_EQ(DispatchPut(disp.Get(), 1, CVariant::String("blue")), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(color, 255) << "a failed put changes nothing";
  // One notification came from the put to colorBG and one from the put to isCompareViewMode; the
  // rejected "blue" adds none.
  EXPECT_EQ(notified, 2);

  // A put needs its value as the named DISPID_PROPERTYPUT argument.
  CVariant v = CVariant::Long(1);
  // One argument and no named ones: the value is there, but nothing marks it as the value to be
  // put.
  DISPPARAMS unnamed{&v, nullptr, 1, 0};
  EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
  // The same single argument is one too many for reading a plain property, which takes none.
  EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &unnamed, &r, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
}

TEST_F(DispatchFixture, CallErrors) {
  UINT argErr = 99;
  // Each row breaks one rule: an unknown id, too few or too many arguments, or a flag that does
  // not fit the kind of member. The kind is checked as well as the id, so an existing id used the
  // wrong way is reported as not found.
  struct {
    DISPID id;
    WORD flags;
    std::vector<CVariant> args;
    HRESULT hr;
  } cases[] = {
      {99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND},
      {8, DISPATCH_METHOD, {CVariant::Long(1)}, DISP_E_BADPARAMCOUNT},
      {8, DISPATCH_METHOD, {CVariant::Long(1), CVariant::Long(2), CVariant::Long(3)}, DISP_E_BADPARAMCOUNT},
      {6, DISPATCH_METHOD, {CVariant::Long(1)}, DISP_E_BADPARAMCOUNT},
      {6, DISPATCH_PROPERTYPUT, {CVariant::Long(1)}, DISP_E_MEMBERNOTFOUND},  // a method is not a property
      {6, DISPATCH_PROPERTYGET, {}, DISP_E_MEMBERNOTFOUND},
      {1, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND},  // a property is not a method
  };
  for (auto& c : cases) {
    CVariant r;
    EXPECT_EQ(DispatchCall(disp.Get(), c.id, c.flags, c.args, &r, nullptr, &argErr), c.hr) << c.id;
  }

  // A mismatching argument is reported with its index in rgvarg (reverse order).
  argErr = 99;
  // "x" is the first of two declared arguments, so it sits at index 2 - 1 - 0 = 1 in rgvarg.
  EXPECT_EQ(Call(8, {CVariant::String("x"), CVariant::Long(1)}, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 1u);
  // "1e99" is a valid number that does not fit VT_I4, hence an overflow rather than a type
  // mismatch. It is the last declared argument and so has index 0.
  EXPECT_EQ(Call(8, {CVariant::Long(1), CVariant::String("1e99")}, nullptr, nullptr, &argErr), DISP_E_OVERFLOW);
  EXPECT_EQ(argErr, 0u);

  EXPECT_EQ(disp->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  // Claims two arguments but has no array. The count alone would suit "Sub", so the null pointer
  // has to be noticed before it is read.
  DISPPARAMS bogus{nullptr, nullptr, 2, 0};
  EXPECT_EQ(disp->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &bogus, nullptr, nullptr, nullptr), E_INVALIDARG);
  // These parameters are valid for GetVersion, which leaves the interface id as the one reason to
  // fail.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(disp->Invoke(6, IID_IDispatch, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchFixture, HandlerExceptionsBecomeDispatchExceptions) {
  EXCEPINFO ei{};
  EXPECT_EQ(Call(9, {}, nullptr, &ei), DISP_E_EXCEPTION);
  EXPECT_EQ(BstrToUtf8(ei.bstrDescription), "disk on fire");
  // A std::runtime_error carries no HRESULT, so the general E_FAIL stands in; a
  // CDispatchException, tested below, passes on its own code.
  EXPECT_EQ(ei.scode, E_FAIL);
  EXPECT_EQ(BstrToUtf8(ei.bstrSource), "com_tests");
  // The strings in a filled EXCEPINFO belong to the caller, who has to free them.
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);

  // A fresh structure, because ei still holds pointers to the strings just freed.
  EXCEPINFO ei2{};
  EXPECT_EQ(Call(10, {}, nullptr, &ei2), DISP_E_EXCEPTION);
  EXPECT_EQ(ei2.scode, E_ACCESSDENIED);
  EXPECT_EQ(BstrToUtf8(ei2.bstrDescription), "not now");
  SysFreeString(ei2.bstrDescription);
  SysFreeString(ei2.bstrSource);

  EXPECT_EQ(Call(9, {}), DISP_E_EXCEPTION) << "without EXCEPINFO as well";
}

TEST(Dispatch, TypeInfoIsServedWhenGiven) {
  ComPtr<IDispatch> bare = ComPtr<IDispatch>::Attach(new CDispatchObject());
  UINT n = 9;
  ASSERT_EQ(bare->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 0u);
  // A non-null start value shows that the out pointer is cleared when the call fails.
  ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(bare->GetTypeInfo(0, 0, &ti), DISP_E_BADINDEX);
  EXPECT_EQ(ti, nullptr);

  TypeLibDesc d;
  d.name = "L";
  d.types.push_back(TypeInfoDesc{TKIND_DISPATCH, "_DThing", GUID_NULL, "doc", 0, {}, GUID_NULL, GUID_NULL});
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(CreateTypeLib(d, lib.Receive()), S_OK);
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(lib->GetTypeInfo(0, info.Receive()), S_OK);
  // The third constructor argument is the type information to serve. With it the count becomes 1
  // and index 0 is valid, whereas the bare object above reports 0 and rejects the same index.
  ComPtr<IDispatch> typed = ComPtr<IDispatch>::Attach(new CDispatchObject({}, IID_NULL, info.Get()));
  ASSERT_EQ(typed->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
  ComPtr<ITypeInfo> got;
  ASSERT_EQ(typed->GetTypeInfo(0, 0, got.Receive()), S_OK);
  EXPECT_EQ(got->Describe().name, "_DThing");
}

}  // namespace
