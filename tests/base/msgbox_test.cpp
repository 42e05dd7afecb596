/*
 * Checks how a program name is derived from a path and how message boxes reach an installed
 * handler instead of a user. The handler is shared by the threads of the process, so each test
 * keeps the one it replaces and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/appname.h"
#include "platform/win/msgbox.h"

TEST(AppName, FileNameWithoutExtension) {
  EXPECT_EQ(AppNameFromPath("/usr/lib/kelpix/kelpix.so"), "kelpix");
  EXPECT_EQ(AppNameFromPath("kelpix"), "kelpix");
  // The dot belongs to a directory and must not be taken for an extension.
  EXPECT_EQ(AppNameFromPath("/a.b/c"), "c");
  EXPECT_EQ(AppNameFromPath("/x/.hidden"), ".hidden");
}

TEST(MessageBox, HandlerSeesTextCaptionAndButtons) {
  std::vector<MessageBoxRequest> seen;
  auto old = SetMessageBoxHandler([&](const MessageBoxRequest& r) {
    seen.push_back(r);
    // The answer is passed on unchanged, even for a box that offers only OK.
    return IDCANCEL;
  });
  AfxSetAppName("kelpixtest");
  EXPECT_EQ(AfxMessageBox("Unable to write to file", MB_OK), IDCANCEL);
  EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_YESNO), IDCANCEL);
  SetMessageBoxHandler(old);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "Unable to write to file");
  EXPECT_EQ(seen[0].caption, "kelpixtest");
  EXPECT_EQ(seen[0].type, MB_OK);
  EXPECT_EQ(seen[1].type, MB_YESNO);
}

TEST(MessageBox, CalledFromSeveralThreads) {
  std::atomic<int> calls{0};
  auto old = SetMessageBoxHandler([&](const MessageBoxRequest&) { return ++calls, IDOK; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([] {
      for (int k = 0; k < 50; ++k) AfxMessageBox("x");
    });
  for (auto& t : ts) t.join();
  SetMessageBoxHandler(old);
  EXPECT_EQ(calls.load(), 200);
}
