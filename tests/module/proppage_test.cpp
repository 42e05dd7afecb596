// The property page and the property frame the Properties verb opens.
#include <gtest/gtest.h>

#include "control/kelpix_ids.h"
#include "control/proppage.h"
#include "control/resources.h"

namespace {

struct PageModule : AFX_MODULE_STATE {
  PageModule() { InstallKelpixResources(this); }
};

TEST(PropertyFrame, ShowsEachPageModallyThroughTheDialogHandler) {
  PageModule module;
  // The local factory itself is not counted as a module object. Objects() is 2 while the dialog is
  // up and must be 0 at the end, although this factory is still in scope then.
  CClassFactory factory(&module, CLSID_KelpixPropPage, "KELPIX.KelpixPropPage.1", &CreateKelpixPropPage);
  AFX_MANAGE_STATE(&module);

  CWnd owner;
  ASSERT_TRUE(owner.Create(nullptr, "container", 0, RECT{0, 0, 100, 100}, nullptr));
  std::vector<DialogRequest> seen;
  INT_PTR answer = IDCANCEL;
  // The handler captures `answer` by reference, so assigning IDOK between the two calls changes
  // the reply of the second dialog.
  DialogHandler old = SetDialogHandler([&](const DialogRequest& r) {
    seen.push_back(r);
    EXPECT_EQ(module.m_counters.Objects(), 2);  // the frame holds the factory and the page
    return answer;
  });

  // Both calls must return S_OK, whether the dialog is cancelled here or confirmed below.
  EXPECT_EQ(ShowPropertyPagesModal({CLSID_KelpixPropPage}, owner.m_hWnd), S_OK);
  answer = IDOK;
  EXPECT_EQ(ShowPropertyPagesModal({CLSID_KelpixPropPage}, nullptr), S_OK);
  // No factory for this class exists in the module, so the call fails before a dialog is shown and
  // `seen` stays at two entries.
  EXPECT_EQ(ShowPropertyPagesModal({CLSID_KelpixCtrl}, nullptr), CLASS_E_CLASSNOTAVAILABLE);
  // Put back before the ASSERT lines: a failing ASSERT returns from the test and would leave a
  // handler installed that refers to dead locals.
  SetDialogHandler(old);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].templateId, IDD_PROPPAGE_KELPIX);
  EXPECT_EQ(seen[0].owner, owner.m_hWnd);
  EXPECT_EQ(seen[1].owner, nullptr);
  EXPECT_EQ(seen[0].tmpl.caption, "General");
  ASSERT_EQ(seen[0].tmpl.controls.size(), 1u);
  EXPECT_EQ(seen[0].tmpl.controls[0].text,
            "TODO: Place controls to manipulate properties of Kelpix Control on this dialog.");
  EXPECT_EQ(module.m_counters.Objects(), 0);
  owner.DestroyWindow();

  // The page object is a page and nothing more.
  ComPtr<IUnknown> page, none;
  ASSERT_EQ(CreateKelpixPropPage(nullptr, IID_IUnknown, page.ReceiveVoid()), S_OK);
  EXPECT_EQ(page.As(IID_IDispatch, &none), E_NOINTERFACE);
}

}  // namespace
