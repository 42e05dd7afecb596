/*
 * Implements late-bound calls on top of a table of named methods and properties. A component fills
 * a DispatchTable and hands it to CDispatchObject, which forwards GetIDsOfNames and Invoke to it.
 * Invoke checks the shape of the call, coerces the arguments to the declared types, runs the
 * handler under RunHandler and passes its value through DeliverResult. DispatchCall is the calling
 * side: it builds the reversed argument array that Invoke puts back in order. The table takes no
 * lock, so it should be filled before calls arrive.
 */
#include "platform/com/dispatch.h"

#include <new>

#include "platform/base/appname.h"
#include "platform/com/strutil.h"
#include "platform/com/typelib.h"

using kelpix::com::EqualsIgnoreCase;

namespace {

// Runs a handler; an exception becomes DISP_E_EXCEPTION with its text.
template <class F>
HRESULT RunHandler(F&& f, EXCEPINFO* excep) {
  try {
    f();
    return S_OK;
  } catch (const CDispatchException& e) {
    // The handler's own code and text travel in the EXCEPINFO, while the call itself returns
    // DISP_E_EXCEPTION for every kind of exception.
    FillExcepInfo(excep, e.scode(), e.what());
  } catch (const std::bad_alloc&) {
    // This clause must stay ahead of std::exception, its base class, or running out of memory
    // would be reported as E_FAIL.
    FillExcepInfo(excep, E_OUTOFMEMORY, "Out of memory");
  } catch (const std::exception& e) {
    FillExcepInfo(excep, E_FAIL, e.what());
  } catch (...) {
    FillExcepInfo(excep, E_FAIL, "Unknown exception");
  }
  return DISP_E_EXCEPTION;
}

// Coerces a handler's value to the declared type and hands it out.
HRESULT DeliverResult(CVariant& value, VARTYPE type, VARIANT* result) {
  // A member declared without a result drops whatever its handler set, and the caller's variant
  // stays empty as Invoke initialized it.
  if (type == VT_EMPTY || type == VT_VOID) return S_OK;
  // VT_VARIANT means that any type may be returned, so the value goes out unconverted.
  if (type != VT_VARIANT && value.vt != type) {
    if (HRESULT hr = VariantChangeType(&value, &value, 0, type); FAILED(hr)) return hr;
  }
  if (result) {
    *result = value;  // moves ownership out
    // Without this reset, the string or object now held by the caller would also be released when
    // value is destroyed.
    VariantInit(&value);
  }
  return S_OK;
}

}  // namespace

// Like the getters below, converts into a temporary and gives a zero, false or empty value when
// the conversion fails. An index past the last argument makes at() throw, which RunHandler turns
// into DISP_E_EXCEPTION during a call.
LONG DispArgs::Long(size_t i) const {
  CVariant v;
  return SUCCEEDED(VariantChangeType(&v, &values_.at(i), 0, VT_I4)) ? v.lVal : 0;
}
float DispArgs::Float(size_t i) const {
  CVariant v;
  return SUCCEEDED(VariantChangeType(&v, &values_.at(i), 0, VT_R4)) ? v.fltVal : 0.0f;
}
double DispArgs::Double(size_t i) const {
  CVariant v;
  return SUCCEEDED(VariantChangeType(&v, &values_.at(i), 0, VT_R8)) ? v.dblVal : 0.0;
}
bool DispArgs::Bool(size_t i) const {
  CVariant v;
  // Comparing with VARIANT_FALSE accepts any nonzero value as true, not just VARIANT_TRUE (-1).
  return SUCCEEDED(VariantChangeType(&v, &values_.at(i), 0, VT_BOOL)) && v.boolVal != VARIANT_FALSE;
}
std::string DispArgs::String(size_t i) const {
  CVariant v;
  return SUCCEEDED(VariantChangeType(&v, &values_.at(i), 0, VT_BSTR)) ? BstrToUtf8(v.bstrVal) : std::string();
}

// Entries are kept in the order added and the lookups return the first match, so a later entry
// with the same id or name is not reached. Adding may also move the entries, so pointers from Find
// must not be kept across it.
DispatchTable& DispatchTable::Add(DispEntry e) {
  entries_.push_back(std::move(e));
  return *this;
}

DispatchTable& DispatchTable::Method(std::string name, DISPID dispid, VARTYPE result, std::vector<VARTYPE> params,
                                     DispEntry::MethodHandler handler, std::vector<std::string> paramNames) {
  DispEntry e;
  e.name = std::move(name);
  e.dispid = dispid;
  e.kind = DispKind::Method;
  e.type = result;
  e.params = std::move(params);
  e.paramNames = std::move(paramNames);
  e.invoke = std::move(handler);
  return Add(std::move(e));
}

// An empty get or put handler makes the property write-only or read-only: Invoke answers
// DISP_E_MEMBERNOTFOUND for the missing side.
DispatchTable& DispatchTable::Property(std::string name, DISPID dispid, VARTYPE type, DispEntry::GetHandler get,
                                       DispEntry::PutHandler put) {
  DispEntry e;
  e.name = std::move(name);
  e.dispid = dispid;
  e.kind = DispKind::Property;
  e.type = type;
  e.get = std::move(get);
  e.put = std::move(put);
  return Add(std::move(e));
}

// Binds a property straight to a LONG. The handlers keep the raw pointer, so the member must
// outlive the table and its copies. Any type other than VT_BOOL is declared as VT_I4.
DispatchTable& DispatchTable::MemberProperty(std::string name, DISPID dispid, VARTYPE type, LONG* member,
                                             std::function<void()> notify) {
  if (type == VT_BOOL) {
    // The member holds 0 or 1 rather than the automation values, so a put of VARIANT_TRUE (-1)
    // stores 1.
    return Property(
        std::move(name), dispid, VT_BOOL, [member](CVariant& v) { v = CVariant::Bool(*member != 0); },
        [member, notify](const VARIANT& v) {
          *member = v.boolVal != VARIANT_FALSE ? 1 : 0;
          // Runs after the store, so the callback already sees the new value.
          if (notify) notify();
        });
  }
  return Property(
      std::move(name), dispid, VT_I4, [member](CVariant& v) { v = CVariant::Long(*member); },
      [member, notify](const VARIANT& v) {
        *member = v.lVal;
        if (notify) notify();
      });
}

// The string form of the same binding: the member holds UTF-8, and a null BSTR is stored as an
// empty string.
DispatchTable& DispatchTable::MemberProperty(std::string name, DISPID dispid, std::string* member,
                                             std::function<void()> notify) {
  return Property(
      std::move(name), dispid, VT_BSTR, [member](CVariant& v) { v = CVariant::String(*member); },
      [member, notify](const VARIANT& v) {
        *member = BstrToUtf8(v.bstrVal);
        if (notify) notify();
      });
}

const DispEntry* DispatchTable::Find(DISPID dispid) const {
  for (const auto& e : entries_)
    if (e.dispid == dispid) return &e;
  return nullptr;
}

const DispEntry* DispatchTable::FindName(std::string_view name) const {
  for (const auto& e : entries_)
    if (EqualsIgnoreCase(e.name, name)) return &e;
  return nullptr;
}

HRESULT DispatchTable::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids || count == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  // The first name is the member and the rest are its parameters, whose ids are their positions.
  // With parameters "x" and "y", asking for the member and "Y" returns its dispid and 1.
  const DispEntry* e = names[0] ? FindName(OleStrToUtf8(names[0])) : nullptr;
  ids[0] = e ? e->dispid : DISPID_UNKNOWN;
  if (!e) hr = DISP_E_UNKNOWNNAME;
  for (UINT i = 1; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    if (e && names[i]) {
      std::string n = OleStrToUtf8(names[i]);
      for (size_t k = 0; k < e->paramNames.size(); ++k)
        if (EqualsIgnoreCase(e->paramNames[k], n)) ids[i] = static_cast<DISPID>(k);
    }
    // An unknown name does not stop the loop, so the caller gets the ids that were found along
    // with the error. When the member itself is unknown, its parameter names cannot be resolved
    // either.
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT DispatchTable::Invoke(DISPID dispid, REFIID riid, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* excep,
                              UINT* argErr) const {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  // Checks the counts against their arrays first, because the code below indexes both without
  // looking again.
  if (!dp || (dp->cArgs && !dp->rgvarg) || dp->cNamedArgs > dp->cArgs || (dp->cNamedArgs && !dp->rgdispidNamedArgs))
    return E_INVALIDARG;
  const DispEntry* e = Find(dispid);
  if (!e) return DISP_E_MEMBERNOTFOUND;
  // Initializes without clearing, so the caller must not pass a variant that still owns a string
  // or object. Errors returned above leave it untouched.
  if (result) VariantInit(result);

  // Coerces rgvarg[index] to `type` into `out`.
  auto coerce = [&](UINT index, VARTYPE type, CVariant* out) -> HRESULT {
    HRESULT hr = type == VT_VARIANT ? VariantCopyInd(out, &dp->rgvarg[index])
                                    : VariantChangeType(out, &dp->rgvarg[index], 0, type);
    // The position reported is the one in rgvarg, which counts from the last declared argument.
    if (FAILED(hr) && argErr) *argErr = index;
    return hr;
  };

  // Tested before the get and method paths, so a put flag wins when several are combined. Put and
  // put-by-reference share one handler.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    if (e->kind != DispKind::Property || !e->put) return DISP_E_MEMBERNOTFOUND;
    if (dp->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    // The new value must be marked with the special id DISPID_PROPERTYPUT, as DispatchCall does.
    if (dp->cNamedArgs != 1 || dp->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) return DISP_E_PARAMNOTFOUND;
    CVariant value;
    // Coercion comes before the handler, which is why the put handlers of MemberProperty can read
    // lVal, boolVal or bstrVal without checking the type.
    if (HRESULT hr = coerce(0, e->type, &value); FAILED(hr)) return hr;
    return RunHandler([&] { e->put(value); }, excep);
  }

  if (dp->cNamedArgs) return DISP_E_NONAMEDARGS;
  CVariant value;
  if (e->kind == DispKind::Property) {
    // Callers that combine DISPATCH_METHOD with DISPATCH_PROPERTYGET still reach the property,
    // while DISPATCH_METHOD alone does not.
    if (!(flags & DISPATCH_PROPERTYGET) || !e->get) return DISP_E_MEMBERNOTFOUND;
    if (dp->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    if (HRESULT hr = RunHandler([&] { e->get(value); }, excep); FAILED(hr)) return hr;
    return DeliverResult(value, e->type, result);
  }

  if (!(flags & DISPATCH_METHOD) || !e->invoke) return DISP_E_MEMBERNOTFOUND;
  // The count must match exactly: there are no optional or default parameters.
  if (dp->cArgs != e->params.size()) return DISP_E_BADPARAMCOUNT;
  std::vector<CVariant> args(e->params.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // rgvarg holds the arguments last to first. With three of them, declared argument 0 is read
    // from index 2 and argument 2 from index 0.
    UINT index = dp->cArgs - 1 - static_cast<UINT>(i);
    // Every argument is converted before the handler starts, so a bad one stops the call without
    // side effects from the handler.
    if (HRESULT hr = coerce(index, e->params[i], &args[i]); FAILED(hr)) return hr;
  }
  DispArgs callArgs(std::move(args));
  if (HRESULT hr = RunHandler([&] { e->invoke(callArgs, value); }, excep); FAILED(hr)) return hr;
  return DeliverResult(value, e->type, result);
}

// Overwrites every field without freeing the old ones, and the two new strings belong to whoever
// receives the record. A null info is allowed for callers that want no details.
void FillExcepInfo(EXCEPINFO* info, SCODE scode, const std::string& description) {
  if (!info) return;
  info->wCode = 0;
  info->wReserved = 0;
  info->bstrSource = Utf8ToBstr(AfxGetAppName());
  info->bstrDescription = Utf8ToBstr(description);
  info->bstrHelpFile = nullptr;
  info->dwHelpContext = 0;
  info->pvReserved = nullptr;
  info->pfnDeferredFillIn = nullptr;
  info->scode = scode;
}

// The type information is optional. When given, it is held by a reference that the destructor
// drops.
CDispatchObject::CDispatchObject(DispatchTable table, const IID& dispInterface, ITypeInfo* typeInfo,
                                 CModuleCounters* counters)
    : CUnknownObject(counters), table_(std::move(table)), dispInterface_(dispInterface), typeInfo_(typeInfo) {
  if (typeInfo_) typeInfo_->AddRef();
}

CDispatchObject::~CDispatchObject() {
  if (typeInfo_) typeInfo_->Release();
}

IUnknown* CDispatchObject::GetInterface(REFIID riid) {
  // An object without a dispatch interface of its own passes IID_NULL; the extra test keeps a
  // query for IID_NULL from matching it.
  if (IsEqualIID(riid, IID_IDispatch) || (!IsEqualIID(dispInterface_, IID_NULL) && IsEqualIID(riid, dispInterface_)))
    return static_cast<IDispatch*>(this);
  return nullptr;
}

HRESULT CDispatchObject::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = typeInfo_ ? 1 : 0;
  return S_OK;
}

HRESULT CDispatchObject::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  // Index 0 is the only valid one, in line with the count of 0 or 1 reported above.
  if (!typeInfo_ || iTInfo != 0) return DISP_E_BADINDEX;
  typeInfo_->AddRef();
  *ppTInfo = typeInfo_;
  return S_OK;
}

HRESULT CDispatchObject::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  return table_.GetIDsOfNames(riid, rgszNames, cNames, rgDispId);
}

HRESULT CDispatchObject::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  return table_.Invoke(dispIdMember, riid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

HRESULT DispatchCall(IDispatch* disp, DISPID dispid, WORD flags, const std::vector<CVariant>& args, VARIANT* result,
                     EXCEPINFO* excep, UINT* argErr) {
  if (!disp) return E_POINTER;
  // Invoke expects the last argument first, so {a, b} is sent as {b, a}. The copies must not be
  // cleared here, and args has to stay alive until the call returns.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // shallow: the CVariants keep ownership
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS dp{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    // putId is a local that dp points to, which is fine because Invoke runs synchronously. The
    // single name applies to rgvarg[0], so a put should pass just one argument.
    dp.rgdispidNamedArgs = &putId;
    dp.cNamedArgs = 1;
  }
  return disp->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, excep, argErr);
}

HRESULT DispatchGet(IDispatch* disp, DISPID dispid, VARIANT* result) {
  return DispatchCall(disp, dispid, DISPATCH_PROPERTYGET, {}, result);
}

HRESULT DispatchPut(IDispatch* disp, DISPID dispid, const VARIANT& value) {
  // Wraps the value in a one-element list, the single argument that Invoke demands for a put.
  return DispatchCall(disp, dispid, DISPATCH_PROPERTYPUT, {CVariant(value)});
}
