/*
 * Turns type library descriptions into COM objects and keeps them in the registry as text.
 * Registration serializes a description into the Data key below its version; loading picks a
 * suitable version key, parses that text and wraps the result in a new CTypeLib. CTypeLib and the
 * CTypeInfo objects it creates share one immutable description through a shared pointer, so either
 * may outlive the other. Serializer and parser must agree on the token order of each line, because
 * fields are told apart by position alone.
 */
#include "platform/com/typelib.h"

#include <charconv>
#include <cstdio>

#include "platform/com/registry.h"
#include "platform/com/strutil.h"

using kelpix::com::EqualsIgnoreCase;

namespace kelpix::com {
namespace {

// Tokens are space-separated; '~' stands for an empty string.
std::string Token(std::string_view s) { return s.empty() ? "~" : PercentEncode(s, " ~"); }

template <class T>
std::string Num(T v) {
  return std::to_string(v);
}

// Takes the tokens of one line from left to right, each call consuming one. False means a missing
// or malformed token, and the parser then rejects the whole text. It only views the line, so the
// text must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view line) : line_(line) {}
  bool Next(std::string_view* tok) {
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
    if (pos_ >= line_.size()) return false;
    size_t end = line_.find(' ', pos_);
    if (end == std::string_view::npos) end = line_.size();
    *tok = line_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }
  bool Str(std::string* out) {
    std::string_view t;
    if (!Next(&t)) return false;
    out->clear();
    // Compared before decoding: a real "~" was written as %7E, so a bare one can only mean the
    // empty string.
    if (t == "~") return true;
    auto decoded = PercentDecode(t);
    if (!decoded) return false;
    *out = std::move(*decoded);
    return true;
  }
  template <class T>
  bool Int(T* out) {
    std::string_view t;
    if (!Next(&t)) return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), *out);
    // The whole token has to be used up, so "12x" fails. A number that does not fit T fails too,
    // such as 70000 for a 16-bit field.
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
  }
  bool Guid(GUID* out) {
    std::string_view t;
    if (!Next(&t)) return false;
    auto g = GuidFromString(t);
    if (!g) return false;
    *out = *g;
    return true;
  }
  // Consumes a token when there is one, so it belongs after the last field of a line.
  bool AtEnd() {
    std::string_view t;
    return !Next(&t);
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

}  // namespace

// Members follow their type, and parameters follow their count on the member's line. A method Open
// with memid 5, type 24, flags 0, no doc and the parameters Url (8) and Mode (3) becomes "member
// method Open 5 24 0 ~ 2 Url 8 Mode 3".
std::string SerializeTypeLib(const TypeLibDesc& d) {
  std::string out = "library " + Token(d.name) + ' ' + GuidToString(d.guid) + ' ' + Num(d.majorVersion) + ' ' +
                    Num(d.minorVersion) + ' ' + Num(d.lcid) + ' ' + Num(d.flags) + ' ' + Token(d.helpString) + ' ' +
                    Token(d.helpFile) + '\n';
  for (const auto& t : d.types) {
    out += "type " + Num(static_cast<int>(t.kind)) + ' ' + Token(t.name) + ' ' + GuidToString(t.guid) + ' ' +
           Num(t.flags) + ' ' + Token(t.doc) + ' ' + GuidToString(t.defaultInterface) + ' ' +
           GuidToString(t.defaultSource) + '\n';
    for (const auto& m : t.members) {
      out += "member " + std::string(m.kind == TypeMemberKind::Method ? "method" : "property") + ' ' + Token(m.name) +
             ' ' + Num(m.memid) + ' ' + Num(m.type) + ' ' + Num(m.flags) + ' ' + Token(m.doc) + ' ' +
             Num(m.params.size());
      for (const auto& p : m.params) out += ' ' + Token(p.name) + ' ' + Num(p.type);
      out += '\n';
    }
  }
  // The closing line lets the parser tell a complete text from one cut off at a line break.
  out += "end\n";
  return out;
}

// Takes the text whole or not at all. The library line must come before types, a member belongs to
// the latest type line, and after "end" nothing but empty lines may follow.
std::optional<TypeLibDesc> ParseTypeLib(std::string_view text) {
  TypeLibDesc d;
  bool haveLibrary = false, ended = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Without a final newline this lands one past the size, which still ends the loop.
    pos = end + 1;
    if (line.empty()) continue;
    if (ended) return std::nullopt;
    Reader r(line);
    std::string_view word;
    // A line of spaces leaves word empty and is rejected by the last branch, unlike an empty line,
    // which was skipped above.
    r.Next(&word);
    if (word == "library") {
      if (haveLibrary || !r.Str(&d.name) || !r.Guid(&d.guid) || !r.Int(&d.majorVersion) || !r.Int(&d.minorVersion) ||
          !r.Int(&d.lcid) || !r.Int(&d.flags) || !r.Str(&d.helpString) || !r.Str(&d.helpFile) || !r.AtEnd())
        return std::nullopt;
      haveLibrary = true;
    } else if (word == "type") {
      TypeInfoDesc t;
      int kind = 0;
      // The number is checked before the cast below, so no other kind gets into a parsed
      // description.
      if (!haveLibrary || !r.Int(&kind) || (kind != TKIND_DISPATCH && kind != TKIND_COCLASS) || !r.Str(&t.name) ||
          !r.Guid(&t.guid) || !r.Int(&t.flags) || !r.Str(&t.doc) || !r.Guid(&t.defaultInterface) ||
          !r.Guid(&t.defaultSource) || !r.AtEnd())
        return std::nullopt;
      t.kind = static_cast<TYPEKIND>(kind);
      d.types.push_back(std::move(t));
    } else if (word == "member") {
      TypeMemberDesc m;
      std::string kind;
      size_t count = 0;
      // A parameter takes at least four characters (" ~ 0"), so a count above the line length
      // cannot be genuine and is refused before the loop.
      if (d.types.empty() || !r.Str(&kind) || (kind != "method" && kind != "property") || !r.Str(&m.name) ||
          !r.Int(&m.memid) || !r.Int(&m.type) || !r.Int(&m.flags) || !r.Str(&m.doc) || !r.Int(&count) ||
          count > line.size())
        return std::nullopt;
      m.kind = kind == "method" ? TypeMemberKind::Method : TypeMemberKind::Property;
      for (size_t i = 0; i < count; ++i) {
        TypeParamDesc p;
        if (!r.Str(&p.name) || !r.Int(&p.type)) return std::nullopt;
        m.params.push_back(std::move(p));
      }
      if (!r.AtEnd()) return std::nullopt;
      d.types.back().members.push_back(std::move(m));
    } else if (word == "end") {
      if (!haveLibrary || !r.AtEnd()) return std::nullopt;
      ended = true;
    } else {
      return std::nullopt;
    }
  }
  if (!ended) return std::nullopt;
  return d;
}

}  // namespace kelpix::com

namespace {

using Shared = std::shared_ptr<const TypeLibDesc>;

// A null out means the caller does not want this string, which counts as success.
HRESULT SetBstr(BSTR* out, std::string_view s) {
  if (!out) return S_OK;
  *out = Utf8ToBstr(s);
  return *out ? S_OK : E_OUTOFMEMORY;
}

class CTypeLib;

class CTypeInfo final : public CUnknownObject, public ITypeInfo {
 public:
  // index must be below the number of types, because Describe does not check it;
  // CTypeLib::GetTypeInfo does so before constructing.
  CTypeInfo(Shared lib, UINT index) : lib_(std::move(lib)), index_(index) {}
  KELPIX_DELEGATE_IUNKNOWN

  const TypeInfoDesc& Describe() override { return lib_->types[index_]; }

  // names[0] is the member and the rest are its parameters, whose ids are their positions. For a
  // member Open with memid 5 and parameters Url and Mode, the names "open" and "MODE" give 5 and
  // 1. All ids are filled in even when a name is unknown.
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    const auto& members = Describe().members;
    const TypeMemberDesc* found = nullptr;
    std::string first = OleStrToUtf8(names[0]);
    // The search goes on after a match, so of several members with equal names the last one
    // counts.
    for (const auto& m : members)
      if (EqualsIgnoreCase(m.name, first)) found = &m;
    HRESULT hr = S_OK;
    ids[0] = found ? found->memid : DISPID_UNKNOWN;
    if (!found) hr = DISP_E_UNKNOWNNAME;
    for (UINT i = 1; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      std::string n = OleStrToUtf8(names[i]);
      if (found)
        for (size_t k = 0; k < found->params.size(); ++k)
          if (EqualsIgnoreCase(found->params[k].name, n)) ids[i] = static_cast<MEMBERID>(k);
      // DISPID_UNKNOWN is negative and so cannot be confused with a parameter position. One
      // unknown name fails the call, but the ids that were found stay usable.
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }

  HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    const TypeInfoDesc& t = Describe();
    std::string n, d;
    // MEMBERID_NIL asks about the type itself rather than one of its members.
    if (memid == MEMBERID_NIL) {
      n = t.name;
      d = t.doc;
    } else {
      const TypeMemberDesc* found = nullptr;
      for (const auto& m : t.members)
        if (m.memid == memid) found = &m;
      if (!found) return TYPE_E_ELEMENTNOTFOUND;
      n = found->name;
      d = found->doc;
    }
    if (helpContext) *helpContext = 0;
    HRESULT hr = SetBstr(name, n);
    if (SUCCEEDED(hr)) hr = SetBstr(doc, d);
    if (SUCCEEDED(hr)) hr = SetBstr(helpFile, lib_->helpFile);
    return hr;
  }

  HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override;

 protected:
  IUnknown* GetInterface(REFIID riid) override {
    return IsEqualIID(riid, IID_ITypeInfo) ? static_cast<ITypeInfo*>(this) : nullptr;
  }

 private:
  Shared lib_;
  UINT index_;
};

class CTypeLib final : public CUnknownObject, public ITypeLib {
 public:
  explicit CTypeLib(Shared lib) : lib_(std::move(lib)) {}
  KELPIX_DELEGATE_IUNKNOWN

  const TypeLibDesc& Describe() override { return *lib_; }
  UINT GetTypeInfoCount() override { return static_cast<UINT>(lib_->types.size()); }

  HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    if (index >= lib_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *info = new CTypeInfo(lib_, index);
    return S_OK;
  }

  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    for (UINT i = 0; i < lib_->types.size(); ++i)
      if (IsEqualGUID(lib_->types[i].guid, guid)) return GetTypeInfo(i, info);
    return TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetLibAttr(TLIBATTR* a) override {
    if (!a) return E_INVALIDARG;
    *a = TLIBATTR{lib_->guid, lib_->lcid, SYS_WIN32, lib_->majorVersion, lib_->minorVersion, lib_->flags};
    return S_OK;
  }

  // Index -1 asks about the library itself; other valid values are positions in the type list.
  HRESULT GetDocumentation(INT_PTR index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    std::string n, d;
    if (index == -1) {
      n = lib_->name;
      d = lib_->helpString;
    } else if (index >= 0 && static_cast<size_t>(index) < lib_->types.size()) {
      n = lib_->types[static_cast<size_t>(index)].name;
      d = lib_->types[static_cast<size_t>(index)].doc;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (helpContext) *helpContext = 0;
    HRESULT hr = SetBstr(name, n);
    if (SUCCEEDED(hr)) hr = SetBstr(doc, d);
    if (SUCCEEDED(hr)) hr = SetBstr(helpFile, lib_->helpFile);
    return hr;
  }

 protected:
  IUnknown* GetInterface(REFIID riid) override {
    return IsEqualIID(riid, IID_ITypeLib) ? static_cast<ITypeLib*>(this) : nullptr;
  }

 private:
  Shared lib_;
};

// Makes a new wrapper around the shared description, so the pointer differs from that of the
// library object the type info came from. It is defined here because it needs the complete
// CTypeLib.
HRESULT CTypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
  if (!lib) return E_INVALIDARG;
  *lib = new CTypeLib(lib_);
  if (index) *index = index_;
  return S_OK;
}

std::string HexName(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// Both parts are hexadecimal: version 1.10 is stored as "1.a". FindVersion reads them back in base
// 16.
std::string VersionName(WORD major, WORD minor) { return HexName(major) + "." + HexName(minor); }

std::string LibKey(REFGUID libid) { return kelpix::reg::ClassesRoot("TypeLib\\" + GuidToString(libid)); }

// The registered version key of a library: the same major version and the
// highest minor version not below `minor`.
std::optional<std::string> FindVersion(const kelpix::reg::Tree& t, REFGUID libid, WORD major, WORD minor) {
  std::optional<std::string> best;
  unsigned bestMinor = 0;
  for (const auto& v : t.SubKeys(LibKey(libid))) {
    unsigned ma = 0, mi = 0;
    size_t dot = v.find('.');
    if (dot == std::string::npos) continue;
    auto r1 = std::from_chars(v.data(), v.data() + dot, ma, 16);
    auto r2 = std::from_chars(v.data() + dot + 1, v.data() + v.size(), mi, 16);
    // Both halves must be hexadecimal digits to their end. "1.", "1.x" and "1.2.3" are passed
    // over, as are keys without a dot.
    if (r1.ec != std::errc() || r1.ptr != v.data() + dot || r2.ec != std::errc() || r2.ptr != v.data() + v.size())
      continue;
    if (ma != major || mi < minor) continue;
    // Compares numbers, not key order: with 1.9 and 1.10 registered, a request for 1.2 gets 1.10,
    // since 16 is above 9. The test on best admits a first match with minor version 0, which is
    // not greater than the initial bestMinor.
    if (!best || mi > bestMinor) {
      best = LibKey(libid) + "\\" + v;
      bestMinor = mi;
    }
  }
  return best;
}

}  // namespace

HRESULT CreateTypeLib(const TypeLibDesc& desc, ITypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = new CTypeLib(std::make_shared<const TypeLibDesc>(desc));
  return S_OK;
}

HRESULT RegisterTypeLib(ITypeLib* lib, const char* modulePath, const char* helpDir) {
  if (!lib || !modulePath || !*modulePath) return E_INVALIDARG;
  const TypeLibDesc& d = lib->Describe();
  std::string path = modulePath;
  // Without helpDir the module's directory is used: "/opt/app/ctl.so" gives "/opt/app", and a bare
  // file name gives "".
  std::string dir =
      helpDir ? helpDir : path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  // Built before Update, so the registry lock is not held while serializing.
  std::string data = kelpix::com::SerializeTypeLib(d);
  LONG rc = kelpix::reg::Update([&](kelpix::reg::Tree& t) {
    std::string ver = LibKey(d.guid) + "\\" + VersionName(d.majorVersion, d.minorVersion);
    // Clears what an earlier registration of this version left, such as a path under another
    // locale, which QueryPathOfRegTypeLib could otherwise still find.
    t.DeleteTree(ver);
    t.SetValue(ver, "", d.helpString.empty() ? d.name : d.helpString);
    t.SetValue(ver + "\\" + HexName(d.lcid) + "\\linux", "", path);
    t.SetValue(ver + "\\FLAGS", "", std::to_string(d.flags));
    t.SetValue(ver + "\\HELPDIR", "", dir);
    // LoadRegTypeLib rebuilds the library from this value alone. Its line breaks survive because
    // the registry file escapes control characters.
    t.SetValue(ver + "\\Data", "", data);
    for (const auto& type : d.types) {
      if (type.kind != TKIND_DISPATCH) continue;
      std::string iface = kelpix::reg::ClassesRoot("Interface\\" + GuidToString(type.guid));
      // The interface passes to this library even if another one registered it before; the TypeLib
      // value written below records the new owner.
      t.DeleteTree(iface);
      t.SetValue(iface, "", type.name);
      t.SetValue(iface + "\\TypeLib", "", GuidToString(d.guid));
      t.SetValue(iface + "\\TypeLib", "Version", VersionName(d.majorVersion, d.minorVersion));
    }
    return ERROR_SUCCESS;
  });
  return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Removes exactly the given version, without the search for a higher minor version that loading
// does. Interface entries go only together with the library's last version.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID, SYSKIND) {
  HRESULT result = S_OK;
  LONG rc = kelpix::reg::Update([&](kelpix::reg::Tree& t) {
    std::string ver = LibKey(libid) + "\\" + VersionName(major, minor);
    if (!t.HasKey(ver)) {
      result = TYPE_E_REGISTRYACCESS;
      // Any code but ERROR_SUCCESS makes Update leave the file unwritten.
      return ERROR_FILE_NOT_FOUND;
    }
    std::optional<TypeLibDesc> d;
    // Has to be read before the version key is deleted, since Data lies below it and names the
    // interfaces to clean up.
    if (auto data = t.GetValue(ver + "\\Data")) d = kelpix::com::ParseTypeLib(*data);
    t.DeleteTree(ver);
    if (!t.SubKeys(LibKey(libid)).empty()) return ERROR_SUCCESS;  // other versions still use the interfaces
    t.DeleteTree(LibKey(libid));
    // If the data is absent or does not parse, the interfaces are not known and their entries
    // stay.
    if (d) {
      for (const auto& type : d->types) {
        if (type.kind != TKIND_DISPATCH) continue;
        std::string iface = kelpix::reg::ClassesRoot("Interface\\" + GuidToString(type.guid));
        auto owner = t.GetValue(iface + "\\TypeLib");
        // An interface that another library has registered since then keeps its entry.
        if (owner && EqualsIgnoreCase(*owner, GuidToString(libid))) t.DeleteTree(iface);
      }
    }
    return ERROR_SUCCESS;
  });
  if (FAILED(result)) return result;
  return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID, ITypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = nullptr;
  kelpix::reg::Tree t;
  if (kelpix::reg::Read(&t) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  auto ver = FindVersion(t, libid, major, minor);
  if (!ver) return TYPE_E_LIBNOTREGISTERED;
  auto data = t.GetValue(*ver + "\\Data");
  if (!data) return TYPE_E_INVDATAREAD;
  auto d = kelpix::com::ParseTypeLib(*data);
  // The stored description must carry the GUID it was looked up by, or it is treated as bad data.
  if (!d || !IsEqualGUID(d->guid, libid)) return TYPE_E_INVDATAREAD;
  return CreateTypeLib(*d, lib);
}

HRESULT QueryPathOfRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, std::string* path) {
  if (!path) return E_INVALIDARG;
  kelpix::reg::Tree t;
  if (kelpix::reg::Read(&t) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  auto ver = FindVersion(t, libid, major, minor);
  if (!ver) return TYPE_E_LIBNOTREGISTERED;
  // The requested locale comes first, then the neutral one: lcid 1033 tries "409" and then "0".
  for (const std::string& l : {HexName(lcid), std::string("0")}) {
    if (auto p = t.GetValue(*ver + "\\" + l + "\\linux")) {
      *path = *p;
      return S_OK;
    }
  }
  // As a last resort any locale will do. FLAGS, HELPDIR and Data are listed here too, but
  // registration gives them no "linux" subkey, so they are passed over.
  for (const auto& sub : t.SubKeys(*ver)) {
    if (auto p = t.GetValue(*ver + "\\" + sub + "\\linux")) {
      *path = *p;
      return S_OK;
    }
  }
  return TYPE_E_LIBNOTREGISTERED;
}
