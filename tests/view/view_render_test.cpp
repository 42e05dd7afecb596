// What the view paints, pixel by pixel on small views, in waveform and in
// compare view mode; and a picture of each mode at the template's size.
#include <cstdlib>

#include "tests/view/view_test_util.h"

namespace viewtest {
namespace {

constexpr COLORREF kBG = 0x640000, kFG = 0xFF, kFG2 = 0xFF00, kBlack = 0;

// One character per pixel: '.' background, 'r' colorFG, 'g' colorFG2,
// 'k' black, '?' anything else.
std::vector<std::string> Art(const Surface& s) {
  std::vector<std::string> rows;
  for (int y = 0; y < s.Height(); y++) {
    std::string row;
    for (int x = 0; x < s.Width(); x++) {
      const COLORREF c = s.Pixel(x, y);
      row += c == kBG ? '.' : c == kFG ? 'r' : c == kFG2 ? 'g' : c == kBlack ? 'k' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

class ViewRender : public ViewFixture {
 protected:
  // Sizes the view, lets it repaint and returns what its window shows.
  Surface Paint(int w, int h) {
    view->MoveWindow(0, 0, w, h);
    view->Invalidate();
    view->UpdateWindow();
    HDC dc = view->GetDC();
    Surface shown = *GetDCSurface(dc);
    view->ReleaseDC(dc);
    return shown;
  }
  void SetSamples(const std::vector<short>& s) {
    std::copy(s.begin(), s.end(), view->m_pSamples);
    view->m_nSamples = static_cast<int>(s.size());
  }
  void SetContours(const std::vector<float>& main, const std::vector<float>& other) {
    std::copy(main.begin(), main.end(), view->m_pMainPitch);
    std::copy(other.begin(), other.end(), view->m_pOtherPitch);
    view->m_nMainPitch = static_cast<int>(main.size());
  }
};

const std::vector<std::string> kCentreLineOnly = {
    "........", "........", "........", "rrrrrrrr", "........", "........", "........", "........",
};

TEST_F(ViewRender, Waveform) {
  struct Case {
    const char* what;
    BOOL mode;
    std::vector<short> samples;
    std::vector<std::string> art;
  };
  const std::vector<Case> cases = {
      {"no samples", 0, {}, kCentreLineOnly},
      {"all samples 0", 0, {0, 0, 0, 0}, kCentreLineOnly},
      // Peak 16384: +peak reaches one row above the top, -peak the bottom
      // row; one vertex per sample, every 8 / 4 = 2 pixels.
      {"full scale",
       0,
       {0, 16384, -16384, 0},
       {".rr.....", ".rr.....", "r..r....", "rrrrrrrr", "...r.r..", "...r.r..", "....r...", "....r..."}},
      // -32768 counts as a peak of 32768, so 32767 stays inside.
      {"most negative sample",
       0,
       {0, -32768, 0, 32767},
       {"........", ".....r..", ".....r..", "rrrrrrrr", "r..r....", ".r.r....", ".rr.....", "..r....."}},
      {"mode 2",
       2,
       {0, 16384, -16384, 0},
       {".rr.....", ".rr.....", "r..r....", "rrrrrrrr", "...r.r..", "...r.r..", "....r...", "....r..."}},
      {"mode -1",
       -1,
       {0, 16384, -16384, 0},
       {".rr.....", ".rr.....", "r..r....", "rrrrrrrr", "...r.r..", "...r.r..", "....r...", "....r..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    parent.mode = c.mode;
    SetSamples(c.samples);
    SetContours({100, 100}, {100, 100});  // not drawn in this mode
    EXPECT_EQ(c.art, Art(Paint(8, 8)));
  }
}

const std::vector<std::string> kBorderOnly = {
    "kkkkkkkkkk", "k........k", "k........k", "k........k", "k........k",
    "k........k", "k........k", "k........k", "k........k", "kkkkkkkkkk",
};

TEST_F(ViewRender, PitchContours) {
  struct Case {
    const char* what;
    std::vector<float> main, other;
    std::vector<std::string> art;
  };
  const std::vector<Case> cases = {
      // Scale top trunc(1.3 x 100) = 130; frames 2 pixels apart; the main
      // contour's run of frames 1-2 is a line, its frame 4 alone leaves no
      // mark; the other contour lies on top of it.
      {"two runs",
       {1, 50, 100, 1, 100},
       {1, 1, 50, 100, 1},
       {"kkkkkkkkkk", "k........k", "k........k", "k.ggrr...k", "k.ggrr...k", "kggrrr...k", "kggrr....k", "kggrr....k",
        "k........k", "kkkkkkkkkk"}},
      {"no analysis", {}, {}, kBorderOnly},
      {"single voiced frames", {1, 100, 1, 100, 1}, {100, 1, 100, 1, 100}, kBorderOnly},
      {"all unvoiced", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, kBorderOnly},
      // No value reaches 1 / 1.3: scale top 0, nothing to scale by.
      {"scale top 0", {0, 0.5f, 0.5f, 0}, {0, 0.7f, 0.7f, 0}, kBorderOnly},
  };
  parent.mode = 1;
  SetSamples({0, 16384, -16384, 0});  // not drawn in this mode
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetContours(c.main, c.other);
    EXPECT_EQ(c.art, Art(Paint(10, 10)));
  }
}

TEST_F(ViewRender, BackgroundIsNeverErasedOnItsOwn) {
  const Surface before = Paint(8, 8);
  HDC dc = view->GetDC();
  EXPECT_EQ(0, view->SendMessage(WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc)));
  EXPECT_EQ(before, *GetDCSurface(dc));
  view->ReleaseDC(dc);

  // A read repaints the whole view.
  const std::string path = dir.File("tone.wav");
  WriteWav(path, Vowel(8000));
  view->ReadWave(path, view->m_pSamples, view->m_nSamples);
  ASSERT_GT(view->m_nSamples, 7000);
  view->UpdateWindow();
  dc = view->GetDC();
  EXPECT_NE(before, *GetDCSurface(dc));
  view->ReleaseDC(dc);
}

TEST(ViewRenderWithoutControl, DrawsNothing) {
  TempDir dir;
  SimDevice device;
  CWnd parent;
  ASSERT_TRUE(parent.Create(nullptr, "plain", WS_VISIBLE, RECT{0, 0, 100, 50}, nullptr));
  CVoiceView view;
  ASSERT_TRUE(view.Create(CVoiceView::IDD, &parent));
  view.MoveWindow(0, 0, 6, 4);
  view.UpdateWindow();
  HDC dc = view.GetDC();
  EXPECT_EQ(std::vector<std::string>(4, "kkkkkk"), Art(*GetDCSurface(dc)));
  view.ReleaseDC(dc);
}

// Pictures of both modes at the view's own size, for a person to look at.
TEST_F(ViewRender, PicturesOfBothModes) {
  std::vector<short> voice = Vowel(44000, 200.0, 0.15);
  for (std::size_t i = 0; i < voice.size(); i++) {
    const double t = static_cast<double>(i) / voice.size();
    voice[i] = static_cast<short>(voice[i] * std::sin(M_PI * t));
  }
  SetSamples(voice);
  std::vector<short> second = Vowel(30000, 230.0, 0.25);
  ASSERT_GT(view->ComparePitch(second.data(), static_cast<int>(second.size())), 0.0f);

  const char* out = std::getenv("VIEW_PICTURE_DIR");
  const std::string base = out && *out ? out : dir.Path();
  RECT r = DialogUnitsToPixels(0, 0, 220, 67);
  for (BOOL mode : {0, 1}) {
    parent.mode = mode;
    const Surface picture = Paint(r.right, r.bottom);
    int fg = 0, fg2 = 0;
    for (const std::string& row : Art(picture)) {
      fg += static_cast<int>(std::count(row.begin(), row.end(), 'r'));
      fg2 += static_cast<int>(std::count(row.begin(), row.end(), 'g'));
    }
    EXPECT_GT(fg, 300) << mode;
    EXPECT_EQ(mode == 1, fg2 > 300) << mode;
    const std::string path = base + (mode ? "/view_contours.png" : "/view_waveform.png");
    ASSERT_TRUE(WriteSurfacePng(picture, path)) << path;
    Surface back;
    ASSERT_TRUE(ReadPng(path, back));
    EXPECT_EQ(picture, back);
  }
}

}  // namespace
}  // namespace viewtest
