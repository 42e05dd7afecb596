/*
 * Stores named VARIANT values in memory and moves an object's properties between its members and a
 * property bag. The PX_ functions pass a type tag and an untyped pointer to ExchangeProp, and the
 * exchange's mode decides the direction, so one list of PX_ calls serves load, save and reset.
 * CPropBagExchange converts through a CVariant and the bag's Read or Write, while
 * CResetPropExchange only copies defaults. The tag must match the pointed-to type, because the
 * helpers cast on the tag alone.
 */
#include "platform/com/propbag.h"

#include "platform/com/strutil.h"

using kelpix::com::ToLowerAscii;

CMemoryPropertyBag::CMemoryPropertyBag(const std::vector<std::pair<std::string, std::string>>& strings) {
  // A later pair replaces an earlier one whose name differs only in case: Width=1 then WIDTH=2
  // leaves one entry, spelled WIDTH, with value 2.
  for (const auto& [name, value] : strings) SetString(name, value);
}

IUnknown* CMemoryPropertyBag::GetInterface(REFIID riid) {
  return IsEqualIID(riid, IID_IPropertyBag) ? static_cast<IPropertyBag*>(this) : nullptr;
}

// pVar->vt is an input here, so the caller must initialise the VARIANT. Text "42" stored by
// SetString comes back as the number 42 when VT_I4 is requested, and as text when VT_EMPTY is.
HRESULT CMemoryPropertyBag::Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog*) {
  if (!pszPropName || !pVar) return E_POINTER;
  auto stored = Get(OleStrToUtf8(pszPropName));
  if (!stored) return E_INVALIDARG;
  VARTYPE wanted = pVar->vt;
  if (wanted == VT_EMPTY) return VariantCopy(pVar, &*stored);
  // Converting into a temporary leaves the caller's VARIANT as it was when the coercion fails.
  CVariant converted;
  if (HRESULT hr = VariantChangeType(&converted, &*stored, 0, wanted); FAILED(hr)) return hr;
  return VariantCopy(pVar, &converted);
}

HRESULT CMemoryPropertyBag::Write(LPCOLESTR pszPropName, VARIANT* pVar) {
  if (!pszPropName || !pVar) return E_POINTER;
  // VariantCopyInd follows VT_BYREF, so the bag keeps the value itself and not a pointer into the
  // caller's memory.
  CVariant copy;
  if (HRESULT hr = VariantCopyInd(&copy, pVar); FAILED(hr)) return hr;
  SetValue(OleStrToUtf8(pszPropName), copy);
  return S_OK;
}

void CMemoryPropertyBag::SetString(const std::string& name, const std::string& value) {
  SetValue(name, CVariant::String(value));
}

void CMemoryPropertyBag::SetValue(const std::string& name, const VARIANT& value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[ToLowerAscii(name)] = {name, CVariant(value)};
}

// The copy is made while the lock is held, so the result stays valid if another thread then
// replaces the entry. The mutex is not recursive: GetString calls this without holding it.
std::optional<CVariant> CMemoryPropertyBag::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(ToLowerAscii(name));
  if (it == values_.end()) return std::nullopt;
  return it->second.second;
}

std::optional<std::string> CMemoryPropertyBag::GetString(const std::string& name) const {
  auto v = Get(name);
  if (!v) return std::nullopt;
  CVariant s;
  if (FAILED(VariantChangeType(&s, &*v, 0, VT_BSTR))) return std::nullopt;
  return BstrToUtf8(s.bstrVal);
}

std::vector<std::string> CMemoryPropertyBag::Names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [lower, v] : values_) out.push_back(v.first);
  return out;
}

namespace {

constexpr const char* kVersionKey = "_Version";

CVariant ToVariant(VARTYPE vt, const void* pv) {
  switch (vt) {
    case VT_I4:
      return CVariant::Long(*static_cast<const LONG*>(pv));
    case VT_BOOL:
      return CVariant::Bool(*static_cast<const BOOL*>(pv) != FALSE);
    case VT_BSTR:
      return CVariant::String(*static_cast<const std::string*>(pv));
    default:
      return CVariant();
  }
}

// Reads the union member chosen by vt without looking at v.vt, so the caller must have coerced v
// first.
void FromVariant(VARTYPE vt, const VARIANT& v, void* pv) {
  switch (vt) {
    case VT_I4:
      *static_cast<LONG*>(pv) = v.lVal;
      break;
    case VT_BOOL:
      *static_cast<BOOL*>(pv) = v.boolVal != VARIANT_FALSE ? TRUE : FALSE;
      break;
    case VT_BSTR:
      *static_cast<std::string*>(pv) = BstrToUtf8(v.bstrVal);
      break;
    default:
      break;
  }
}

bool Equal(VARTYPE vt, const void* a, const void* b) {
  switch (vt) {
    case VT_I4:
      return *static_cast<const LONG*>(a) == *static_cast<const LONG*>(b);
    case VT_BOOL:
      // Compares truth and not bits: 1 and 2 are both true, and ToVariant would save them alike.
      return (*static_cast<const BOOL*>(a) != FALSE) == (*static_cast<const BOOL*>(b) != FALSE);
    case VT_BSTR:
      return *static_cast<const std::string*>(a) == *static_cast<const std::string*>(b);
    default:
      return false;
  }
}

void CopyDefault(VARTYPE vt, void* pv, const void* pvDefault) {
  switch (vt) {
    case VT_I4:
      *static_cast<LONG*>(pv) = *static_cast<const LONG*>(pvDefault);
      break;
    case VT_BOOL:
      *static_cast<BOOL*>(pv) = *static_cast<const BOOL*>(pvDefault);
      break;
    case VT_BSTR:
      *static_cast<std::string*>(pv) = *static_cast<const std::string*>(pvDefault);
      break;
    default:
      break;
  }
}

// Gate for the four switches above; a new type needs a case in each of them as well as here.
bool Supported(VARTYPE vt) { return vt == VT_I4 || vt == VT_BOOL || vt == VT_BSTR; }

}  // namespace

BOOL CPropExchange::ExchangeVersion(DWORD& dwVersionLoaded, DWORD dwVersionDefault, BOOL bConvert) {
  LONG v = static_cast<LONG>(dwVersionDefault);
  if (mode_ == Mode::Load) {
    LONG def = v;
    ExchangeProp(kVersionKey, VT_I4, &v, &def);
  } else if (mode_ == Mode::Save) {
    // With no default passed, the version is written even when properties equal to their defaults
    // are skipped.
    ExchangeProp(kVersionKey, VT_I4, &v, nullptr);
  }
  version_ = static_cast<DWORD>(v);
  dwVersionLoaded = version_;
  // Only a load can make the two differ: loading 0x00010000 against a default of 0x00020000
  // succeeds only if bConvert is set.
  return version_ == dwVersionDefault || bConvert;
}

// Neither pointer is AddRef'd here, so the caller keeps both objects alive for the whole pass.
CPropBagExchange::CPropBagExchange(IPropertyBag* bag, Mode mode, IErrorLog* errorLog, bool saveAllProperties)
    : CPropExchange(mode), bag_(bag), errorLog_(errorLog), saveAll_(saveAllProperties) {}

BOOL CPropBagExchange::ExchangeProp(const char* name, VARTYPE vt, void* pv, const void* pvDefault) {
  if (!name || !pv || !Supported(vt)) return FALSE;
  // Handled before the bag check, since a reset needs no bag.
  if (GetMode() == Mode::Reset) {
    if (pvDefault) CopyDefault(vt, pv, pvDefault);
    return pvDefault != nullptr;
  }
  if (!bag_) return FALSE;
  std::u16string wname = Utf8ToUtf16(name);
  if (GetMode() == Mode::Save) {
    // A skipped property is restored by the default on load, so saving and loading must pass the
    // same default.
    if (!saveAll_ && pvDefault && Equal(vt, pv, pvDefault)) return TRUE;
    CVariant v = ToVariant(vt, pv);
    return SUCCEEDED(bag_->Write(wname.c_str(), &v));
  }
  CVariant v;
  v.vt = vt;  // ask the bag for this type
  // The bag's VariantCopy clears its destination first; a null BSTR makes that harmless where a
  // leftover pointer would be freed.
  if (vt == VT_BSTR) v.bstrVal = nullptr;
  HRESULT hr = bag_->Read(wname.c_str(), &v, errorLog_);
  if (SUCCEEDED(hr) && v.vt != vt) {
    // A bag that ignored the requested type: coerce here.
    hr = VariantChangeType(&v, &v, 0, vt);
  }
  if (SUCCEEDED(hr)) {
    FromVariant(vt, v, pv);
    return TRUE;
  }
  // Missing and unconvertible values both end here. Without a default the member keeps its old
  // value and the call reports FALSE.
  if (pvDefault) {
    CopyDefault(vt, pv, pvDefault);
    return TRUE;
  }
  return FALSE;
}

BOOL CResetPropExchange::ExchangeProp(const char* name, VARTYPE vt, void* pv, const void* pvDefault) {
  if (!name || !pv || !Supported(vt) || !pvDefault) return FALSE;
  CopyDefault(vt, pv, pvDefault);
  return TRUE;
}

// Having no default, this overload returns FALSE when a load finds nothing usable and on every
// reset.
BOOL PX_Long(CPropExchange* pPX, const char* name, LONG& value) {
  return pPX ? pPX->ExchangeProp(name, VT_I4, &value, nullptr) : FALSE;
}

BOOL PX_Long(CPropExchange* pPX, const char* name, LONG& value, LONG defaultValue) {
  return pPX ? pPX->ExchangeProp(name, VT_I4, &value, &defaultValue) : FALSE;
}

BOOL PX_Bool(CPropExchange* pPX, const char* name, BOOL& value, BOOL defaultValue) {
  return pPX ? pPX->ExchangeProp(name, VT_BOOL, &value, &defaultValue) : FALSE;
}

BOOL PX_String(CPropExchange* pPX, const char* name, std::string& value, const std::string& defaultValue) {
  return pPX ? pPX->ExchangeProp(name, VT_BSTR, &value, &defaultValue) : FALSE;
}

BOOL ExchangeVersion(CPropExchange* pPX, DWORD dwVersionDefault, BOOL bConvert) {
  if (!pPX) return FALSE;
  // The loaded version is dropped here but remains available from pPX->GetVersion().
  DWORD loaded = 0;
  return pPX->ExchangeVersion(loaded, dwVersionDefault, bConvert);
}
