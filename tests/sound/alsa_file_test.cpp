// The ALSA driver through ALSA's own file plugin (a PCM whose sound goes to,
// or comes from, a raw file), set up by an .asoundrc under a temporary HOME:
// the bytes must arrive exactly.
#include <stdlib.h>

#include <thread>

#include "audio/sound_engine.h"
#include "platform/wave/alsa/alsa_driver.h"
#include "platform/wave/wave.h"
#include "tests/sound/sound_test_util.h"

namespace soundtest {
namespace {

// ALSA reads its setup once per process, so one HOME serves every test.
const TempDir& Home() {
  static TempDir* home = [] {
    auto* d = new TempDir;
    std::ofstream rc(d->File(".asoundrc"));
    rc << "pcm.kelpix_out { type file slave.pcm \"null\" file \"" << d->File("out.raw") << "\" format \"raw\" }\n"
       << "pcm.kelpix_in { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << d->File("in.raw")
       << "\" format \"raw\" }\n";
    static kelpixtest::ScopedEnv env("HOME", d->File(""));
    return d;
  }();
  return *home;
}

class AlsaFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove(dir.File("out.raw"));
    WriteInput({});
  }
  void TearDown() override { kelpix::wave::SetWaveDriver(nullptr); }
  void Use(const char* pcm) { kelpix::wave::SetWaveDriver(std::make_shared<kelpix::wave::AlsaWaveDriver>(pcm)); }
  void WriteInput(const std::vector<BYTE>& bytes) {
    std::ofstream f(dir.File("in.raw"), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  const TempDir& dir = Home();
};

WAVEFORMATEX SystemFormat() {
  CWaveFormat f;
  return *f.GetFormat();
}

bool WaitUntil(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Waits for `n` messages posted to this thread.
std::vector<MSG> Messages(std::size_t n) {
  std::vector<MSG> got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    MSG m;
    if (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
      got.push_back(m);
    else
      std::this_thread::sleep_for(1ms);
  }
  return got;
}

TEST_F(AlsaFileTest, PlaybackWritesExactlyTheBlocks) {
  Use("kelpix_out");
  WAVEFORMATEX f = SystemFormat();
  HWAVEOUT h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&h, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD));
  std::vector<BYTE> data = PatternBytes(5 * 2000);
  WAVEHDR hdr[5] = {};
  for (int i = 0; i < 5; ++i) {
    hdr[i].lpData = reinterpret_cast<char*>(data.data()) + 2000 * i;
    hdr[i].dwBufferLength = 2000;
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(h, &hdr[i], sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(h, &hdr[i], sizeof(WAVEHDR)));
  }
  std::vector<MSG> msgs = Messages(5);
  ASSERT_EQ(5u, msgs.size());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(MM_WOM_DONE, msgs[i].message);
    EXPECT_EQ(reinterpret_cast<LPARAM>(&hdr[i]), msgs[i].lParam);
    waveOutUnprepareHeader(h, &hdr[i], sizeof(WAVEHDR));
  }
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h));
  EXPECT_EQ(data, ReadBytes(dir.File("out.raw")));
}

TEST_F(AlsaFileTest, CaptureReadsTheInputThenSilence) {
  WriteInput(PatternBytes(5000));
  Use("kelpix_in");
  WAVEFORMATEX f = SystemFormat();
  HWAVEIN h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, waveInOpen(&h, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD));
  std::vector<std::vector<char>> mem(4, std::vector<char>(2000, 0x55));
  WAVEHDR hdr[4] = {};
  for (int i = 0; i < 4; ++i) {
    hdr[i].lpData = mem[i].data();
    hdr[i].dwBufferLength = 2000;
    ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(h, &hdr[i], sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(h, &hdr[i], sizeof(WAVEHDR)));
  }
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(h));
  std::vector<MSG> msgs = Messages(4);
  ASSERT_EQ(4u, msgs.size());
  std::vector<BYTE> got;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(MM_WIM_DATA, msgs[i].message);
    EXPECT_EQ(reinterpret_cast<LPARAM>(&hdr[i]), msgs[i].lParam);
    EXPECT_EQ(2000u, hdr[i].dwBytesRecorded);
    got.insert(got.end(), mem[i].begin(), mem[i].end());
  }
  std::vector<BYTE> expect = PatternBytes(5000);
  expect.resize(8000, 0);
  EXPECT_EQ(expect, got);
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
  for (auto& x : hdr) waveInUnprepareHeader(h, &x, sizeof(WAVEHDR));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(h));
}

TEST_F(AlsaFileTest, EngineRecordsAndPlaysThroughAlsa) {
  TempDir files;
  // The null PCM behind the file plugin keeps no time: whatever it records
  // while every block is out at the engine is lost. So the input is just
  // what the first three blocks hold, and silence follows.
  WriteInput(PatternBytes(6000));
  Use("kelpix_in");
  const std::string rec = files.File("recout.wav");
  {
    CSoundEngine engine;
    engine.StartRecording(rec.c_str());
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::file_size(rec) >= 46 + 12000; }));
    engine.StopRecording();
  }
  std::vector<BYTE> samples = RecordingSamples(rec);
  ASSERT_GE(samples.size(), 12000u);
  EXPECT_EQ(0u, samples.size() % 2);  // whole frames; the last block may be partly filled
  std::vector<BYTE> expect = PatternBytes(6000);
  expect.resize(samples.size(), 0);
  EXPECT_TRUE(expect == samples);

  // Played back: the sound reaches the PCM in order, and at least all but
  // the last two blocks of it.
  Use("kelpix_out");
  const std::string play = files.File("play.wav");
  std::vector<BYTE> sound = PatternBytes(10 * 2000);
  WriteWav(play, sound);
  struct Ended : CSoundEngine {
    ~Ended() override { StopPlayback(); }
    void OnPlaybackEnd() override { ended = true; }
    std::atomic<bool> ended{false};
  };
  DWORD out = 0;
  {
    Ended engine;
    out = engine.PlaybackThreadId();
    ASSERT_EQ(1, engine.StartPlayback(play.c_str()));
    ASSERT_TRUE(WaitUntil([&] { return engine.ended.load(); }));
  }
  ASSERT_TRUE(WaitForThreadExit(out, 10000));  // the device is closed
  std::vector<BYTE> played = ReadBytes(dir.File("out.raw"));
  ASSERT_GE(played.size(), 8u * 2000);
  ASSERT_LE(played.size(), sound.size());
  EXPECT_EQ(std::vector<BYTE>(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(played.size())), played);
}

TEST_F(AlsaFileTest, MissingPcmIsNoDriver) {
  Use("kelpix_no_such_pcm");
  WAVEFORMATEX f = SystemFormat();
  HWAVEOUT h = nullptr;
  EXPECT_EQ(MMSYSERR_NODRIVER, waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL));
  HWAVEIN hi = nullptr;
  EXPECT_EQ(MMSYSERR_NODRIVER, waveInOpen(&hi, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL));
}

}  // namespace
}  // namespace soundtest
