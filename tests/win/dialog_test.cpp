/*
 * Drives dialogs built from templates that RegisterTemplates registers in code. CTestDialog
 * appends an entry to m_log in its overrides, so a test can compare the order of creation,
 * initialisation and data exchange with an expected list. Modal dialogs and message boxes get
 * their answers from handlers that the tests install. These handlers capture locals of the test by
 * reference, so the previous handler has to be put back before the test returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/appname.h"
#include "platform/win/dialog.h"

namespace {

// The failure cases below ask for 12345 and 4321, so neither number may be given to a template
// here.
constexpr UINT kChildTemplate = 901;
constexpr UINT kAboutTemplate = 902;

// Called at the start of each test that opens a CTestDialog, so that any of them can run alone.
// Later calls register the same ids again with equal contents.
void RegisterTemplates() {
  DialogTemplate child;
  child.style = WS_CHILD | WS_VISIBLE | DS_SETFONT;
  // Dialog units, not pixels: ModelessChildFromTemplate converts 220 and 67 to the client size it
  // expects.
  child.cx = 220;
  child.cy = 67;
  child.fontSize = 9;
  RegisterDialogTemplate(kChildTemplate, child);

  DialogTemplate about;
  about.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  about.x = 34;
  about.y = 22;
  about.cx = 260;
  about.cy = 55;
  about.caption = "About Box";
  // The modal test reads these by position: the text at index 0 and the IDOK button at index 1.
  about.controls = {{"STATIC", IDC_STATIC, "First line", 40, 10, 170, 8, 0}, {"BUTTON", IDOK, "OK", 221, 7, 32, 14, 0}};
  RegisterDialogTemplate(kAboutTemplate, about);
}

class CTestDialog : public CDialog {
 public:
  // DoModal takes no template id, so the modal tests pass theirs here; the modeless ones name it
  // in Create.
  explicit CTestDialog(UINT id = kChildTemplate, CWnd* parent = nullptr) : CDialog(id, parent) {}
  std::vector<std::string> m_log;
  BOOL m_swallowKeys = FALSE;

 protected:
  int OnCreate(CREATESTRUCT* cs) override {
    m_log.push_back("create");
    return CDialog::OnCreate(cs);
  }
  BOOL OnInitDialog() override {
    // Records the visibility at this moment: the tests expect 0, so the dialog must not be shown
    // before it is initialised.
    m_log.push_back("init visible=" + std::to_string(IsWindowVisible()));
    return CDialog::OnInitDialog();
  }
  void DoDataExchange(CDataExchange* dx) override { m_log.push_back(dx->m_bSaveAndValidate ? "save" : "load"); }
  // Returning TRUE marks the message as handled, so CDialog does not get to see Enter or Escape
  // and cannot end the dialog on them.
  BOOL PreTranslateMessage(MSG* msg) override {
    if (m_swallowKeys && (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) &&
        (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN))
      return TRUE;
    return CDialog::PreTranslateMessage(msg);
  }
};

// The condition is never true and the time limit is 0, so this handles what is already queued
// instead of waiting.
void Pump() {
  PumpMessagesUntil([] { return false; }, 0);
}

}  // namespace

TEST(Dialog, ModelessChildFromTemplate) {
  RegisterTemplates();
  CWnd parent;
  ASSERT_TRUE(parent.Create(nullptr, "control", WS_VISIBLE, RECT{0, 0, 400, 200}, nullptr));
  CTestDialog dlg;
  ASSERT_TRUE(dlg.Create(kChildTemplate, &parent));
  EXPECT_EQ(dlg.m_log, (std::vector<std::string>{"create", "init visible=0", "load"}));
  EXPECT_TRUE(dlg.IsWindowVisible());
  EXPECT_EQ(dlg.GetParent(), &parent);
  RECT r;
  dlg.GetClientRect(&r);
  // Four horizontal units make one base width and eight vertical units one base height.
  // Multiplying first matters: 67 / 8 alone would be cut to 8.
  EXPECT_EQ(r.right, 220 * DIALOG_BASE_UNIT_X / 4);
  EXPECT_EQ(r.bottom, 67 * DIALOG_BASE_UNIT_Y / 8);
  EXPECT_EQ(FindWindowA("#32770", nullptr), nullptr);  // a child, not top-level

  CTestDialog missing;
  EXPECT_FALSE(missing.Create(12345, &parent));
  EXPECT_EQ(missing.m_hWnd, nullptr);
}

TEST(Dialog, EnterAndEscapeEndAPlainDialogButNotOneThatSwallowsThem) {
  RegisterTemplates();
  CWnd parent;
  ASSERT_TRUE(parent.Create(nullptr, "control", WS_VISIBLE, RECT{0, 0, 400, 200}, nullptr));
  for (WPARAM key : {VK_ESCAPE, VK_RETURN}) {
    for (BOOL swallow : {FALSE, TRUE}) {
      CTestDialog dlg;
      dlg.m_swallowKeys = swallow;
      ASSERT_TRUE(dlg.Create(kChildTemplate, &parent));
      // Drops the entries from creation, so that whatever is logged afterwards comes from the
      // keys.
      dlg.m_log.clear();
      dlg.PostMessage(WM_KEYDOWN, key, 1);
      dlg.PostMessage(WM_KEYUP, key, 1);
      Pump();
      EXPECT_EQ(dlg.IsWindowVisible(), swallow) << "key " << key;
      // Unswallowed Enter leaves "save" in the log; Escape ends the dialog without saving, and
      // swallowed keys leave both log and visibility alone.
      EXPECT_EQ(dlg.m_log.empty(), swallow || key == VK_ESCAPE) << "Enter saves the data";
    }
  }
}

TEST(Dialog, ModalGoesToTheHandlerWithTheTemplate) {
  RegisterTemplates();
  CWnd owner;
  ASSERT_TRUE(owner.Create(nullptr, "owner", WS_VISIBLE, RECT{0, 0, 100, 100}, nullptr));
  std::vector<DialogRequest> seen;
  // Captured by reference, so the loop can change the handler's answer without installing it
  // again.
  INT_PTR answer = IDCANCEL;
  DialogHandler old = SetDialogHandler([&](const DialogRequest& r) {
    seen.push_back(r);
    EXPECT_TRUE(IsWindow(r.dialog));
    return answer;
  });
  struct Case {
    INT_PTR answer;
    INT_PTR result;
    std::vector<std::string> log;
  };
  // The answer comes back unchanged in all three cases, but just IDOK adds a "save".
  for (const Case& c : {Case{IDCANCEL, IDCANCEL, {"create", "init visible=0", "load"}},
                        Case{IDOK, IDOK, {"create", "init visible=0", "load", "save"}},
                        Case{IDYES, IDYES, {"create", "init visible=0", "load"}}}) {
    answer = c.answer;
    CTestDialog dlg(kAboutTemplate, &owner);
    EXPECT_EQ(dlg.DoModal(), c.result);
    EXPECT_EQ(dlg.m_log, c.log);
    EXPECT_EQ(dlg.m_hWnd, nullptr);
  }
  ASSERT_EQ(seen.size(), 3u);
  // Refers into seen, so nothing may be added to seen while r is in use.
  const DialogRequest& r = seen[0];
  EXPECT_EQ(r.templateId, kAboutTemplate);
  EXPECT_EQ(r.owner, owner.m_hWnd);
  EXPECT_EQ(r.tmpl.caption, "About Box");
  ASSERT_EQ(r.tmpl.controls.size(), 2u);
  EXPECT_EQ(r.tmpl.controls[0].text, "First line");
  EXPECT_EQ(r.tmpl.controls[1].id, IDOK);

  SetDialogHandler(old);  // the default answers IDOK
  CTestDialog plain(kAboutTemplate);
  EXPECT_EQ(plain.DoModal(), IDOK);
  CTestDialog missing(4321);
  // A missing template gives -1, which differs from the button ids a dialog answers with.
  EXPECT_EQ(missing.DoModal(), -1);
}

TEST(Dialog, WindowMessageBoxIsOwnedAndCaptionedWithTheAppName) {
  CWnd w;
  ASSERT_TRUE(w.Create(nullptr, "owner", 0, RECT{0, 0, 10, 10}, nullptr));
  AfxSetAppName("kelpixwin");
  std::vector<MessageBoxRequest> seen;
  MessageBoxHandler old = SetMessageBoxHandler([&](const MessageBoxRequest& r) {
    seen.push_back(r);
    // IDOK is returned even for the MB_YESNO box, which has no such button, so the second check
    // shows that the handler's answer is passed through as it is.
    return IDOK;
  });
  EXPECT_EQ(w.MessageBox("Not found window"), IDOK);
  EXPECT_EQ(w.MessageBox("t", "Own caption", MB_YESNO), IDOK);
  SetMessageBoxHandler(old);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].owner, w.m_hWnd);
  EXPECT_EQ(seen[0].text, "Not found window");
  EXPECT_EQ(seen[0].caption, "kelpixwin");
  EXPECT_EQ(seen[0].type, MB_OK);
  EXPECT_EQ(seen[1].caption, "Own caption");
  EXPECT_EQ(seen[1].type, MB_YESNO);
}
