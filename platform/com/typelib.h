// Type libraries as data: a module declares its library (names, DISPIDs,
// types, flags, documentation) as a TypeLibDesc; registration stores it in
// the registry, and hosts read it back by library id and version.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/dispatch.h"

enum TYPEKIND { TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS };
enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

// Type flags.
constexpr WORD TYPEFLAG_FAPPOBJECT = 0x1;
constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FLICENSED = 0x4;
constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
constexpr WORD TYPEFLAG_FCONTROL = 0x20;
constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;
// Member flags.
constexpr WORD FUNCFLAG_FBINDABLE = 0x4;
constexpr WORD FUNCFLAG_FREQUESTEDIT = 0x8;
constexpr WORD FUNCFLAG_FHIDDEN = 0x40;
// Library flags.
constexpr WORD LIBFLAG_FCONTROL = 0x2;
constexpr WORD LIBFLAG_FHIDDEN = 0x4;

struct TypeParamDesc {
  std::string name;
  VARTYPE type = VT_EMPTY;
};

enum class TypeMemberKind { Method, Property };

struct TypeMemberDesc {
  std::string name;
  MEMBERID memid = DISPID_UNKNOWN;
  TypeMemberKind kind = TypeMemberKind::Method;
  VARTYPE type = VT_EMPTY;  // method: result (VT_EMPTY: none); property: its type
  std::vector<TypeParamDesc> params;
  WORD flags = 0;
  std::string doc;
};

struct TypeInfoDesc {
  TYPEKIND kind = TKIND_DISPATCH;
  std::string name;
  GUID guid = GUID_NULL;
  std::string doc;
  WORD flags = 0;
  std::vector<TypeMemberDesc> members;  // dispinterface members
  // Coclass: its default interface and default source interface.
  GUID defaultInterface = GUID_NULL;
  GUID defaultSource = GUID_NULL;
};

struct TypeLibDesc {
  std::string name;
  GUID guid = GUID_NULL;
  WORD majorVersion = 1;
  WORD minorVersion = 0;
  LCID lcid = 0;
  std::string helpString;
  std::string helpFile;
  WORD flags = 0;
  std::vector<TypeInfoDesc> types;
};

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

struct ITypeLib;

struct ITypeInfo : IUnknown {
  // The description; valid while this type info lives.
  virtual const TypeInfoDesc& Describe() = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  // Name and doc string of a member, or of the type itself for DISPID_UNKNOWN
  // (MEMBERID_NIL). Any out parameter may be null.
  virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;

 protected:
  ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
  virtual const TypeLibDesc& Describe() = 0;
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR* attr) = 0;
  // Index -1: the library itself (name, help string, help file).
  virtual HRESULT GetDocumentation(INT_PTR index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) = 0;

 protected:
  ~ITypeLib() = default;
};

constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

// An in-memory type library over a copy of `desc`.
HRESULT CreateTypeLib(const TypeLibDesc& desc, ITypeLib** lib);

// Writes the library into the registry: TypeLib\{libid}\<maj>.<min> with
// its help string, <lcid>\linux = modulePath, FLAGS, HELPDIR (helpDir, or
// the module's directory) and the description itself; and, for each
// dispinterface, Interface\{iid} naming it and its library.
HRESULT RegisterTypeLib(ITypeLib* lib, const char* modulePath, const char* helpDir);
// Removes what RegisterTypeLib wrote for that version (and the library's
// key when no version is left). TYPE_E_REGISTRYACCESS when not registered.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
// Loads a registered library: the same major version and the highest minor
// version at least `minor`. TYPE_E_LIBNOTREGISTERED when there is none,
// TYPE_E_INVDATAREAD when the stored description is damaged.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib);
// The module path that registered the library.
HRESULT QueryPathOfRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, std::string* path);

namespace kelpix::com {
// The text form stored in the registry, and its parser (nullopt when damaged).
std::string SerializeTypeLib(const TypeLibDesc& desc);
std::optional<TypeLibDesc> ParseTypeLib(std::string_view text);
}  // namespace kelpix::com
