// Resources of the control module as data: the string table, the dialog
// templates of the about box and the property page, the icon, the toolbox
// bitmap and the version block.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/module.h"
#include "platform/gdi/gdi.h"
#include "platform/win/dialog.h"

// String table.
constexpr UINT IDS_KELPIX = 1;                // "Kelpix Control"
constexpr UINT IDS_KELPIX_PPG = 2;            // "Kelpix Property Page"
constexpr UINT IDS_KELPIX_PPG_CAPTION = 200;  // "General"
// Dialog templates.
constexpr UINT IDD_ABOUTBOX_KELPIX = 1;
constexpr UINT IDD_PROPPAGE_KELPIX = 200;
// Icon group and toolbox bitmap.
constexpr UINT IDI_ABOUTDLL = 1;
constexpr UINT IDB_KELPIX = 1;

// Control styles used by the templates.
namespace kelpix::res {
constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_ICON = 0x3;
constexpr DWORD SS_NOPREFIX = 0x80;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
}  // namespace kelpix::res

// A 16-colour image: one palette index (a hexadecimal digit) per pixel,
// rows top to bottom.
struct ResourceImage {
  int width = 0;
  int height = 0;
  const char* const* rows = nullptr;

  // Palette index of a pixel (0 outside the image).
  int Index(int x, int y) const;
  // The image in the palette's colours.
  Surface ToSurface() const;
};

// The 16 colours of the images (COLORREF values).
extern const COLORREF kResourcePalette[16];

// Icon group 1 holds a 32 x 32 and a 16 x 16 image; null for other sizes or ids.
const ResourceImage* FindResourceIcon(UINT id, int size);
// Toolbox bitmap 1 (16 x 15); null for other ids.
const ResourceImage* FindResourceBitmap(UINT id);

// Dialog templates 1 (about box) and 200 (property page); null for others.
const DialogTemplate* FindKelpixDialogTemplate(UINT id);
// The string table.
const std::map<UINT, std::string>& KelpixStringTable();

struct VersionBlock {
  WORD fileVersion[4];
  WORD productVersion[4];
  WORD language;  // of the one translation
  WORD codePage;
  // StringFileInfo entries of that translation, in order.
  std::vector<std::pair<std::string, std::string>> strings;

  // The value of a string entry; null when absent.
  const std::string* Find(const std::string& key) const;
};
const VersionBlock& KelpixVersionBlock();

// Registers the dialog templates with the window service, the view's
// template 201 included (once; later calls do nothing).
void RegisterKelpixResources();
// Puts the string table and the dialog templates into a module's state,
// and registers the templates.
void InstallKelpixResources(AFX_MODULE_STATE* state);
