// The view's recording, playback and comparison flows over the simulated
// sound device, seen as the events its parent control is asked to fire.
#include <algorithm>
#include <filesystem>

#include "tests/common/env.h"
#include "tests/view/view_test_util.h"
#include "view/temp_dir.h"

namespace viewtest {
namespace {

constexpr float kTopScore = 98.775f;
constexpr int kVowelSamples = 16000;  // 16 blocks of 1000 samples

class ViewFlow : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    vowel = Vowel(kVowelSamples);
    reference = dir.File("reference.wav");
    WriteWav(reference, vowel);
  }
  // Records the vowel through the device.
  void RecordVowel() {
    device.SetCapture(Bytes(vowel));
    view->RecordWave();
    ASSERT_EQ(CVoiceView::STATE_RECORDING, view->m_nState);
    device.Capture(vowel.size() * 2);
  }
  bool WaitEvents(std::size_t n) {
    return PumpUntil([&] { return parent.events.size() >= n; });
  }

  std::vector<short> vowel;
  std::string reference;
};

TEST_F(ViewFlow, TemporaryDirectoryAndRecordingName) {
  EXPECT_EQ(dir.Path() + "/", GetTempDirectory());
  EXPECT_EQ(dir.Recording(), GetTempFilePath("recout.wav"));
  {
    kelpixtest::ScopedEnv tmpdir("TMPDIR", "/var/tmp/");
    EXPECT_EQ("/var/tmp/", GetTempDirectory());
    tmpdir.Set("");
    EXPECT_EQ("/tmp/", GetTempDirectory());
    tmpdir.Set(nullptr);
    EXPECT_EQ("/tmp//recout.wav", GetTempFilePath("recout.wav"));
  }
  RECT r;
  view->GetClientRect(&r);
  EXPECT_EQ(330, r.right);  // 220 x 67 dialog units
  EXPECT_EQ(108, r.bottom);
  EXPECT_TRUE(view->IsWindowVisible());
  EXPECT_EQ(&parent, view->GetParent());
}

TEST_F(ViewFlow, RecordingEndedByTheTimerIsScoredAndIdleOnlyAfterTheEvents) {
  view->m_strCompFile = reference;
  RecordVowel();
  ASSERT_TRUE(WaitEvents(2));
  ASSERT_EQ((std::vector<std::string>{"EndRec", "ResultPitch"}), parent.Names());
  EXPECT_EQ(CVoiceView::STATE_RECORDING, parent.events[0].state);
  EXPECT_EQ(CVoiceView::STATE_RECORDING, parent.events[1].state);
  // The recording is the reference's data, so the contours agree.
  EXPECT_NEAR(kTopScore, parent.events[1].value, 5e-4f);
  EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);
  EXPECT_EQ(0u, view->m_nTimer);

  EXPECT_EQ(dir.Recording(), view->m_strCurFile);
  EXPECT_EQ(Bytes(vowel), RecordingData(dir.Recording()));
  const std::vector<short> shown = Trimmed(dir.Recording());
  ASSERT_EQ(static_cast<int>(shown.size()), view->m_nSamples);
  EXPECT_TRUE(std::equal(shown.begin(), shown.end(), view->m_pSamples));
  EXPECT_EQ((kVowelSamples - 481) / 160, view->m_nMainPitch);

  PumpFor(30);  // the timer is gone
  EXPECT_EQ(2u, parent.events.size());
}

TEST_F(ViewFlow, RecordingStoppedIsIdleBeforeTheEvents) {
  parent.recTime = 60;
  RecordVowel();
  PumpFor(20);
  EXPECT_TRUE(parent.events.empty());
  EXPECT_NE(0u, view->m_nTimer);
  view->StopWave();
  ASSERT_EQ(std::vector<std::string>{"EndRec"}, parent.Names());  // no comparison file
  EXPECT_EQ(CVoiceView::STATE_IDLE, parent.events[0].state);
  EXPECT_EQ(0u, view->m_nTimer);
  EXPECT_GT(view->m_nSamples, 0);

  // The comparison is made when a file is set, also with the state idle.
  device.DrainCapture();
  parent.events.clear();
  view->m_strCompFile = reference;
  RecordVowel();
  view->StopWave();
  ASSERT_EQ((std::vector<std::string>{"EndRec", "ResultPitch"}), parent.Names());
  EXPECT_EQ(CVoiceView::STATE_IDLE, parent.events[1].state);
  EXPECT_NEAR(kTopScore, parent.events[1].value, 5e-4f);
}

TEST_F(ViewFlow, StopFromInsideEndRecOfATimerFinishFinishesOnceMore) {
  view->m_strCompFile = reference;
  parent.onEvent = [&](const Event& e) {
    if (e.name == "EndRec" && e.state == CVoiceView::STATE_RECORDING) {
      // The page sees a recording still running: starts are ignored.
      view->PlayWave();
      view->RecordWave();
      view->StopWave();
    }
  };
  RecordVowel();
  ASSERT_TRUE(WaitEvents(4));
  PumpFor(20);
  ASSERT_EQ((std::vector<std::string>{"EndRec", "EndRec", "ResultPitch", "ResultPitch"}), parent.Names());
  EXPECT_EQ(CVoiceView::STATE_RECORDING, parent.events[0].state);
  for (int i = 1; i < 4; i++) EXPECT_EQ(CVoiceView::STATE_IDLE, parent.events[i].state) << i;
  EXPECT_NEAR(kTopScore, parent.events[2].value, 5e-4f);
  EXPECT_NEAR(kTopScore, parent.events[3].value, 5e-4f);
  EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);
  EXPECT_EQ(0, device.sim->Opens(Direction::kPlayback));
  EXPECT_EQ(1, device.sim->Opens(Direction::kCapture));
}

TEST_F(ViewFlow, RecordingCornerCases) {
  // recTime 0: the first timer message ends an empty recording; a missing
  // comparison file scores 0.
  view->m_strCompFile = dir.File("missing.wav");
  view->RecordWave();
  ASSERT_TRUE(WaitEvents(2));
  ASSERT_EQ((std::vector<std::string>{"EndRec", "ResultPitch"}), parent.Names());
  EXPECT_EQ(0.0f, parent.events[1].value);
  EXPECT_TRUE(RecordingData(dir.Recording()).empty());
  EXPECT_EQ(0, view->m_nSamples);

  // A recording file that cannot be created: the view still records and
  // then shows what recout.wav holds at that time (here the empty one).
  parent.events.clear();
  std::filesystem::remove(dir.Recording());
  std::filesystem::create_directory(dir.File("recout.wav"));
  view->m_strCompFile.clear();
  view->RecordWave();
  EXPECT_EQ(CVoiceView::STATE_RECORDING, view->m_nState);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(std::vector<std::string>{"EndRec"}, parent.Names());
  EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);

  // A negative recTime ends at the first timer message, as 0 does.
  std::filesystem::remove(dir.File("recout.wav"));
  parent.events.clear();
  parent.recTime = -5;
  view->RecordWave();
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);
}

TEST_F(ViewFlow, NewRecordingLeavesThePreviousTakeToItsReaders) {
  RecordVowel();
  view->StopWave();
  device.DrainCapture();
  // A second name for the first take, as a reader holding it would have.
  const std::string first = dir.File("first.wav");
  std::filesystem::create_hard_link(dir.Recording(), first);
  const std::vector<short> second = Vowel(kVowelSamples, 150.0);
  device.SetCapture(Bytes(second));
  view->RecordWave();
  device.Capture(second.size() * 2);
  view->StopWave();
  EXPECT_EQ(Bytes(second), RecordingData(dir.Recording()));
  EXPECT_EQ(Bytes(vowel), RecordingData(first));
  // A link in its place is replaced, not written through.
  device.DrainCapture();
  std::filesystem::remove(dir.Recording());
  std::filesystem::create_symlink(first, dir.Recording());
  RecordVowel();
  view->StopWave();
  EXPECT_FALSE(std::filesystem::is_symlink(dir.Recording()));
  EXPECT_EQ(Bytes(vowel), RecordingData(dir.Recording()));
  EXPECT_EQ(Bytes(vowel), RecordingData(first));
}

TEST_F(ViewFlow, RecordingLongerThanTheBufferIsKeptWholeAndShownInPart) {
  parent.recTime = 600;
  // 45 s at 44,000 samples per second: more than the display buffer holds.
  const std::size_t bytes = 660 * 6000;
  std::vector<BYTE> signal(bytes);
  for (std::size_t i = 0; i < bytes / 2; i++) {
    const short s = (i / 50) % 2 ? 8000 : -8000;
    signal[2 * i] = static_cast<BYTE>(s & 0xFF);
    signal[2 * i + 1] = static_cast<BYTE>((s >> 8) & 0xFF);
  }
  device.SetCapture(signal);
  view->RecordWave();
  device.Capture(bytes);
  view->StopWave();
  ASSERT_EQ(std::vector<std::string>{"EndRec"}, parent.Names());
  EXPECT_EQ(signal, RecordingData(dir.Recording()));
  ASSERT_GT(view->m_nSamples, 1900000);
  ASSERT_LE(view->m_nSamples, CVoiceAnalysis::MAX_WAVE_SAMPLES);
  // The first part of the file is on display.
  EXPECT_TRUE(
      std::equal(view->m_pSamples, view->m_pSamples + view->m_nSamples, reinterpret_cast<const short*>(signal.data())));
}

TEST_F(ViewFlow, PlaybackToTheEndFiresEndPlayOnTheWindowThread) {
  struct Case {
    int samples;
    bool endsInsideStart;  // fewer than three blocks of sound
  };
  for (const Case& c : {Case{40000, false}, Case{1500, true}}) {
    SCOPED_TRACE(c.samples);
    parent.events.clear();
    device.sim->ClearLogs();
    const std::string path = dir.File("play.wav");
    std::vector<short> sound(vowel.begin(), vowel.end());
    sound.resize(c.samples, 1234);
    WriteWav(path, sound);
    view->m_strCurFile = path;
    view->PlayWave();
    EXPECT_EQ(c.endsInsideStart ? CVoiceView::STATE_IDLE : CVoiceView::STATE_PLAYING, view->m_nState);
    EXPECT_TRUE(parent.events.empty());  // never fired from inside the start
    device.PlayToEnd();
    ASSERT_TRUE(WaitEvents(1));
    PumpFor(20);
    ASSERT_EQ(std::vector<std::string>{"EndPlay"}, parent.Names());
    EXPECT_EQ(std::this_thread::get_id(), parent.events[0].thread);
    EXPECT_EQ(CVoiceView::STATE_IDLE, parent.events[0].state);
    EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);
    // The sound played is the file's, but for the last blocks cut by the stop.
    const std::vector<BYTE> played = device.sim->Played();
    const std::vector<BYTE> data = Bytes(sound);
    ASSERT_LE(played.size(), data.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), data.begin()));
  }
}

TEST_F(ViewFlow, StoppedPlaybackFiresNothing) {
  const std::string path = dir.File("long.wav");
  WriteWav(path, Vowel(100000));
  view->m_strCurFile = path;
  view->PlayWave();
  ASSERT_EQ(CVoiceView::STATE_PLAYING, view->m_nState);
  device.sim->Advance(Direction::kPlayback, 2000);
  view->StopWave();
  EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);
  ASSERT_TRUE(device.Eventually([&] { return device.sim->OpenDevices(Direction::kPlayback) == 0; }));
  PumpFor(30);
  EXPECT_TRUE(parent.events.empty());

  // Stopping while idle stops the idle playback thread and fires nothing.
  view->StopWave();
  PumpFor(10);
  EXPECT_TRUE(parent.events.empty());
  EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);
}

TEST_F(ViewFlow, StartsThatCannotActAreIgnored) {
  // No current file yet.
  view->PlayWave();
  EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);
  // A file that cannot be played: back to idle, no event.
  view->m_strCurFile = dir.File("missing.wav");
  view->PlayWave();
  EXPECT_EQ(CVoiceView::STATE_IDLE, view->m_nState);
  EXPECT_EQ(0, device.sim->Opens(Direction::kPlayback));

  // Busy playing: recording and comparing are ignored.
  const std::string path = dir.File("long.wav");
  WriteWav(path, Vowel(100000));
  view->m_strCurFile = path;
  view->PlayWave();
  ASSERT_EQ(CVoiceView::STATE_PLAYING, view->m_nState);
  view->m_strCompFile = reference;
  view->RecordWave();
  view->CompareWave();
  view->PlayWave();
  EXPECT_EQ(CVoiceView::STATE_PLAYING, view->m_nState);
  EXPECT_EQ(path, view->m_strCurFile);
  EXPECT_EQ(0, device.sim->Opens(Direction::kCapture));
  EXPECT_EQ(1, device.sim->Opens(Direction::kPlayback));
  view->StopWave();

  // Busy recording: playing, recording again and comparing are ignored.
  view->RecordWave();
  ASSERT_EQ(CVoiceView::STATE_RECORDING, view->m_nState);
  view->m_strCurFile = path;  // as a LoadWavFile during the recording would
  view->PlayWave();
  view->RecordWave();
  view->CompareWave();
  EXPECT_EQ(path, view->m_strCurFile);
  EXPECT_EQ(1, device.sim->Opens(Direction::kPlayback));
  EXPECT_EQ(1, device.sim->Opens(Direction::kCapture));
  EXPECT_TRUE(parent.events.empty());
  // Its end shows the file named then, and scores the recording (now the
  // display) against the comparison file.
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(static_cast<int>(Trimmed(path).size()), view->m_nSamples);
}

TEST_F(ViewFlow, CompareWaveShowsTheComparisonFileAndScoresTheLastRecording) {
  // The user's last recording and a different reference.
  const std::vector<short> user = Vowel(24000, 180.0, 0.2);
  WriteWav(dir.Recording(), user);
  view->m_strCompFile = reference;
  view->m_strCurFile = dir.File("shown.wav");

  view->CompareWave();
  ASSERT_EQ(std::vector<std::string>{"ResultPitch"}, parent.Names());  // inside the call
  EXPECT_EQ(CVoiceView::STATE_IDLE, parent.events[0].state);
  EXPECT_EQ(dir.Recording(), view->m_strCurFile);
  const std::vector<short> shown = Trimmed(reference);
  ASSERT_EQ(static_cast<int>(shown.size()), view->m_nSamples);
  EXPECT_TRUE(std::equal(shown.begin(), shown.end(), view->m_pSamples));

  // The reference is the main contour, the recording the resampled one.
  auto score = [](const std::vector<short>& main, const std::vector<short>& second) {
    struct A : CVoiceAnalysis {
    } a;
    a.AllocateBuffers();
    std::copy(main.begin(), main.end(), a.m_pSamples);
    a.m_nSamples = static_cast<int>(main.size());
    std::vector<short> s(second);
    return a.ComparePitch(s.data(), static_cast<int>(s.size()));
  };
  const float expected = score(shown, Trimmed(dir.Recording()));
  ASSERT_NE(expected, score(Trimmed(dir.Recording()), shown));
  EXPECT_EQ(expected, parent.events[0].value);
  EXPECT_GT(expected, 0.0f);

  // Playing now plays the recording, although the reference is shown.
  view->PlayWave();
  ASSERT_EQ(CVoiceView::STATE_PLAYING, view->m_nState);
  const std::vector<BYTE> written = device.sim->Written();
  const std::vector<BYTE> data = Bytes(user);
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
  view->StopWave();

  // Without a comparison file nothing is scored; a missing one leaves the
  // display as it was and scores 0 against the recording.
  parent.events.clear();
  view->m_strCompFile.clear();
  view->m_strCurFile = "other.wav";
  view->CompareWave();
  EXPECT_EQ(dir.Recording(), view->m_strCurFile);
  EXPECT_TRUE(parent.events.empty());
  std::filesystem::remove(dir.Recording());
  view->m_strCompFile = dir.File("gone.wav");
  view->CompareWave();
  ASSERT_EQ(std::vector<std::string>{"ResultPitch"}, parent.Names());
  EXPECT_EQ(0.0f, parent.events[0].value);
  EXPECT_EQ(static_cast<int>(shown.size()), view->m_nSamples);
}

TEST_F(ViewFlow, DestroyedWhileRecordingFinishesTheRecording) {
  parent.recTime = 60;
  view->m_strCompFile = reference;
  RecordVowel();
  ASSERT_TRUE(parent.DestroyWindow());  // the view's window goes with it
  EXPECT_EQ(nullptr, view->GetSafeHwnd());
  ASSERT_EQ((std::vector<std::string>{"EndRec", "ResultPitch"}), parent.Names());
  EXPECT_NEAR(kTopScore, parent.events[1].value, 5e-4f);
  EXPECT_EQ(Bytes(vowel), RecordingData(dir.Recording()));
  EXPECT_EQ(nullptr, view->m_pSamples);
  PumpFor(20);
  EXPECT_EQ(2u, parent.events.size());
}

TEST_F(ViewFlow, EscapeAndEnterDoNothing) {
  for (UINT message : {WM_KEYDOWN, WM_KEYUP})
    for (WPARAM key : {VK_ESCAPE, VK_RETURN}) ::PostMessage(view->GetSafeHwnd(), message, key, 0);
  PumpFor(10);
  EXPECT_TRUE(view->IsWindowVisible());  // the dialog's own handling would hide it
  MSG other{view->GetSafeHwnd(), WM_KEYDOWN, 'A', 0, 0};
  EXPECT_FALSE(view->PreTranslateMessage(&other));
  MSG escape{view->GetSafeHwnd(), WM_KEYUP, VK_ESCAPE, 0, 0};
  EXPECT_TRUE(view->PreTranslateMessage(&escape));
}

// A parent window that is not a control.
class ViewWithoutControl : public ::testing::Test {
 protected:
  TempDir dir;
  SimDevice device;
  CWnd parent;
};

TEST_F(ViewWithoutControl, RecordsWithoutTimerAndFiresNothing) {
  ASSERT_TRUE(parent.Create(nullptr, "plain", WS_VISIBLE, RECT{0, 0, 100, 50}, nullptr));
  auto view = std::make_unique<CVoiceView>();
  ASSERT_TRUE(view->Create(CVoiceView::IDD, &parent));
  EXPECT_EQ(nullptr, view->GetParentControl());
  const DWORD in = view->CaptureThreadId(), out = view->PlaybackThreadId();

  view->CompareWave();  // only names the recording
  EXPECT_EQ(dir.Recording(), view->m_strCurFile);

  device.SetCapture(Bytes(Vowel(4000)));
  view->RecordWave();
  EXPECT_EQ(0u, view->m_nTimer);
  device.Capture(8000);
  view->StopWave();  // kills no timer and changes nothing
  PumpFor(30);
  EXPECT_EQ(CVoiceView::STATE_RECORDING, view->m_nState);
  EXPECT_EQ(1, view->SendMessage(CVoiceView::WM_PLAYEND));  // and fires nothing

  // Destroyed without a stop: the recording is still closed whole.
  view.reset();
  EXPECT_TRUE(WaitForThreadExit(in, 10000));
  EXPECT_TRUE(WaitForThreadExit(out, 10000));
  EXPECT_EQ(8000u, RecordingData(dir.Recording()).size());
}

}  // namespace
}  // namespace viewtest
