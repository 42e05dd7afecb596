/*
 * Implements an ActiveX control that loads, plays, records and compares wave files through a child
 * view window. Automation calls enter by the dispatch table, whose handlers forward to the methods
 * here. Those that take a file name turn it into a local path, downloading an HTTP name first,
 * store it in the view and start the view's work. Results go back to the page through the Fire
 * methods, which the view calls on its parent. The view exists only once OnCreate has made it, so
 * the wave methods return without effect before that.
 */
#include "control/kelpix_ctrl.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "control/kelpix_ids.h"
#include "control/kelpix_interface.h"
#include "control/proppage.h"
#include "control/resources.h"
#include "net/http_downloader.h"
#include "platform/base/appname.h"
#include "platform/com/strutil.h"
#include "platform/inet/url.h"
#include "platform/win/dialog.h"
#include "view/temp_dir.h"

IMPLEMENT_DYNAMIC(CKelpixCtrl, COleControl)

namespace {

// Colours are COLORREF values, 0x00BBGGRR: 0x640000 is a dark blue (blue 100), 0xFF is red and
// 0xFF00 is green. The constructor and DoPropExchange share these defaults, so a stored control
// that lacks a value loads with the same one a new control has.
constexpr LONG kDefaultColorBG = 0x640000;
constexpr LONG kDefaultColorFG = 0xFF;
constexpr LONG kDefaultRecTime = 10;
constexpr LONG kDefaultColorFG2 = 0xFF00;
constexpr LONG kDefaultIsCompareViewMode = 0;

// The control reports these two options as both supported and enabled; SetInterfaceSafetyOptions
// refuses to turn either off.
constexpr DWORD kSafetyOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

// The automation error of a failed download (the system's "download failure").
constexpr SCODE kDownloadFailed = kelpix::com::Code(0x800C0008);

// A narrow string argument as the handlers see it: a C string, so it ends
// at its first NUL.
std::string CString(const std::string& s) { return s.substr(0, std::strlen(s.c_str())); }

// The first four bytes (all of a shorter text), upper-cased, equal "HTTP".
bool IsHttpName(const std::string& s) {
  // substr accepts a text shorter than four bytes. An "https" name passes too, since its first
  // four letters are the same; ResolveName tells the schemes apart after parsing.
  std::string prefix = s.substr(0, 4);
  for (char& c : prefix)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return prefix == "HTTP";
}

// A search pattern for glob: '*' and '?' of the last component stay
// wildcards; every other character is matched literally.
std::string SearchPattern(const std::string& path) {
  size_t lastSlash = path.rfind('/');
  size_t nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
  std::string out;
  // Room for the worst case, a backslash in front of every character.
  out.reserve(path.size() * 2);
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    bool wildcard = c == '*' || c == '?';
    if (c == '\\' || c == '[' || c == ']' || (wildcard && i < nameStart)) out += '\\';
    out += c;
  }
  return out;
}

// A file that cannot be examined counts as 0 bytes, so the body check in ResolveName reports it as
// an empty answer.
std::uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Whether the view's reader finds the chunks of a wave file at `path`;
// when not, `reason` says what it found instead.
bool IsReadableWave(const std::string& path, std::string& reason) {
  short sample = 0;
  int count = 0;
  // The call asks for no samples: the count is 0 and only the return code is used.
  switch (CVoiceAnalysis::ReadWaveData(path.c_str(), &sample, 0, count, nullptr)) {
    case CVoiceAnalysis::WAVE_READ_OK:
      return true;
    case CVoiceAnalysis::WAVE_CANNOT_OPEN:
      reason = "not readable";
      break;
    case CVoiceAnalysis::WAVE_NO_RIFF:
      reason = "not a WAV file (no RIFF \"WAVE\" header)";
      break;
    case CVoiceAnalysis::WAVE_NO_FORMAT:
      reason = "a malformed WAV file: no \"fmt \" chunk";
      break;
    case CVoiceAnalysis::WAVE_NO_DATA:
      reason = "a malformed WAV file: no \"data\" chunk after \"fmt \"";
      break;
    default:
      reason = "not a regular file";
      break;
  }
  return false;
}

}  // namespace

// The dispatch table receives pointers to the fields and lambdas that capture this, so the object
// has to stay at its address for as long as the table is used.
CKelpixCtrl::CKelpixCtrl()
    : m_strBaseUrl(),
      m_colorBG(kDefaultColorBG),
      m_colorFG(kDefaultColorFG),
      m_recTime(kDefaultRecTime),
      m_colorFG2(kDefaultColorFG2),
      m_isCompareViewMode(kDefaultIsCompareViewMode) {
  RegisterKelpixResources();
  InitializeIIDs(&IID__DKelpix, &IID__DKelpixEvents);
  BuildDispatchTable();
}

CKelpixCtrl::~CKelpixCtrl() = default;

HRESULT CKelpixCtrl::CreateObject(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // COM lets an aggregating object ask only for IUnknown at creation, because it needs the inner
  // unknown to control the lifetime of the object it contains.
  if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  auto* ctrl = new CKelpixCtrl;  // holds one reference
  if (outer) {
    ctrl->SetOuterUnknown(outer);
    *ppv = ctrl->GetInnerUnknown();  // the outer object takes that reference
    return S_OK;
  }
  // The query takes its own reference, so the creation reference is dropped either way. After a
  // failed query that was the last one, and the control is deleted.
  HRESULT hr = ctrl->InternalQueryInterface(riid, ppv);
  ctrl->InternalRelease();
  return hr;
}

// ---- Interface ----------------------------------------------------------------

void CKelpixCtrl::BuildDispatchTable() {
  // Storage of each property by DISPID. The last field is declared BOOL but shares the map as a
  // LONG*, so BOOL and LONG have to remain the same type.
  std::map<DISPID, LONG*> members = {
      {dispidColorBG, &m_colorBG},
      {dispidColorFG, &m_colorFG},
      {dispidRecTime, &m_recTime},
      {dispidColorFG2, &m_colorFG2},
      {dispidIsCompareViewMode, &m_isCompareViewMode},
  };
  using Handler = DispEntry::MethodHandler;
  // Each method in KelpixDispatchMembers needs an entry here, and each property one in the map
  // above: at() throws std::out_of_range for a DISPID that is not found, and the constructor would
  // fail with it.
  std::map<DISPID, Handler> methods = {
      {dispidGetVersion, [this](const DispArgs&, CVariant& r) { r = CVariant::String(GetVersion()); }},
      {dispidLoadWavFile, [this](const DispArgs& a, CVariant&) { LoadWavFile(a.String(0)); }},
      {dispidDoPlayWav, [this](const DispArgs&, CVariant&) { DoPlayWav(); }},
      {dispidDoStopWav, [this](const DispArgs&, CVariant&) { DoStopWav(); }},
      {dispidDoRecWav, [this](const DispArgs&, CVariant&) { DoRecWav(); }},
      {dispidDoExitApp, [this](const DispArgs& a, CVariant&) { DoExitApp(a.String(0)); }},
      {dispidDoRecWavWithComp, [this](const DispArgs& a, CVariant&) { DoRecWavWithComp(a.String(0)); }},
      {dispidDoStopRec, [this](const DispArgs&, CVariant&) { DoStopWav(); }},  // one handler for both
      {dispidGetBaseUrl, [this](const DispArgs&, CVariant& r) { r = CVariant::String(GetBaseUrl()); }},
      {dispidDoCompareWave, [this](const DispArgs& a, CVariant&) { DoCompareWave(a.String(0)); }},
      {dispidAboutBox, [this](const DispArgs&, CVariant&) { AboutBox(); }},
  };
  DispatchTable& table = GetDispatchTable();
  for (const KelpixMember& m : KelpixDispatchMembers()) {
    if (m.kind == TypeMemberKind::Property) {
      // The other four properties ask for a repaint as well; this one only marks the control as
      // changed.
      std::function<void()> notify = m.dispid == dispidIsCompareViewMode
                                         ? std::function<void()>([this] { OnIsCompareViewModeChanged(); })
                                         : std::function<void()>([this] { OnAppearanceChanged(); });
      table.MemberProperty(m.name, m.dispid, m.type, members.at(m.dispid), std::move(notify));
    } else {
      // The table takes types and names as two parallel lists. Their order is that of the
      // arguments, which the handlers read by index, as in a.String(0).
      std::vector<VARTYPE> types;
      std::vector<std::string> names;
      for (const auto& p : m.params) {
        types.push_back(p.type);
        names.push_back(p.name);
      }
      table.Method(m.name, m.dispid, m.type, std::move(types), methods.at(m.dispid), std::move(names));
    }
  }
}

IUnknown* CKelpixCtrl::GetInterface(REFIID riid) {
  // A nested object serves IObjectSafety; requests for other interfaces go on to the base class.
  if (IsEqualIID(riid, IID_IObjectSafety)) return static_cast<IObjectSafety*>(&m_xObjectSafety);
  return COleControl::GetInterface(riid);
}

void CKelpixCtrl::GetClassID(CLSID* pClsid) const { *pClsid = CLSID_KelpixCtrl; }

std::vector<CLSID> CKelpixCtrl::GetPropertyPageIDs() const { return {CLSID_KelpixPropPage}; }

// The Properties verb: the control's pages, modally, owned by its window.
HRESULT CKelpixCtrl::OnProperties(MSG*, HWND hwndParent, const RECT*) {
  // Before the control has a window of its own, the window passed in by the caller owns the pages.
  HWND owner = GetSafeHwnd();
  return ShowPropertyPagesModal(GetPropertyPageIDs(), owner ? owner : hwndParent);
}

BOOL CKelpixCtrl::GetTypeLibID(GUID* tlid, WORD* major, WORD* minor) const {
  *tlid = LIBID_KELPIXLib;
  *major = KELPIXLib_VerMajor;
  *minor = KELPIXLib_VerMinor;
  return TRUE;
}

void CKelpixCtrl::FireEndPlay() { FireEvent(eventidEndPlay); }
void CKelpixCtrl::FireEndRec() { FireEvent(eventidEndRec); }
void CKelpixCtrl::FireResultPitch(float result) { FireEvent(eventidResultPitch, {CVariant::Float(result)}); }

// The view asks this control for its colours, so a repaint is enough to show new ones and nothing
// is copied to the view here.
void CKelpixCtrl::OnAppearanceChanged() {
  SetModifiedFlag();
  if (HasView()) m_wndView.InvalidateRect(nullptr, TRUE);
}

void CKelpixCtrl::OnIsCompareViewModeChanged() { SetModifiedFlag(); }

// Runs for loading and for saving. The version goes first, then the base class's data, then the
// control's own properties; on loading, an absent property takes its default. Names and order
// belong to the stored form, so a change to them affects controls that are already saved.
void CKelpixCtrl::DoPropExchange(CPropExchange* pPX) {
  ExchangeVersion(pPX, kVersion, TRUE);
  COleControl::DoPropExchange(pPX);
  PX_Long(pPX, "ColorBG", m_colorBG, kDefaultColorBG);
  PX_Long(pPX, "ColorFG", m_colorFG, kDefaultColorFG);
  PX_Long(pPX, "RecTime", m_recTime, kDefaultRecTime);
  PX_Long(pPX, "ColorFG2", m_colorFG2, kDefaultColorFG2);
  PX_Long(pPX, "IsCompareViewMode", m_isCompareViewMode, kDefaultIsCompareViewMode);
}

// Both options are reported even when the control lacks the interface; the return value then
// carries the failed query.
HRESULT CKelpixCtrl::XObjectSafety::GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                                              DWORD* pdwEnabledOptions) {
  if (!pdwSupportedOptions || !pdwEnabledOptions) return E_POINTER;
  AFX_MANAGE_STATE(owner()->GetModuleState());
  IUnknown* p = nullptr;
  HRESULT hr = owner()->ExternalQueryInterface(riid, reinterpret_cast<void**>(&p));
  // The query only tests for the interface, so its reference is given back at once.
  if (p) p->Release();
  *pdwSupportedOptions = kSafetyOptions;
  *pdwEnabledOptions = kSafetyOptions;
  return hr;
}

HRESULT CKelpixCtrl::XObjectSafety::SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                                              DWORD dwEnabledOptions) {
  AFX_MANAGE_STATE(owner()->GetModuleState());
  IUnknown* p = nullptr;
  if (FAILED(owner()->ExternalQueryInterface(riid, reinterpret_cast<void**>(&p))) || !p) return E_NOINTERFACE;
  p->Release();
  // The mask selects options and the second argument gives their wanted values. A bit outside the
  // supported ones fails, and so does switching a supported one off. With the caller option as 1
  // and the data option as 2, mask 3 with value 3 gives S_OK, while mask 3 with value 1 gives
  // E_FAIL, because 3 & 1 is 1. A mask of 0 succeeds.
  if (dwOptionSetMask & ~kSafetyOptions) return E_FAIL;
  return (dwOptionSetMask & dwEnabledOptions) == dwOptionSetMask ? S_OK : E_FAIL;
}

// ---- Lifecycle ------------------------------------------------------------------

int CKelpixCtrl::OnCreate(CREATESTRUCT* cs) {
  if (COleControl::OnCreate(cs) == -1) return -1;
  // A view that cannot be created does not fail the control: it lives on without one, and HasView
  // guards the later calls.
  if (m_wndView.Create(CVoiceView::IDD, this)) {
    m_wndView.UpdateWindow();
    m_wndView.ShowWindow(SW_SHOW);
  }
  DeriveBaseUrl();
  return 0;
}

void CKelpixCtrl::DeriveBaseUrl() {
  IOleClientSite* site = GetClientSite();
  if (!site) return;
  ComPtr<IOleClientSite> hold(site);
  ComPtr<IMoniker> moniker;
  if (FAILED(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, moniker.Receive())) || !moniker) return;
  LPOLESTR displayName = nullptr;
  if (FAILED(moniker->GetDisplayName(nullptr, nullptr, &displayName))) displayName = nullptr;
  moniker.Reset();
  // The text is copied before the COM string is freed. CoTaskMemFree accepts null, so a failed
  // GetDisplayName needs no branch of its own.
  std::string name = displayName ? OleStrToUtf8(displayName) : std::string();
  bool isFile = displayName && name.size() >= 7 && kelpix::com::EqualsIgnoreCase(name.substr(0, 7), "file://");
  CoTaskMemFree(displayName);
  m_strBaseUrl = isFile ? GetModuleDirectory(TRUE) + "/" : std::string();
}

// Keeps the view over the whole client area; OnDraw therefore paints nothing itself.
void CKelpixCtrl::OnSize(UINT type, int cx, int cy) {
  COleControl::OnSize(type, cx, cy);
  if (HasView()) m_wndView.MoveWindow(0, 0, cx, cy, TRUE);
}

void CKelpixCtrl::OnDestroy() {
  COleControl::OnDestroy();
  if (HasView()) m_wndView.StopWave();
}

void CKelpixCtrl::OnDraw(HDC, const RECT&, const RECT&) {}

std::string CKelpixCtrl::GetModuleDirectory(BOOL cut) {
  // The whole path, however long: a cut-off path would name another directory.
  std::string path = GetExecutablePath();
  if (cut) {
    // The slash is cut as well: "/opt/app/viewer" gives "/opt/app" and "/viewer" gives an empty
    // text. DeriveBaseUrl puts the slash back.
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  return path;
}

bool CKelpixCtrl::FileExists(const std::string& path) {
  if (path.empty()) return false;
  glob_t found{};
  // GLOB_PERIOD lets a wildcard match names with a leading dot. Sorting is skipped, since only the
  // presence of a match counts.
  int rc = glob(SearchPattern(path).c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &found);
  bool exists = rc == 0 && found.gl_pathc > 0;
  globfree(&found);
  return exists;
}

// ---- Command flows ----------------------------------------------------------------

bool CKelpixCtrl::ResolveName(const std::string& name, std::string& target, const char* localName,
                              bool keepUrlOnFailure, std::string* error) {
  // The HTTP test looks at the joined text. With the base "/opt/app/", "a.wav" becomes
  // "/opt/app/a.wav" and the method returns true at once, without checking that the file exists.
  target = m_strBaseUrl + CString(name);
  if (!IsHttpName(target)) return true;

  DWORD service = AFX_INET_SERVICE_UNK;
  std::string server, object;
  INTERNET_PORT port = 80;
  AfxParseURL(target.c_str(), service, server, object, port);
  // Each caller passes its own fixed file name, so downloading a comparison file does not
  // overwrite the current one.
  const std::string local = GetTempDirectory() + "/" + localName;
  bool ok = false;
  try {
    CHttpDownloader downloader;
    // Only a recording replaces the earlier file: an error page, an empty
    // answer or any other body is a failed download.
    downloader.SetBodyCheck([](const std::string& path, std::string& reason) {
      if (IsReadableWave(path, reason)) return true;
      reason = "the server sent " +
               (FileSize(path) == 0 ? std::string("an empty answer, not a WAV file") : "a file that is " + reason);
      return false;
    });
    ok = downloader.Download(server, port, object, local, service == AFX_INET_SERVICE_HTTPS);
    if (!ok && error) *error = downloader.ErrorText();
  } catch (...) {
    // An exception leaves the target by the same rule as a plain failure, the URL or nothing, so
    // later calls find the same state in both cases.
    if (!keepUrlOnFailure) target.clear();
    throw;
  }
  if (ok)
    target = local;
  else if (!keepUrlOnFailure)
    target.clear();
  return ok;
}

std::string CKelpixCtrl::GetVersion() { return "Kelpix Ver 1.0"; }

std::string CKelpixCtrl::GetBaseUrl() { return m_strBaseUrl; }

void CKelpixCtrl::LoadWavFile(const std::string& fileUri) {
  if (!HasView()) return;
  std::string error;
  // The target is the view's current file, which changes even when the download fails: the URL
  // kept there gives the error its text and lets DoPlayWav recognise the failure. The throw comes
  // before ReadWave, so that call does not replace the samples.
  if (!ResolveName(fileUri, m_wndView.m_strCurFile, "webout.wav", true, &error))
    throw CDispatchException(kDownloadFailed, m_wndView.m_strCurFile + " could not be downloaded: " + error);
  m_wndView.ReadWave(m_wndView.m_strCurFile.c_str(), m_wndView.m_pSamples, m_wndView.m_nSamples);
}

// The URL test applies only while the view is idle; in other states the view itself decides what a
// play request does.
void CKelpixCtrl::DoPlayWav() {
  if (!HasView()) return;
  // After a failed download the current file is still the URL: nothing can
  // play and no EndPlay would come, so the caller learns it here.
  if (m_wndView.m_nState == CVoiceView::STATE_IDLE && IsHttpName(m_wndView.m_strCurFile))
    throw CDispatchException(kDownloadFailed, m_wndView.m_strCurFile + " was not downloaded: there is nothing to play");
  m_wndView.PlayWave();
}

void CKelpixCtrl::DoStopWav() {
  if (!HasView()) return;
  m_wndView.StopWave();
}

void CKelpixCtrl::DoRecWav() {
  if (!HasView()) return;
  // Cleared before the take starts, since a name left by an earlier comparison would otherwise
  // still be set during it.
  m_wndView.m_strCompFile.clear();
  m_wndView.RecordWave();
}

template <class Start>
void CKelpixCtrl::WithComparisonFile(const std::string& compFileName, Start start) {
  if (!HasView()) return;
  // The result needs no test: a failed download empties the path, FileExists is false for an empty
  // path, and the page gets -1 through the event. Without a view the method has already returned
  // and no event is fired.
  ResolveName(compFileName, m_wndView.m_strCompFile, "webout2.wav", false);
  // A name that exists but is no wave file (a directory, a text file, a
  // pattern) cannot be compared: it is answered as a missing one, and no
  // take is recorded against it.
  std::string reason;
  if (FileExists(m_wndView.m_strCompFile) && IsReadableWave(m_wndView.m_strCompFile, reason))
    start();
  else
    FireResultPitch(-1.0f);
}

void CKelpixCtrl::DoRecWavWithComp(const std::string& compFileName) {
  WithComparisonFile(compFileName, [this] { m_wndView.RecordWave(); });
}

void CKelpixCtrl::DoCompareWave(const std::string& compFileName) {
  WithComparisonFile(compFileName, [this] { m_wndView.CompareWave(); });
}

void CKelpixCtrl::DoExitApp(const std::string& appName) {
  // With a null class name the window title alone decides, whatever the window's class.
  HWND target = FindWindowA(nullptr, CString(appName).c_str());
  if (target) {
    // The close may destroy the window before the quit is posted; the quit
    // then goes to the window's thread, so that it is not lost.
    const DWORD thread = GetWindowThreadId(target);
    ::PostMessage(target, WM_CLOSE, 0, 0);
    if (!::PostMessage(target, WM_QUIT, 0, 0) && thread != 0) ::PostThreadMessage(thread, WM_QUIT, 0, 0);
    return;
  }
  std::string caption = GetModuleState()->AppName();
  MessageBox("Not found window", caption.c_str(), MB_OK);
}

void CKelpixCtrl::AboutBox() {
  CDialog about(IDD_ABOUTBOX_KELPIX);
  // Modal, so the automation call returns only after the box has been closed.
  about.DoModal();
}
