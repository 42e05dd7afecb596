/*
 * Holds the control's resources as compiled-in tables and hands them out by numeric id. The images
 * are rows of hexadecimal digits that ResourceImage turns into colours through the 16-entry
 * palette, while dialog templates, strings and the version block are built on first use and then
 * kept for the life of the process. The finders return pointers to these shared objects, or null
 * for an unknown id, so callers must not free them. InstallKelpixResources is the step that ties
 * it together: it registers the templates for the process, then fills one module state with
 * template pointers and strings.
 */
#include "control/resources.h"

#include <mutex>

#include "view/voice_view.h"

namespace {

using namespace kelpix::res;

// A dark blue square with a pitch contour (green) over a waveform (red).
const char* const kIcon32[] = {
    "00000000000000000000000000000000", "04444444444444444444444444444440", "04444444444444444444444444444440",
    "04444444444444444444444444444440", "04444444444444444444444444444440", "04444444444444444444444444444440",
    "04444444444444444444444444444440", "0444444444444444AAAAA44444444440", "044444444444AAAAA444AAAA44444440",
    "0444444444AAA4444444444AAA444440", "04444444AAA44444444444444AA44440", "044444AAA44444444444444444AAA440",
    "0444AAA444444444444444444444A440", "044AA444444444444444444444444440", "04444444444444444444444444444440",
    "04444444444444444444444444444440", "04444444444444444444444444444440", "04444444444444944944444444444440",
    "04444444444494944949444444444440", "04444444494494999949449444444440", "04444449499994999949999494444440",
    "04444449499994999949999499444440", "04449999499994999949999499994440", "04499999999999999999999999999440",
    "04449999499994999949999499994440", "04444449499994999949999499444440", "04444449499994999949999494444440",
    "04444444494494999949449444444440", "04444444444494944949444444444440", "04444444444444944944444444444440",
    "04444444444444444444444444444440", "00000000000000000000000000000000",
};

const char* const kIcon16[] = {
    "0000000000000000", "0444444444444440", "0444444444444440", "0444444444444440",
    "044444AAAAAAA440", "0444AAA44444AA40", "04AAA44444444440", "0444444444444440",
    "0444444949444440", "0444449949944440", "0449949949949940", "0499999999999940",
    "0449949949949940", "0444449949944440", "0444444949444440", "0000000000000000",
};

// Toolbox button face: the same picture on light grey.
const char* const kToolbox[] = {
    "7777777777777777", "7777777777777777", "7777777777777777", "7777772222222777", "7777222777772227",
    "7722277777777727", "7227777777777777", "7777777799777777", "7777799799799777", "7799799799799797",
    "7999999999999997", "7799799799799797", "7777799799799777", "7777777799777777", "7777777777777777",
};

// Width and height must match the digit rows exactly: Index checks coordinates against these
// numbers alone, so a missing row or a short string would be read past its end.
const ResourceImage kIconImage32{32, 32, kIcon32};
const ResourceImage kIconImage16{16, 16, kIcon16};
const ResourceImage kToolboxImage{16, 15, kToolbox};

// The result is always 0 to 15, with 0 for a character that is no hexadecimal digit, so it can
// index the 16-entry palette without a further check.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The controls must fit the 260 by 55 box: the OK button, for instance, ends at 221 + 32 = 253.
DialogTemplate AboutBoxTemplate() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
  t.x = 34;
  t.y = 22;
  t.cx = 260;
  t.cy = 55;
  t.caption = "About Kelpix Control";
  t.fontName = "MS Sans Serif";
  t.fontSize = 8;
  // The icon control's text is the icon's id in decimal, "1", and not a caption, so it follows
  // IDI_ABOUTDLL if that changes.
  t.controls = {
      {"ICON", IDC_STATIC, std::to_string(IDI_ABOUTDLL), 10, 10, 20, 20, SS_ICON | WS_CHILD | WS_VISIBLE},
      {"STATIC", IDC_STATIC, "Kelpix Control, Version 1.0", 40, 10, 170, 8,
       SS_LEFT | SS_NOPREFIX | WS_CHILD | WS_VISIBLE},
      {"STATIC", IDC_STATIC, "Voice intonation comparison control", 40, 25, 170, 8, SS_LEFT | WS_CHILD | WS_VISIBLE},
      {"BUTTON", IDOK, "OK", 221, 7, 32, 14, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP | WS_CHILD | WS_VISIBLE},
  };
  return t;
}

// A child page; it carries its caption (string 200) so that the frame
// showing it can title it.
DialogTemplate PropPageTemplate() {
  DialogTemplate t;
  t.style = WS_CHILD | DS_SETFONT;
  t.x = 0;
  t.y = 0;
  t.cx = 250;
  t.cy = 62;
  // at() throws for an absent id, so the caption's entry must stay in the string table. The table
  // is built on demand, which makes this call independent of initialisation order.
  t.caption = KelpixStringTable().at(IDS_KELPIX_PPG_CAPTION);
  t.fontName = "MS Sans Serif";
  t.fontSize = 8;
  t.controls = {
      {"STATIC", IDC_STATIC, "TODO: Place controls to manipulate properties of Kelpix Control on this dialog.", 7, 25,
       229, 16, SS_LEFT | WS_CHILD | WS_VISIBLE},
  };
  return t;
}

}  // namespace

// The standard 16-colour palette.
const COLORREF kResourcePalette[16] = {
    RGB(0, 0, 0),     RGB(128, 0, 0),     RGB(0, 128, 0),     RGB(128, 128, 0),   RGB(0, 0, 128), RGB(128, 0, 128),
    RGB(0, 128, 128), RGB(192, 192, 192), RGB(128, 128, 128), RGB(255, 0, 0),     RGB(0, 255, 0), RGB(255, 255, 0),
    RGB(0, 0, 255),   RGB(255, 0, 255),   RGB(0, 255, 255),   RGB(255, 255, 255),
};

// y picks the row string and x the digit in it. In the 16 x 16 icon, (6, 4) is 'A', so the index
// is 10 and the palette gives RGB(0, 255, 0), the green of the contour.
int ResourceImage::Index(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  return HexDigit(rows[y][x]);
}

Surface ResourceImage::ToSurface() const {
  Surface s(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) s.SetPixel(x, y, kResourcePalette[Index(x, y)]);
  return s;
}

// Only the two exact sizes are served; nothing is scaled, so a request for 24 gives null.
const ResourceImage* FindResourceIcon(UINT id, int size) {
  if (id != IDI_ABOUTDLL) return nullptr;
  if (size == 32) return &kIconImage32;
  if (size == 16) return &kIconImage16;
  return nullptr;
}

// The bitmap and the icon group share the id 1, so each kind needs its own lookup function.
const ResourceImage* FindResourceBitmap(UINT id) { return id == IDB_KELPIX ? &kToolboxImage : nullptr; }

const std::map<UINT, std::string>& KelpixStringTable() {
  static const std::map<UINT, std::string> table = {
      {IDS_KELPIX, "Kelpix Control"},
      {IDS_KELPIX_PPG, "Kelpix Property Page"},
      {IDS_KELPIX_PPG_CAPTION, "General"},
  };
  return table;
}

// The first call builds both templates, whichever id is asked for. Being static, they keep their
// addresses, which the module states filled by InstallKelpixResources rely on.
const DialogTemplate* FindKelpixDialogTemplate(UINT id) {
  static const DialogTemplate about = AboutBoxTemplate();
  static const DialogTemplate page = PropPageTemplate();
  if (id == IDD_ABOUTBOX_KELPIX) return &about;
  if (id == IDD_PROPPAGE_KELPIX) return &page;
  return nullptr;
}

// Compares keys exactly, case included, and returns the first match. Null means the key is absent,
// not that its value is empty. The pointer refers into `strings` and holds only while that vector
// is unchanged.
const std::string* VersionBlock::Find(const std::string& key) const {
  for (const auto& [k, v] : strings)
    if (k == key) return &v;
  return nullptr;
}

// The version stands here both as numbers and as text ({1, 0, 0, 4} and "1, 0, 0, 4"); nothing
// derives one from the other, so change them together.
const VersionBlock& KelpixVersionBlock() {
  static const VersionBlock block = {
      {1, 0, 0, 4},
      {1, 0, 0, 4},
      0x0409,
      1200,
      {
          {"Comments", "Voice process activex control"},
          {"CompanyName", "The Kelpix Project"},
          {"FileDescription", "Kelpix ActiveX Control Module"},
          {"FileVersion", "1, 0, 0, 4"},
          {"InternalName", "Kelpix"},
          {"LegalCopyright", "Copyright (C) The Kelpix Project contributors"},
          {"OriginalFilename", "Kelpix.OCX"},
          {"ProductName", "Kelpix ActiveX Control Module"},
          {"ProductVersion", "1, 0, 0, 4"},
          {"OLESelfRegister", ""},
      },
  };
  return block;
}

void RegisterKelpixResources() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished. If the registration throws, the
  // flag stays unset and the next call tries again.
  std::call_once(once, [] {
    // The lookup result is dereferenced unchecked, so an id added to this list must also be known
    // to FindKelpixDialogTemplate.
    for (UINT id : {IDD_ABOUTBOX_KELPIX, IDD_PROPPAGE_KELPIX})
      RegisterDialogTemplate(id, *FindKelpixDialogTemplate(id));
    CVoiceView::RegisterTemplate();  // template 201 is the view's own
  });
}

// Registration happens once per process, but the copying below runs on each call, since each
// module state needs its own entries. `state` must not be null.
void InstallKelpixResources(AFX_MODULE_STATE* state) {
  RegisterKelpixResources();
  for (UINT id : {IDD_ABOUTBOX_KELPIX, IDD_PROPPAGE_KELPIX})
    state->m_dialogTemplates[id] = FindKelpixDialogTemplate(id);
  for (const auto& [id, text] : KelpixStringTable()) state->m_stringTable[id] = text;
}
