// IDispatch and a table-driven implementation of it.
//
// A DispatchTable lists the members of a dispatch interface (name,
// DISPID, kind, declared types, handler). Its GetIDsOfNames and Invoke
// implement those IDispatch calls: names match ignoring case, arguments
// arrive in reverse order in DISPPARAMS and are coerced to their declared
// types before the handler runs, and a handler's exception is returned as
// DISP_E_EXCEPTION with its text in EXCEPINFO; nothing escapes to the caller.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"

struct ITypeInfo;

using DISPID = LONG;
using MEMBERID = DISPID;

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_ABOUTBOX = -552;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

struct DISPPARAMS {
  VARIANTARG* rgvarg;         // arguments, last one first
  DISPID* rgdispidNamedArgs;  // ids of the named arguments (the first cNamedArgs of rgvarg)
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};
using LPDISPATCH = IDispatch*;

// Thrown by a handler to report an automation exception with its own code.
class CDispatchException : public std::runtime_error {
 public:
  CDispatchException(SCODE scode, const std::string& description) : std::runtime_error(description), scode_(scode) {}
  SCODE scode() const { return scode_; }

 private:
  SCODE scode_;
};

// The arguments of one call, in declared order, each already coerced to
// its declared type.
class DispArgs {
 public:
  explicit DispArgs(std::vector<CVariant> values) : values_(std::move(values)) {}
  size_t size() const { return values_.size(); }
  const VARIANT& operator[](size_t i) const { return values_.at(i); }
  LONG Long(size_t i) const;
  float Float(size_t i) const;
  double Double(size_t i) const;
  bool Bool(size_t i) const;
  // A string argument as UTF-8 (BSTRs reach handlers as narrow strings).
  std::string String(size_t i) const;

 private:
  std::vector<CVariant> values_;
};

enum class DispKind { Method, Property };

struct DispEntry {
  using MethodHandler = std::function<void(const DispArgs& args, CVariant& result)>;
  using GetHandler = std::function<void(CVariant& value)>;
  using PutHandler = std::function<void(const VARIANT& value)>;

  std::string name;
  DISPID dispid = DISPID_UNKNOWN;
  DispKind kind = DispKind::Method;
  // Method: the result type (VT_EMPTY: none). Property: the property's type.
  VARTYPE type = VT_EMPTY;
  std::vector<VARTYPE> params;          // method parameters, in declared order
  std::vector<std::string> paramNames;  // optional
  MethodHandler invoke;
  GetHandler get;
  PutHandler put;  // receives the value coerced to `type`
};

class DispatchTable {
 public:
  DispatchTable& Method(std::string name, DISPID dispid, VARTYPE result, std::vector<VARTYPE> params,
                        DispEntry::MethodHandler handler, std::vector<std::string> paramNames = {});
  DispatchTable& Property(std::string name, DISPID dispid, VARTYPE type, DispEntry::GetHandler get,
                          DispEntry::PutHandler put);
  // A property stored in a 32-bit member, with a change notification run
  // after each put (may be empty). With VT_I4 the member holds the value;
  // with VT_BOOL a get reports (member != 0) and a put stores 1 or 0.
  DispatchTable& MemberProperty(std::string name, DISPID dispid, VARTYPE type, LONG* member,
                                std::function<void()> notify = {});
  DispatchTable& MemberProperty(std::string name, DISPID dispid, std::string* member,
                                std::function<void()> notify = {});

  const DispEntry* Find(DISPID dispid) const;
  const DispEntry* FindName(std::string_view name) const;  // ignores case
  const std::vector<DispEntry>& entries() const { return entries_; }

  // IDispatch::GetIDsOfNames: the first name is the member, the others its
  // parameter names (their positions). DISP_E_UNKNOWNNAME, with
  // DISPID_UNKNOWN in its slot, for any name that is not known.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const;
  // IDispatch::Invoke. On a coercion failure *puArgErr receives the index
  // of the offending argument in rgvarg.
  HRESULT Invoke(DISPID dispid, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argErr) const;

 private:
  DispatchTable& Add(DispEntry e);
  std::vector<DispEntry> entries_;
};

// Fills an EXCEPINFO for an exception raised by a handler.
void FillExcepInfo(EXCEPINFO* info, SCODE scode, const std::string& description);

// A ready IDispatch object over a DispatchTable: for event sinks, tests
// and simple automation objects. It answers QueryInterface for IUnknown,
// IDispatch and the optional dispinterface id.
class CDispatchObject : public CUnknownObject, public IDispatch {
 public:
  explicit CDispatchObject(DispatchTable table = {}, const IID& dispInterface = IID_NULL, ITypeInfo* typeInfo = nullptr,
                           CModuleCounters* counters = nullptr);
  KELPIX_DELEGATE_IUNKNOWN
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                 EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  DispatchTable& table() { return table_; }

 protected:
  ~CDispatchObject() override;
  IUnknown* GetInterface(REFIID riid) override;

 private:
  DispatchTable table_;
  IID dispInterface_;
  ITypeInfo* typeInfo_;
};

// Calls a dispatch member (a convenience for containers and tests):
// `args` in declared order; they are reversed into DISPPARAMS.
HRESULT DispatchCall(IDispatch* disp, DISPID dispid, WORD flags, const std::vector<CVariant>& args,
                     VARIANT* result = nullptr, EXCEPINFO* excep = nullptr, UINT* argErr = nullptr);
// Property get and put by DISPID.
HRESULT DispatchGet(IDispatch* disp, DISPID dispid, VARIANT* result);
HRESULT DispatchPut(IDispatch* disp, DISPID dispid, const VARIANT& value);
