// Dialogs made from templates.
//
// Templates are data that a module registers by id before use
// (RegisterDialogTemplate); sizes and positions are in dialog units. One
// horizontal unit is DIALOG_BASE_UNIT_X / 4 pixels and one vertical unit
// DIALOG_BASE_UNIT_Y / 8 pixels, whatever the template's font (so 220 x 67
// units are 330 x 109 pixels).
//
// Modeless: CDialog::Create(id, parent) makes the window from the template
// (style, position, size, caption; class name "#32770") as a child of
// parent, or top-level without one. It gets WM_CREATE, WM_SIZE, then
// WM_INITDIALOG (OnInitDialog, whose base runs DoDataExchange with
// m_bSaveAndValidate FALSE), then it is shown when the style says
// WS_VISIBLE. Controls of the template are not made into windows: a host
// that shows a dialog renders them from the template.
//
// Modal: DoModal makes the dialog hidden and top-level (owner: the parent
// given to the constructor), runs OnInitDialog, then asks the installed
// dialog handler, which learns template id, template, owner and the
// dialog's window and returns the button chosen (default handler: IDOK).
// The answer goes through the dialog's own handling (IDOK -> OnOK, which
// runs DoDataExchange with m_bSaveAndValidate TRUE; IDCANCEL -> OnCancel),
// the window is destroyed and DoModal returns the result given to
// EndDialog. -1 when the template is not registered.
//
// Keys: CDialog::PreTranslateMessage turns WM_KEYDOWN of VK_RETURN into
// WM_COMMAND IDOK and of VK_ESCAPE into WM_COMMAND IDCANCEL (EndDialog then
// hides a modeless dialog).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win/window.h"

constexpr int DIALOG_BASE_UNIT_X = 6;
constexpr int DIALOG_BASE_UNIT_Y = 13;

constexpr int IDC_STATIC = -1;

struct DialogControl {
  std::string className;  // "STATIC", "BUTTON", "ICON" (a static icon)...
  int id = IDC_STATIC;
  std::string text;  // caption, or the resource name of an icon
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0;
};

struct DialogTemplate {
  DWORD style = WS_CHILD | WS_VISIBLE;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::string caption;
  std::string fontName;
  int fontSize = 0;
  std::vector<DialogControl> controls;
};

// Registers (or replaces) a template; any thread.
void RegisterDialogTemplate(UINT id, DialogTemplate tmpl);
// A copy of a registered template; false when there is none.
bool GetDialogTemplate(UINT id, DialogTemplate* out);

// Dialog units to pixels.
RECT DialogUnitsToPixels(int x, int y, int cx, int cy);

struct DialogRequest {
  UINT templateId = 0;
  HWND owner = nullptr;
  HWND dialog = nullptr;  // the dialog's (hidden) window
  DialogTemplate tmpl;
};

using DialogHandler = std::function<INT_PTR(const DialogRequest&)>;
// Installs the modal dialog handler (empty: the default, which answers
// IDOK); returns the previous one. It runs on the thread of DoModal.
DialogHandler SetDialogHandler(DialogHandler handler);

class CDataExchange {
 public:
  CDataExchange(CWnd* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
  CWnd* m_pDlgWnd;
  BOOL m_bSaveAndValidate;  // TRUE: controls to members
};

class CDialog : public CWnd {
  DECLARE_DYNAMIC(CDialog)
 public:
  CDialog() = default;
  explicit CDialog(UINT templateId, CWnd* parent = nullptr) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

  // Modeless dialog from a template; FALSE when the template is not
  // registered or the window cannot be made.
  using CWnd::Create;
  virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
  virtual INT_PTR DoModal();
  void EndDialog(int result);
  // Runs DoDataExchange; returns TRUE (there are no controls to fail).
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

  UINT m_nIDTemplate = 0;
  CWnd* m_pParentWnd = nullptr;

 protected:
  virtual void DoDataExchange(CDataExchange* dx);
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

 private:
  BOOL CreateFromTemplate(UINT templateId, CWnd* parent, bool modal, DialogTemplate* tmpl);
  bool m_bEnded = false;
  int m_nResult = 0;
};
