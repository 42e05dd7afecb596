/*
 * Runs dialogs on two pieces of process-wide state guarded by one mutex: the templates by id and
 * the handler that answers modal dialogs. Create and DoModal both go through CreateFromTemplate,
 * which copies the template, makes a hidden window and sends WM_INITDIALOG. DoModal then sends the
 * handler's answer as WM_COMMAND, so it takes the same route through OnOK or OnCancel to EndDialog
 * as a key press does. EndDialog only records the result and hides the window; DoModal destroys it
 * afterwards.
 */
#include "platform/win/dialog.h"

#include <map>
#include <mutex>

namespace {
std::mutex g_mutex;
std::map<UINT, DialogTemplate>& Templates() {
  static auto* t = new std::map<UINT, DialogTemplate>;
  return *t;
}
DialogHandler& Handler() {
  static auto* h = new DialogHandler;
  return *h;
}
}  // namespace

void RegisterDialogTemplate(UINT id, DialogTemplate tmpl) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Templates()[id] = std::move(tmpl);
}

bool GetDialogTemplate(UINT id, DialogTemplate* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Templates().find(id);
  if (it == Templates().end()) return false;
  if (out) *out = it->second;
  return true;
}

RECT DialogUnitsToPixels(int x, int y, int cx, int cy) {
  auto px = [](int v) { return v * DIALOG_BASE_UNIT_X / 4; };
  auto py = [](int v) { return v * DIALOG_BASE_UNIT_Y / 8; };
  // Position and size are converted separately and each drops its fraction, so the pixel size does
  // not depend on the position: x = 1 and cx = 1 give a right edge of 1 + 1 = 2, where px(2) would
  // be 3.
  return RECT{px(x), py(y), px(x) + px(cx), py(y) + py(cy)};
}

DialogHandler SetDialogHandler(DialogHandler handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  DialogHandler old = std::move(Handler());
  Handler() = std::move(handler);
  return old;
}

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BOOL CDialog::CreateFromTemplate(UINT templateId, CWnd* parent, bool modal, DialogTemplate* tmpl) {
  if (!GetDialogTemplate(templateId, tmpl)) return FALSE;
  m_nIDTemplate = templateId;
  // Cleared before WM_INITDIALOG goes out, since OnInitDialog may already call EndDialog and that
  // result must last.
  m_bEnded = false;
  m_nResult = 0;
  DWORD style = tmpl->style;
  CWnd* windowParent = parent;
  if (modal) {  // top-level and hidden until the handler has answered
    style &= ~(WS_CHILD | WS_VISIBLE);
    style |= WS_POPUP;
    windowParent = nullptr;
  }
  RECT r = DialogUnitsToPixels(tmpl->x, tmpl->y, tmpl->cx, tmpl->cy);
  if (!CWnd::Create("#32770", tmpl->caption.c_str(), style & ~WS_VISIBLE, r, windowParent)) return FALSE;
  SetWindowBackground(m_hWnd, 0x00F0F0F0);
  SendMessage(WM_INITDIALOG, 0, 0);
  // Handling WM_INITDIALOG may have destroyed the window or ended the dialog, so both are checked
  // first. A modal style has lost WS_VISIBLE above and stays hidden.
  if (m_hWnd && (style & WS_VISIBLE) && !m_bEnded) ShowWindow(SW_SHOW);
  return m_hWnd ? TRUE : FALSE;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  if (parent) m_pParentWnd = parent;
  DialogTemplate tmpl;
  return CreateFromTemplate(templateId, m_pParentWnd, false, &tmpl);
}

INT_PTR CDialog::DoModal() {
  DialogTemplate tmpl;
  if (!CreateFromTemplate(m_nIDTemplate, nullptr, true, &tmpl)) return -1;
  if (!m_bEnded) {
    DialogRequest req;
    req.templateId = m_nIDTemplate;
    req.owner = m_pParentWnd ? m_pParentWnd->m_hWnd.load() : nullptr;
    req.dialog = m_hWnd;
    req.tmpl = std::move(tmpl);
    DialogHandler handler;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Copied so that the call runs without the lock; the handler can then open another dialog or
      // replace itself without a deadlock.
      handler = Handler();
    }
    INT_PTR answer = handler ? handler(req) : IDOK;
    if (!m_bEnded && m_hWnd) SendMessage(WM_COMMAND, static_cast<WPARAM>(answer), 0);
    // CDialog::OnCommand acts only on IDOK and IDCANCEL. If nothing else handles an answer of
    // IDYES (6), the dialog is still open here and DoModal returns 6.
    if (!m_bEnded) EndDialog(static_cast<int>(answer));
  }
  DestroyWindow();
  return m_nResult;
}

void CDialog::EndDialog(int result) {
  m_bEnded = true;
  m_nResult = result;
  if (m_hWnd) ShowWindow(SW_HIDE);
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN && msg->hwnd && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) {
    SendMessage(WM_COMMAND, msg->wParam == VK_RETURN ? IDOK : IDCANCEL, 0);
    return TRUE;
  }
  return FALSE;
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_INITDIALOG && !DispatchToMessageMap(message, wParam, lParam, result)) {
    if (result) *result = OnInitDialog();
    return TRUE;
  }
  return CWnd::OnWndMsg(message, wParam, lParam, result);
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
  switch (LOWORD(static_cast<DWORD>(wParam))) {
    case IDOK:
      OnOK();
      return TRUE;
    case IDCANCEL:
      OnCancel();
      return TRUE;
    default:
      return FALSE;
  }
}
