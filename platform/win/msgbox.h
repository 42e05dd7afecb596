// Message boxes. There is no desktop here: every message box goes to a
// handler that the host installs (a desktop host shows it, a test records
// it). The default handler writes the text to standard error and answers
// IDOK.
#pragma once

#include <functional>
#include <string>

#include "platform/base/types.h"

constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_ICONERROR = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

struct MessageBoxRequest {
  HWND owner = nullptr;  // owning window, or null
  std::string text;
  std::string caption;
  UINT type = MB_OK;  // buttons and icon
};

using MessageBoxHandler = std::function<int(const MessageBoxRequest&)>;

// Installs a handler (an empty one restores the default); returns the previous one.
// The handler may be called on any thread, and from several at once.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// Shows a modal message box; returns the button chosen.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
// The framework's message box: caption is the application name, no owner given.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);
