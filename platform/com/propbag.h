// Persistence through property bags, and the framework's property
// exchange (load / save / reset of an object's persistent properties).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"

struct IErrorLog : IUnknown {
  virtual HRESULT AddError(LPCOLESTR pszPropName, EXCEPINFO* pExcepInfo) = 0;

 protected:
  ~IErrorLog() = default;
};

struct IPropertyBag : IUnknown {
  // Reads a property. When pVar->vt is not VT_EMPTY on entry the value is
  // coerced to that type. E_INVALIDARG when the bag has no such property.
  virtual HRESULT Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) = 0;
  virtual HRESULT Write(LPCOLESTR pszPropName, VARIANT* pVar) = 0;

 protected:
  ~IPropertyBag() = default;
};

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;

 protected:
  ~IPersist() = default;
};

struct IPersistPropertyBag : IPersist {
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) = 0;
  virtual HRESULT Save(IPropertyBag* pPropBag, BOOL fClearDirty, BOOL fSaveAllProperties) = 0;

 protected:
  ~IPersistPropertyBag() = default;
};

// A property bag held in memory; names compare ignoring ASCII case.
// A container fills it from key/value text pairs (as a page's parameters
// come) and reads back what an object saved.
class CMemoryPropertyBag final : public CUnknownObject, public IPropertyBag {
 public:
  CMemoryPropertyBag() = default;
  explicit CMemoryPropertyBag(const std::vector<std::pair<std::string, std::string>>& strings);
  KELPIX_DELEGATE_IUNKNOWN

  HRESULT Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) override;
  HRESULT Write(LPCOLESTR pszPropName, VARIANT* pVar) override;

  void SetString(const std::string& name, const std::string& value);
  void SetValue(const std::string& name, const VARIANT& value);
  std::optional<CVariant> Get(const std::string& name) const;
  // The value as text (its string coercion), if present.
  std::optional<std::string> GetString(const std::string& name) const;
  std::vector<std::string> Names() const;  // in name order, as written

 protected:
  IUnknown* GetInterface(REFIID riid) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, CVariant>> values_;  // lower name -> (name, value)
};

// The framework's property exchange. One object serves one pass in one
// mode; PX_* functions move each property between the object's member
// and the medium.
class CPropExchange {
 public:
  enum class Mode { Load, Save, Reset };

  virtual ~CPropExchange() = default;
  Mode GetMode() const { return mode_; }
  BOOL IsLoading() const { return mode_ == Mode::Load; }
  // The version loaded (or, saving and resetting, the object's version).
  DWORD GetVersion() const { return version_; }

  // Exchanges the object's version under "_Version". Loading, an absent
  // version reads as the default; the result is FALSE when the loaded
  // version differs and conversion is not allowed.
  virtual BOOL ExchangeVersion(DWORD& dwVersionLoaded, DWORD dwVersionDefault, BOOL bConvert);
  // Exchanges one property of type vt (VT_I4, VT_BOOL, VT_BSTR) stored
  // at pv (LONG, BOOL, std::string); pvDefault may be null.
  virtual BOOL ExchangeProp(const char* name, VARTYPE vt, void* pv, const void* pvDefault) = 0;

 protected:
  explicit CPropExchange(Mode mode) : mode_(mode) {}
  DWORD version_ = 0;

 private:
  Mode mode_;
};

// Load from or save to a property bag. Saving writes every property, or
// with saveAllProperties false only those that differ from their default.
class CPropBagExchange final : public CPropExchange {
 public:
  CPropBagExchange(IPropertyBag* bag, Mode mode, IErrorLog* errorLog = nullptr, bool saveAllProperties = true);
  BOOL ExchangeProp(const char* name, VARTYPE vt, void* pv, const void* pvDefault) override;

 private:
  IPropertyBag* bag_;
  IErrorLog* errorLog_;
  bool saveAll_;
};

// Reset: every property takes its default.
class CResetPropExchange final : public CPropExchange {
 public:
  CResetPropExchange() : CPropExchange(Mode::Reset) {}
  BOOL ExchangeProp(const char* name, VARTYPE vt, void* pv, const void* pvDefault) override;
};

// Loading, an absent (or unconvertible) key yields the default; saving
// writes the value; resetting sets the default. TRUE on success.
BOOL PX_Long(CPropExchange* pPX, const char* name, LONG& value);
BOOL PX_Long(CPropExchange* pPX, const char* name, LONG& value, LONG defaultValue);
BOOL PX_Bool(CPropExchange* pPX, const char* name, BOOL& value, BOOL defaultValue);
BOOL PX_String(CPropExchange* pPX, const char* name, std::string& value, const std::string& defaultValue);
// The object's version exchange (major version in the high word).
BOOL ExchangeVersion(CPropExchange* pPX, DWORD dwVersionDefault, BOOL bConvert = TRUE);
