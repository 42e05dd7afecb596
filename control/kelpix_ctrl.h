// CKelpixCtrl: the voice-intonation control a page embeds and drives
// through _DKelpix, listening to _DKelpixEvents.
#pragma once

#include <string>

#include "control/resources.h"
#include "platform/com/objsafe.h"
#include "platform/ctl/olecontrol.h"
#include "view/view_parent.h"
#include "view/voice_view.h"

class CKelpixCtrl : public COleControl, public IVoiceViewParent {
  DECLARE_DYNAMIC(CKelpixCtrl)
 public:
  // Run-time misc status.
  static constexpr DWORD kMiscStatus = OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INSIDEOUT |
                                       OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;
  static_assert(kMiscStatus == 0x20191);
  // The persisted version: 1.0, major version in the high word.
  static constexpr DWORD kVersion = 0x10000;

  CKelpixCtrl();

  // The class factory's creator: a new control (the inner unknown when
  // `outer` aggregates it).
  static HRESULT CreateObject(IUnknown* outer, REFIID riid, void** ppv);

  // Path of the executable of the running process; with `cut`, only its
  // directory (the part before the last '/', empty when there is none).
  static std::string GetModuleDirectory(BOOL cut);
  // Whether the path names something on disk: a file or a directory;
  // '*' and '?' in its last component match as a search pattern.
  static bool FileExists(const std::string& path);

  // What the view reads of its parent control, and the events it fires
  // through it.
  COLORREF GetColorBG() const override { return static_cast<COLORREF>(m_colorBG); }
  COLORREF GetColorFG() const override { return static_cast<COLORREF>(m_colorFG); }
  COLORREF GetColorFG2() const override { return static_cast<COLORREF>(m_colorFG2); }
  LONG GetRecTime() const override { return m_recTime; }
  BOOL GetIsCompareViewMode() const override { return m_isCompareViewMode; }
  void FireEndPlay() override;
  void FireEndRec() override;
  void FireResultPitch(float result) override;

  // The automation methods (the dispatch table calls these).
  std::string GetVersion();
  void LoadWavFile(const std::string& fileUri);
  void DoPlayWav();
  void DoStopWav();
  void DoRecWav();
  void DoExitApp(const std::string& appName);
  void DoRecWavWithComp(const std::string& compFileName);
  std::string GetBaseUrl();
  void DoCompareWave(const std::string& compFileName);
  void AboutBox();

  CVoiceView m_wndView;

 protected:
  ~CKelpixCtrl() override;
  IUnknown* GetInterface(REFIID riid) override;
  void DoPropExchange(CPropExchange* pPX) override;
  void OnDraw(HDC hdc, const RECT& rcBounds, const RECT& rcInvalid) override;
  void GetClassID(CLSID* pClsid) const override;
  UINT GetUserTypeNameID() const override { return IDS_KELPIX; }
  DWORD GetMiscStatus() const override { return kMiscStatus; }
  std::vector<CLSID> GetPropertyPageIDs() const override;
  HRESULT OnProperties(MSG* lpmsg, HWND hwndParent, const RECT* lprcPosRect) override;
  BOOL GetTypeLibID(GUID* tlid, WORD* major, WORD* minor) const override;

  int OnCreate(CREATESTRUCT* cs) override;
  void OnSize(UINT type, int cx, int cy) override;
  void OnDestroy() override;

 private:
  class XObjectSafety final : public CNestedInterface<IObjectSafety, CKelpixCtrl> {
   public:
    using CNestedInterface::CNestedInterface;
    HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) override;
    HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) override;
  };

  void BuildDispatchTable();
  // Change notifications.
  void OnAppearanceChanged();
  void OnIsCompareViewModeChanged();
  // Sets m_strBaseUrl from the container's moniker.
  void DeriveBaseUrl();
  // Puts the base URL in front of `name` into `target` and, for an HTTP
  // name, downloads it into `localName` in the temporary directory; then
  // `target` holds the local file, or after a failed download the URL
  // (keepUrlOnFailure) or nothing. False after a failed download, with the
  // reason in `error`; a failed download leaves the earlier file as it was,
  // and only a WAV file the view can read counts as downloaded.
  bool ResolveName(const std::string& name, std::string& target, const char* localName, bool keepUrlOnFailure,
                   std::string* error = nullptr);
  // DoRecWavWithComp and DoCompareWave: resolve the comparison file, then
  // run `start` on the view, or fire ResultPitch(-1) when there is no wave
  // file of that name that the view can read.
  template <class Start>
  void WithComparisonFile(const std::string& compFileName, Start start);
  bool HasView() const { return m_wndView.GetSafeHwnd() != nullptr; }

  XObjectSafety m_xObjectSafety{this};
  std::string m_strBaseUrl;
  LONG m_colorBG;
  LONG m_colorFG;
  LONG m_recTime;
  LONG m_colorFG2;
  BOOL m_isCompareViewMode;
};
