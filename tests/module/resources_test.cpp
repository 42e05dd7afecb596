// The module's resource data: pictures, version block, strings.
#include <gtest/gtest.h>

#include <cstring>

#include "control/resources.h"

namespace {

// Checks every row of each image as text first, then converts it to a Surface and compares the
// size and one pixel with the palette.
TEST(Resources, PicturesAreWholeSixteenColourImages) {
  struct Case {
    const ResourceImage* image;
    int width, height;
  };
  for (const Case& c :
       {Case{FindResourceIcon(IDI_ABOUTDLL, 32), 32, 32}, Case{FindResourceIcon(IDI_ABOUTDLL, 16), 16, 16},
        Case{FindResourceBitmap(IDB_KELPIX), 16, 15}}) {
    ASSERT_NE(c.image, nullptr);
    EXPECT_EQ(c.image->width, c.width);
    // ASSERT rather than EXPECT, because the loop below indexes `rows` up to the expected height.
    ASSERT_EQ(c.image->height, c.height);
    for (int y = 0; y < c.height; ++y) {
      const char* row = c.image->rows[y];
      ASSERT_EQ(std::strlen(row), static_cast<size_t>(c.width)) << "row " << y;
      // strspn counts the leading characters that belong to the set, so it equals the width only
      // when the whole row consists of uppercase hex digits, one palette index per pixel.
      EXPECT_EQ(std::strspn(row, "0123456789ABCDEF"), static_cast<size_t>(c.width)) << "row " << y;
    }
    Surface s = c.image->ToSurface();
    EXPECT_EQ(s.Width(), c.width);
    EXPECT_EQ(s.Height(), c.height);
    // Samples the centre: (16, 16) in the 32x32 icon and (8, 7) in the 16x15 bitmap.
    EXPECT_EQ(s.Pixel(c.width / 2, c.height / 2), kResourcePalette[c.image->Index(c.width / 2, c.height / 2)]);
  }
  // Size and id must match exactly: 48 does not fall back to the 32 pixel icon.
  EXPECT_EQ(FindResourceIcon(IDI_ABOUTDLL, 48), nullptr);
  EXPECT_EQ(FindResourceIcon(2, 32), nullptr);
  EXPECT_EQ(FindResourceBitmap(2), nullptr);
}

TEST(Resources, VersionBlock) {
  const VersionBlock& v = KelpixVersionBlock();
  // The extra parentheses keep the commas in the braced list from splitting the macro's arguments.
  EXPECT_EQ((std::vector<WORD>(v.fileVersion, v.fileVersion + 4)), (std::vector<WORD>{1, 0, 0, 4}));
  EXPECT_EQ((std::vector<WORD>(v.productVersion, v.productVersion + 4)), (std::vector<WORD>{1, 0, 0, 4}));
  EXPECT_EQ(v.language, 0x0409);
  EXPECT_EQ(v.codePage, 1200);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"FileDescription", "Kelpix ActiveX Control Module"},
           {"ProductName", "Kelpix ActiveX Control Module"},
           {"FileVersion", "1, 0, 0, 4"},
           {"ProductVersion", "1, 0, 0, 4"},
           {"InternalName", "Kelpix"},
           {"OriginalFilename", "Kelpix.OCX"},
           {"Comments", "Voice process activex control"},
           {"OLESelfRegister", ""},
       }) {
    const std::string* found = v.Find(key);
    // OLESelfRegister is present with an empty value, so Find must return a pointer to an empty
    // string for it; null means that the key is absent.
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, value) << key;
  }
  for (const char* key : {"CompanyName", "LegalCopyright"}) {
    ASSERT_NE(v.Find(key), nullptr) << key;
    EXPECT_FALSE(v.Find(key)->empty()) << key;
  }
  EXPECT_EQ(v.Find("Missing"), nullptr);
}

TEST(Resources, StringsAndTemplatesEnterTheModuleState) {
  AFX_MODULE_STATE state;
  InstallKelpixResources(&state);
  // Compares the whole map, so an added string fails here until it is listed.
  EXPECT_EQ(state.m_stringTable,
            (std::map<UINT, std::string>{{1, "Kelpix Control"}, {2, "Kelpix Property Page"}, {200, "General"}}));
  for (UINT id : {IDD_ABOUTBOX_KELPIX, IDD_PROPPAGE_KELPIX}) {
    // Pointers are compared here: the state must refer to the same template object that the finder
    // returns, while GetDialogTemplate below fills in the caller's own object.
    EXPECT_EQ(state.m_dialogTemplates.at(id), FindKelpixDialogTemplate(id));
    DialogTemplate registered;
    ASSERT_TRUE(GetDialogTemplate(id, &registered)) << id;
    EXPECT_EQ(registered.caption, FindKelpixDialogTemplate(id)->caption);
  }
  EXPECT_TRUE(GetDialogTemplate(201, nullptr));  // the view's
  EXPECT_EQ(FindKelpixDialogTemplate(201), nullptr);
}

}  // namespace
