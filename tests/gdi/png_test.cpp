// PNG files and memory images: round trips through libpng, and files checked
// or made by tools outside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/gdi/gdi.h"

namespace {

namespace fs = std::filesystem;

// Writes surfaces as PNG, reads them back and has a Python script decode or make files, so that an
// error shared by the writer and the reader still shows. Each test works in its own temporary
// folder, made by SetUp and removed by TearDown. Pattern supplies the picture, Run starts the
// script and returns its output, and Hex formats a surface the way the script prints it.
class GdiPng : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // The test name in the path keeps the tests of this class apart when they run at the same
    // time. An unset or empty TMPDIR means /tmp.
    dir_ = fs::path(tmp && *tmp ? tmp : "/tmp") /
           ("kelpix_gdi_png_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  static std::string Run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      // Callers compare the output, so the prefix makes a non-zero exit fail even where the
      // command is expected to print nothing.
      if (pclose(p) != 0) out = "FAILED: " + out;
    }
    return out;
  }
  static std::string Tool() {
    const char* src = std::getenv("KELPIX_SOURCE_DIR");
    return std::string("python3 ") + (src ? src : ".") + "/tests/gdi/png_tool.py";
  }

  // A small picture with every channel distinct.
  static Surface Pattern() {
    // The values below fit a byte: red reaches 180, green 161, and blue goes down to 243.
    Surface s(7, 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 7; ++x)
        s.SetPixel(x, y, RGB(static_cast<BYTE>(30 * x), static_cast<BYTE>(80 * y + 1), static_cast<BYTE>(255 - x * y)));
    return s;
  }
  static std::string Hex(const Surface& s) {
    static const char* digits = "0123456789abcdef";
    // Pixels run row by row, two digits a channel, red first: Pattern's (0,0) is 0, 1, 255 and
    // gives 0001ff.
    std::string out;
    for (int y = 0; y < s.Height(); ++y)
      for (int x = 0; x < s.Width(); ++x)
        for (BYTE v : {GetRValue(s.Pixel(x, y)), GetGValue(s.Pixel(x, y)), GetBValue(s.Pixel(x, y))}) {
          out += digits[v >> 4];
          out += digits[v & 15];
        }
    return out;
  }

  fs::path dir_;
};

TEST_F(GdiPng, FileRoundTripAndIndependentDecoder) {
  Surface s = Pattern();
  s.Data()[0] |= 0xFF000000;  // the unused top byte is not stored
  const std::string file = Path("pattern.png");
  ASSERT_TRUE(WriteSurfacePng(s, file));
  // Cleared again so that equality with back shows the reader leaves the top byte zero.
  s.Data()[0] &= 0x00FFFFFF;

  Surface back;
  ASSERT_TRUE(ReadPng(file, back));
  EXPECT_EQ(back, s);
  EXPECT_EQ(Run(Tool() + " dump " + file), "7 3\n" + Hex(s) + "\n");
  // An extra check, skipped where pngfix is not installed.
  if (std::system("command -v pngfix >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("pngfix -q " + file + " >/dev/null 2>&1").c_str()), 0);
  }
}

TEST_F(GdiPng, MemoryEncodingMatchesFile) {
  const Surface s = Pattern();
  const std::vector<unsigned char> png = EncodeSurfacePng(s);
  ASSERT_GT(png.size(), 8u);
  const std::string file = Path("memory.png");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  EXPECT_EQ(Run(Tool() + " dump " + file), "7 3\n" + Hex(s) + "\n");
  Surface back;
  ASSERT_TRUE(DecodePng(png.data(), png.size(), back));
  EXPECT_EQ(back, s);
}

TEST_F(GdiPng, ReadsOtherPixelFormats) {
  struct Case {
    const char* mode;
    COLORREF first, second;
  };
  for (const Case& c :
       {Case{"rgba", RGB(10, 20, 30), RGB(0, 0, 0)}, Case{"gray16", RGB(0, 0, 0), RGB(255, 255, 255)}}) {
    const std::string file = Path("other.png");
    ASSERT_EQ(Run(Tool() + " " + c.mode + " " + file), "") << c.mode;
    Surface s;
    ASSERT_TRUE(ReadPng(file, s)) << c.mode;
    ASSERT_EQ(s.Width(), 2);
    ASSERT_EQ(s.Height(), 1);
    EXPECT_EQ(s.Pixel(0, 0), c.first) << c.mode;
    EXPECT_EQ(s.Pixel(1, 0), c.second) << c.mode;  // transparent pixels land on black
  }
}

TEST_F(GdiPng, FailuresLeaveTheSurfaceAlone) {
  const Surface keep = Pattern();
  Surface s = keep;
  EXPECT_FALSE(ReadPng(Path("missing.png"), s));
  std::ofstream(Path("junk.png")) << "not a picture at all";
  EXPECT_FALSE(ReadPng(Path("junk.png"), s));
  // A valid header followed by a cut-off stream.
  std::vector<unsigned char> png = EncodeSurfacePng(keep);
  png.resize(png.size() / 2);
  Surface other(1, 1);
  EXPECT_FALSE(DecodePng(png.data(), png.size(), other));
  EXPECT_EQ(other, Surface(1, 1));
  // A header asking for gigabytes is refused before anything is allocated.
  ASSERT_EQ(Run(Tool() + " huge " + Path("huge.png")), "");
  EXPECT_FALSE(ReadPng(Path("huge.png"), s));
  // By now s has been through three failed reads: a missing file, junk and the huge header.
  EXPECT_EQ(s, keep);

  EXPECT_FALSE(WriteSurfacePng(Surface(0, 5), Path("empty.png")));
  EXPECT_TRUE(EncodeSurfacePng(Surface()).empty());
  EXPECT_FALSE(WriteSurfacePng(keep, Path("no/such/dir/x.png")));
}

}  // namespace
