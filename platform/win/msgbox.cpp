/*
 * Packs each message box into a MessageBoxRequest and passes it to one process-wide handler, whose
 * return value is the answer; null text becomes an empty string and a null caption becomes
 * "Error".
 */
#include "platform/win/msgbox.h"

#include <cstdio>
#include <mutex>

#include "platform/base/appname.h"

namespace {
std::mutex g_mutex;
MessageBoxHandler g_handler;

int DefaultHandler(const MessageBoxRequest& r) {
  std::fprintf(stderr, "%s: %s\n", r.caption.c_str(), r.text.c_str());
  return IDOK;
}
}  // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  MessageBoxHandler old = std::move(g_handler);
  g_handler = std::move(handler);
  return old;
}

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  MessageBoxRequest r;
  r.owner = owner;
  r.text = text ? text : "";
  r.caption = caption ? caption : "Error";
  r.type = type;
  MessageBoxHandler handler;
  {
    // The lock covers only the copy, so a box that waits for its answer does not block other
    // threads' boxes.
    std::lock_guard<std::mutex> lock(g_mutex);
    handler = g_handler;
  }
  return handler ? handler(r) : DefaultHandler(r);
}

int AfxMessageBox(const char* text, UINT type, UINT /*helpId*/) {
  std::string caption = AfxGetAppName();
  return MessageBoxA(nullptr, text, caption.c_str(), type);
}
