// The sound engine over the simulated device and real WAV files.
#include "audio/sound_engine.h"

#include <atomic>
#include <thread>

#include "tests/sound/sound_test_util.h"

namespace soundtest {
namespace {

// Counts end-of-playback callbacks and notes whether one ran on the constructing thread. The
// counters are atomic because the callback can arrive on an engine thread while the test thread
// polls or reads them.
class TestEngine : public CSoundEngine {
 public:
  ~TestEngine() override {
    // The engine's threads may still call OnPlaybackEnd until it has stopped.
    StopPlayback();
  }
  void OnPlaybackEnd() override {
    ++ends;
    // The tests build the engine and call StartPlayback on the same thread, so a match means the
    // callback ran synchronously within a call made by the test, not on an engine thread.
    if (std::this_thread::get_id() == starter) endedInsideStart = true;
  }
  std::atomic<int> ends{0};
  std::atomic<bool> endedInsideStart{false};
  std::thread::id starter = std::this_thread::get_id();
  // Null while the engine holds no file, so the tests use it to tell idle from busy.
  CWavFile* current() { return m_pCurrentFile; }
};

class SoundEngineTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    engine = std::make_unique<TestEngine>();
  }
  void TearDown() override {
    // The engine goes before the base fixture's teardown because its threads work on the simulated
    // device. Tests that destroy the engine themselves reach this call a second time.
    DestroyEngine(engine, 10000);
    SimTest::TearDown();
  }
  // Records `blocks` blocks, one at a time.
  void Capture(int blocks) {
    // Three queued buffers is the steady state of a running capture. Waiting for it before each
    // 2000-byte advance means a buffer is ready for every block, so the recorded byte count is
    // exact.
    ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kCapture) == 3; }));
    for (int i = 0; i < blocks; ++i) {
      sim->Advance(Direction::kCapture, 2000);
      ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kCapture) == 3; }));
    }
  }
  void PlayToEnd() { kelpixtest::PlaySimToEnd(*sim); }

  TempDir dir;
  std::unique_ptr<TestEngine> engine;
};

TEST_F(SoundEngineTest, RecordingHoldsTheCapturedBlocksWithFinalSizes) {
  const std::string path = dir.File("recout.wav");
  engine->StartRecording(path.c_str());
  Capture(7);
  engine->StopRecording();
  // A block that arrives after the stop is not written.
  sim->Advance(Direction::kCapture, 6000);
  // The 6000 bytes fill the three 2000-byte buffers still queued, which lets the device close.
  // Waiting for the close means the late blocks have been dealt with before the file is checked.
  ASSERT_TRUE(Eventually([&] { return sim->OpenDevices(Direction::kCapture) == 0; }));
  EXPECT_EQ(PatternBytes(7 * 2000), RecordingSamples(path));

  // sox reads it as the system's format.
  auto soxi = [&](const char* opt) {
    std::string cmd = std::string("soxi ") + opt + " '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = "";
    if (p != nullptr) {
      // If soxi is missing or prints nothing, the result is an empty string and the comparisons
      // below fail.
      if (!fgets(buf, sizeof buf, p)) buf[0] = '\0';
      pclose(p);
    }
    return std::string(buf);
  };
  EXPECT_EQ("44000\n", soxi("-r"));
  EXPECT_EQ("16\n", soxi("-b"));
  EXPECT_EQ("1\n", soxi("-c"));
  // 7 blocks * 2000 bytes / 2 bytes per mono 16-bit sample = 7000 samples.
  EXPECT_EQ("7000\n", soxi("-s"));
}

TEST_F(SoundEngineTest, RecordingStoppedAtOnceIsAValid46ByteFile) {
  const std::string path = dir.File("recout.wav");
  engine->StartRecording(path.c_str());
  engine->StopRecording();
  std::vector<BYTE> f = ReadBytes(path);
  // 12 bytes of RIFF header, 8 + 18 of format chunk and 8 of data chunk header make 46. The RIFF
  // size at offset 4 leaves out the first 8 bytes, hence 38; the data size at offset 42 is 0.
  ASSERT_EQ(46u, f.size());
  EXPECT_EQ(38u, GetLe32(f, 4));
  EXPECT_EQ(18u, GetLe32(f, 16));
  EXPECT_EQ(0u, GetLe32(f, 42));
  engine->StopRecording();  // nothing to stop or delete
}

TEST_F(SoundEngineTest, CaptureDeviceThatCannotOpenLeavesAnEmptyRecording) {
  Reports reports;
  // The file is still created when the device fails to open, so the result is a valid recording
  // without samples, and no message box appears.
  sim->Fail(Direction::kCapture, SimWaveDriver::Op::kOpen, MMSYSERR_NODRIVER);
  const std::string path = dir.File("recout.wav");
  engine->StartRecording(path.c_str());
  engine->StopRecording();
  EXPECT_TRUE(RecordingSamples(path).empty());
  EXPECT_TRUE(reports.boxes().empty());
}

TEST_F(SoundEngineTest, RecordingFileThatCannotBeCreatedStartsNoCapture) {
  // The parent directory does not exist, so creating the file fails; the device must then never be
  // opened, and the later stop has nothing to close.
  engine->StartRecording(dir.File("missing/recout.wav").c_str());
  EXPECT_EQ(nullptr, engine->current());
  EXPECT_EQ(0, sim->Opens(Direction::kCapture));
  engine->StopRecording();
}

TEST_F(SoundEngineTest, DiskFullStopsCaptureAndSaysSo) {
  Reports reports;
  const std::string path = dir.File("full.wav");
  // On Linux /dev/full can be opened, but writes to it fail with ENOSPC. Through the link the
  // recording starts normally and fails only once data is written out.
  ASSERT_EQ(0, symlink("/dev/full", path.c_str()));
  engine->StartRecording(path.c_str());
  ASSERT_NE(nullptr, engine->current());
  ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kCapture) == 3; }));
  sim->Advance(Direction::kCapture, 2000);
  ASSERT_TRUE(Eventually([&] { return !reports.boxes().empty(); }));
  sim->Advance(Direction::kCapture, 6000);
  // Capture drained and closed by itself; the file stays current until the stop.
  ASSERT_TRUE(Eventually([&] { return sim->OpenDevices(Direction::kCapture) == 0; }));
  // Exactly one box, although more blocks came back after the failed write.
  EXPECT_EQ(std::vector<std::string>{"Unable to write to file"}, reports.boxes());
  EXPECT_NE(nullptr, engine->current());
  engine->StopRecording();
  EXPECT_EQ(nullptr, engine->current());
}

TEST_F(SoundEngineTest, PlaybackPlaysTheFileButItsLastTwoBlocksAndSignalsTheEndOnce) {
  const std::string path = dir.File("tone.wav");
  // 0.25 s of a tone made by sox: 11000 samples, 11 blocks.
  std::string cmd = "sox -n -r 44000 -b 16 -c 1 '" + path + "' synth 0.25 sine 440 2>/dev/null";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::vector<BYTE> samples;
  {
    CWavFile f(path.c_str());
    ASSERT_TRUE(f.IsOpen());
    std::vector<BYTE> buf(100000);
    CSoundBuffer b(buf.data(), static_cast<std::int32_t>(buf.size()));
    ASSERT_TRUE(f.Read(&b));
    samples.assign(buf.begin(), buf.begin() + b.m_nLength);
  }
  ASSERT_EQ(22000u, samples.size());

  ASSERT_EQ(1, engine->StartPlayback(path.c_str()));
  PlayToEnd();
  EXPECT_EQ(1, engine->ends);
  EXPECT_EQ(nullptr, engine->current());
  // 22000 - 4000 = 18000 bytes, nine of the eleven blocks.
  EXPECT_EQ(std::vector<BYTE>(samples.begin(), samples.end() - 4000), sim->Played());
  engine->StopPlayback();  // after the end: stops an idle thread, deletes nothing
  EXPECT_EQ(1, engine->ends);
}

TEST_F(SoundEngineTest, ShortFileEndsInsideStartPlayback) {
  const std::string path = dir.File("short.wav");
  WriteWav(path, PatternBytes(3000));
  ASSERT_EQ(1, engine->StartPlayback(path.c_str()));
  // 3000 bytes is one full block and half of another, so the file runs out while StartPlayback is
  // still queuing its first blocks. The callback therefore comes before the call returns, and only
  // the full block is played.
  EXPECT_EQ(1, engine->ends);
  EXPECT_TRUE(engine->endedInsideStart);
  PlayToEnd();
  EXPECT_EQ(1, engine->ends);
  EXPECT_EQ(PatternBytes(2000), sim->Played());
}

TEST_F(SoundEngineTest, PlaybackFormatComesFromTheFile) {
  const std::string path = dir.File("stereo8.wav");
  CWaveFormat fmt;
  fmt.SetChannels(2);
  fmt.SetBitsPerSample(8);
  fmt.SetSamplesPerSec(11025);
  WriteWav(path, PatternBytes(20000), fmt.GetFormat());
  ASSERT_EQ(1, engine->StartPlayback(path.c_str()));
  WAVEFORMATEX got = sim->LastFormat(Direction::kPlayback);
  EXPECT_EQ(2, got.nChannels);
  EXPECT_EQ(8, got.wBitsPerSample);
  EXPECT_EQ(11025u, got.nSamplesPerSec);
  // The device has not been advanced, so this is just what the start itself queued.
  EXPECT_EQ(3u * 2000, sim->Written().size());  // blocks of 1000 frames of 2 bytes
  engine->StopPlayback();
  EXPECT_EQ(0, engine->ends);  // a stop is not an end
  EXPECT_EQ(nullptr, engine->current());
}

TEST_F(SoundEngineTest, PlaybackFailures) {
  Reports reports;
  EXPECT_EQ(0, engine->StartPlayback(dir.File("none.wav").c_str()));
  EXPECT_EQ(std::vector<std::string>{"Unable to open file"}, reports.diagnostics());
  EXPECT_TRUE(reports.boxes().empty());

  const std::string junk = dir.File("junk.wav");
  std::ofstream(junk) << "this is not a wave file at all";
  EXPECT_EQ(0, engine->StartPlayback(junk.c_str()));
  EXPECT_EQ(std::vector<std::string>{"Error descending into file"}, reports.boxes());

  const std::string good = dir.File("good.wav");
  WriteWav(good, PatternBytes(20000));
  // Rejecting every format makes a valid file fail after it was opened: the engine must let go of
  // the file, never open the device and signal no end.
  sim->SetFormatCheck([](const WAVEFORMATEX&) { return false; });
  EXPECT_EQ(0, engine->StartPlayback(good.c_str()));
  EXPECT_EQ(nullptr, engine->current());
  EXPECT_EQ(0, engine->ends);
  EXPECT_EQ(0, sim->Opens(Direction::kPlayback));
}

TEST_F(SoundEngineTest, StartsOnlyFromIdle) {
  const std::string a = dir.File("a.wav"), b = dir.File("b.wav");
  WriteWav(a, PatternBytes(10 * 2000));
  // Constant bytes differ from the pattern in the first file, so any sound taken from this one
  // would show up in the comparison below.
  WriteWav(b, std::vector<BYTE>(10 * 2000, 0x5A));
  ASSERT_EQ(1, engine->StartPlayback(a.c_str()));
  CWavFile* playing = engine->current();
  EXPECT_EQ(0, engine->StartPlayback(b.c_str()));
  engine->StartRecording(dir.File("rec.wav").c_str());
  EXPECT_EQ(playing, engine->current());
  EXPECT_EQ(0, sim->Opens(Direction::kCapture));
  PlayToEnd();  // the running playback still reads its own file
  EXPECT_EQ(PatternBytes(8 * 2000), sim->Played());
  EXPECT_EQ(1, engine->ends);
}

TEST_F(SoundEngineTest, DestroyedWithoutStopKeepsTheRecording) {
  const std::string path = dir.File("recout.wav");
  engine->StartRecording(path.c_str());
  Capture(2);
  DestroyEngine(engine, 10000);
  EXPECT_EQ(PatternBytes(2 * 2000), RecordingSamples(path));
}

TEST_F(SoundEngineTest, DestroyedWhilePlaying) {
  DestroyEngine(engine, 10000);
  const std::string path = dir.File("long.wav");
  WriteWav(path, PatternBytes(100 * 2000));
  // A plain engine, because TestEngine's destructor calls StopPlayback and would hide whether the
  // base destructor can end a running playback alone.
  auto plain = std::make_unique<CSoundEngine>();
  // The ids are taken now because the engine no longer exists when the thread exits are checked.
  DWORD in = plain->CaptureThreadId(), out = plain->PlaybackThreadId();
  ASSERT_EQ(1, plain->StartPlayback(path.c_str()));
  sim->Advance(Direction::kPlayback, 2000);
  // A refilled queue shows that playback is under way, with most of the 100 blocks still unread,
  // when the engine is destroyed.
  ASSERT_TRUE(Eventually([&] { return sim->Queued(Direction::kPlayback) == 3; }));
  plain.reset();
  EXPECT_TRUE(WaitForThreadExit(in, 10000));
  EXPECT_TRUE(WaitForThreadExit(out, 10000));
  EXPECT_EQ(0, sim->OpenDevices(Direction::kPlayback));
}

}  // namespace
}  // namespace soundtest
