// Message boxes and dialogs of the control, shown on the console.

#include "host/container/container.h"
#include "host/container/container_internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/win/dialog.h"
#include "platform/win/msgbox.h"

namespace {

// A sound thread may show one too.
std::atomic<int> g_messageBoxes{0};

// What the control's WAV reader says of a file it cannot take, in a user's words.
std::string PlainMessage(const std::string& text) {
  static const char* const readerTexts[] = {"Error descending into file", "Error descending in wave file",
                                            "Error ascending in File", "error reading data chunk"};
  for (const char* t : readerTexts)
    if (text == t) return "the control cannot play the file: not a WAV file";
  return text;
}

}  // namespace

int MessageBoxesShown() { return g_messageBoxes; }

void InstallConsoleHandlers() {
  SetMessageBoxHandler([](const MessageBoxRequest& r) {
    ++g_messageBoxes;
    std::fflush(stdout);
    const std::string text = PlainMessage(r.text);
    // The default caption is the module's name, which would say "kelpix" twice.
    if (r.caption.empty() || strcasecmp(r.caption.c_str(), "kelpix") == 0)
      std::fprintf(stderr, "kelpix: %s\n", text.c_str());
    else
      std::fprintf(stderr, "kelpix: %s: %s\n", r.caption.c_str(), text.c_str());
    switch (r.type & 0xF) {
      case MB_YESNO:
        return IDYES;
      default:
        return IDOK;
    }
  });
  SetDialogHandler([](const DialogRequest& r) -> INT_PTR {
    std::fflush(stdout);
    std::fprintf(stderr, "kelpix: dialog \"%s\"\n", r.tmpl.caption.c_str());
    for (const DialogControl& c : r.tmpl.controls)
      if (!c.text.empty() && c.className != "ICON") std::fprintf(stderr, "kelpix:   %s\n", c.text.c_str());
    return IDOK;
  });
}
