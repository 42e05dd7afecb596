// The wave device layer over the simulated driver: block order, returns,
// resets and error codes, seen by a thread that receives the messages.
#include <algorithm>
#include <thread>

#include "tests/sound/sound_test_util.h"
#include "platform/wave/wave.h"

namespace soundtest {
namespace {

// Drives the waveIn and waveOut calls against the simulated driver and checks return codes, header
// fields, message order and the bytes moved. Most tests keep the manual pace of the fixture:
// Advance moves the device by a number of bytes, then TakeMessages collects what was posted to the
// test's own thread, which was named as the callback at open. A header goes through prepare,
// queue, return and unprepare in that order, and a device closes only once its blocks are back.
// The late clock test instead runs in real time and watches the requests made to the capture
// source.
WAVEFORMATEX Pcm16Mono(DWORD rate = 44000) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 2;
  f.nAvgBytesPerSec = rate * 2;
  return f;
}

// The header points into the vector's own storage, so a Block has to stay alive while a device
// holds its header, and a copied Block would still point at the memory of the first. A size of 0
// gives a null data pointer and length 0, which the playback test queues as an empty block.
struct Block {
  std::vector<char> mem;
  WAVEHDR hdr{};
  explicit Block(std::size_t n, char fill = 0) : mem(n, fill) {
    hdr.lpData = mem.empty() ? nullptr : mem.data();
    hdr.dwBufferLength = static_cast<DWORD>(n);
  }
};

// Messages posted to this thread so far.
std::vector<MSG> TakeMessages() {
  // PeekMessage does not wait and PM_REMOVE takes each message off the queue, so a second call
  // returns just what has arrived since the first. An empty result therefore means that the step
  // just made posted nothing.
  std::vector<MSG> out;
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) out.push_back(m);
  return out;
}

class WaveSimTest : public SimTest {};

TEST_F(WaveSimTest, CaptureFillsBlocksInOrderAndStopAndResetReturnTheRest) {
  WAVEFORMATEX f = Pcm16Mono();
  HWAVEIN h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, waveInOpen(&h, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD));
  std::vector<std::unique_ptr<Block>> blocks;
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(std::make_unique<Block>(2000));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(h, &blocks[i]->hdr, sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(h, &blocks[i]->hdr, sizeof(WAVEHDR)));
  }
  sim->Advance(Direction::kCapture, 3000);  // not started: nothing recorded
  EXPECT_TRUE(TakeMessages().empty());

  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(h));
  // 5000 bytes fill blocks 0 and 1 and leave 1000 in block 2, so two messages are due. Block 0
  // must start at pattern offset 0, which also shows that the 3000 bytes advanced before the start
  // used up none of the source.
  sim->Advance(Direction::kCapture, 5000);
  std::vector<MSG> msgs = TakeMessages();
  ASSERT_EQ(2u, msgs.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(MM_WIM_DATA, msgs[i].message);
    EXPECT_EQ(reinterpret_cast<WPARAM>(h), msgs[i].wParam);
    EXPECT_EQ(reinterpret_cast<LPARAM>(&blocks[i]->hdr), msgs[i].lParam);
    const WAVEHDR& hdr = blocks[i]->hdr;
    // The comparison is exact: a returned header must have lost its in-queue flag, while it stays
    // prepared and can be unprepared later.
    EXPECT_EQ(WHDR_DONE | WHDR_PREPARED, hdr.dwFlags);
    EXPECT_EQ(2000u, hdr.dwBytesRecorded);
    EXPECT_EQ(PatternBytes(2000, 2000u * i), std::vector<BYTE>(hdr.lpData, hdr.lpData + 2000));
  }
  // Block 2 is half filled and block 3 still waits, so the device owns both. The refused close
  // leaves the handle usable for the stop below.
  EXPECT_EQ(WAVERR_STILLPLAYING, waveInUnprepareHeader(h, &blocks[2]->hdr, sizeof(WAVEHDR)));
  EXPECT_EQ(WAVERR_STILLPLAYING, waveInClose(h));

  // Stop hands back the partly filled block; the empty one stays queued.
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(h));
  msgs = TakeMessages();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(1000u, blocks[2]->hdr.dwBytesRecorded);
  EXPECT_EQ(1u, sim->Queued(Direction::kCapture));
  sim->Advance(Direction::kCapture, 4000);  // stopped: nothing more
  EXPECT_TRUE(TakeMessages().empty());

  // Reset returns block 3 with nothing recorded. No block is queued after it, which is what lets
  // the unprepare calls and the close succeed.
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
  msgs = TakeMessages();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(reinterpret_cast<LPARAM>(&blocks[3]->hdr), msgs[0].lParam);
  EXPECT_EQ(0u, blocks[3]->hdr.dwBytesRecorded);
  for (auto& b : blocks) EXPECT_EQ(MMSYSERR_NOERROR, waveInUnprepareHeader(h, &b->hdr, sizeof(WAVEHDR)));
  EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(h));
  EXPECT_EQ(0, sim->OpenDevices(Direction::kCapture));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInClose(h));
}

TEST_F(WaveSimTest, PlaybackReturnsPlayedBlocksAndResetReturnsTheRestUnplayed) {
  WAVEFORMATEX f = Pcm16Mono();
  HWAVEOUT h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&h, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD));
  Block a(2000, 'a'), empty(0), b(2000, 'b'), c(2000, 'c');
  for (Block* x : {&a, &empty, &b, &c}) {
    // The same write is tried before and after the prepare, so the missing preparation is the sole
    // reason for the first refusal.
    EXPECT_EQ(WAVERR_UNPREPARED, waveOutWrite(h, &x->hdr, sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(h, &x->hdr, sizeof(WAVEHDR)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(h, &x->hdr, sizeof(WAVEHDR)));
  }
  EXPECT_EQ(WAVERR_STILLPLAYING, waveOutWrite(h, &a.hdr, sizeof(WAVEHDR)));

  // The two steps add up to 3000 bytes: 2000 finish block a, the empty block takes none and
  // returns with it, and 1000 play half of b. That is why b has no message yet.
  sim->Advance(Direction::kPlayback, 1998);  // one frame short of the first block
  EXPECT_TRUE(TakeMessages().empty());
  sim->Advance(Direction::kPlayback, 1002);  // the empty block follows the one before it
  std::vector<MSG> msgs = TakeMessages();
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ(MM_WOM_DONE, msgs[0].message);
  EXPECT_EQ(reinterpret_cast<LPARAM>(&a.hdr), msgs[0].lParam);
  EXPECT_EQ(reinterpret_cast<LPARAM>(&empty.hdr), msgs[1].lParam);

  ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(h));
  msgs = TakeMessages();
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ(reinterpret_cast<LPARAM>(&b.hdr), msgs[0].lParam);
  EXPECT_EQ(reinterpret_cast<LPARAM>(&c.hdr), msgs[1].lParam);
  EXPECT_TRUE(c.hdr.dwFlags & WHDR_DONE);
  // Reset returned b and c as done, yet the log holds just the 3000 bytes that were really played:
  // 2000 of 'a' and 1000 of 'b'.
  std::vector<BYTE> played = sim->Played();
  std::vector<BYTE> expect(3000, 'b');
  std::fill_n(expect.begin(), 2000, 'a');
  EXPECT_EQ(expect, played);
  sim->Advance(Direction::kPlayback, 4000);
  EXPECT_EQ(played, sim->Played());  // nothing is left to play
  for (Block* x : {&a, &empty, &b, &c}) waveOutUnprepareHeader(h, &x->hdr, sizeof(WAVEHDR));
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(h));
}

TEST_F(WaveSimTest, OpenAndCallErrors) {
  WAVEFORMATEX good = Pcm16Mono();
  WAVEFORMATEX notPcm = good;
  notPcm.wFormatTag = 3;
  // One 16-bit channel needs an alignment of 2, so 4 contradicts the other fields. The 24-bit
  // format below has its matching alignment of 3, so that its depth alone is at fault.
  WAVEFORMATEX badAlign = good;
  badAlign.nBlockAlign = 4;
  WAVEFORMATEX bits24 = good;
  bits24.wBitsPerSample = 24;
  bits24.nBlockAlign = 3;
  struct Case {
    const char* what;
    UINT device;
    const WAVEFORMATEX* format;
    DWORD flags;
    MMRESULT expect;
  } cases[] = {
      {"not PCM", WAVE_MAPPER, &notPcm, CALLBACK_THREAD, WAVERR_BADFORMAT},
      {"block align", WAVE_MAPPER, &badAlign, CALLBACK_THREAD, WAVERR_BADFORMAT},
      {"unsupported depth", WAVE_MAPPER, &bits24, CALLBACK_THREAD, WAVERR_BADFORMAT},
      {"no format", WAVE_MAPPER, nullptr, CALLBACK_THREAD, MMSYSERR_INVALPARAM},
      {"device id", 1, &good, CALLBACK_THREAD, MMSYSERR_BADDEVICEID},
      {"callback type", WAVE_MAPPER, &good, 0x00030000, MMSYSERR_INVALFLAG},
  };
  for (const Case& c : cases) {
    // Both handles start as non-null dummies, so the null checks below prove that a failed open
    // cleared them. The case without a format checks the return code alone.
    HWAVEIN hi = reinterpret_cast<HWAVEIN>(1);
    HWAVEOUT ho = reinterpret_cast<HWAVEOUT>(1);
    EXPECT_EQ(c.expect, waveInOpen(&hi, c.device, c.format, GetCurrentThreadId(), 0, c.flags)) << c.what;
    EXPECT_EQ(c.expect, waveOutOpen(&ho, c.device, c.format, GetCurrentThreadId(), 0, c.flags)) << c.what;
    if (c.format != nullptr) {
      EXPECT_EQ(nullptr, hi) << c.what;
      EXPECT_EQ(nullptr, ho) << c.what;
    }
  }
  // A query needs no handle to write to and opens nothing. The count of 0 also covers the failed
  // opens above.
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutOpen(nullptr, WAVE_MAPPER, &good, 0, 0, WAVE_FORMAT_QUERY));
  EXPECT_EQ(0, sim->Opens(Direction::kPlayback));

  // With no capture device at all, the mapper reports a missing driver rather than a bad device
  // id.
  sim->SetDeviceCount(Direction::kCapture, 0);
  HWAVEIN hi = nullptr;
  EXPECT_EQ(MMSYSERR_NODRIVER, waveInOpen(&hi, WAVE_MAPPER, &good, 0, 0, CALLBACK_NULL));
  EXPECT_EQ(0u, waveInGetNumDevs());

  // Handles that were never opened, or are closed, are refused.
  Block blk(2000);
  HWAVEOUT bogus = reinterpret_cast<HWAVEOUT>(&blk);
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutPrepareHeader(bogus, &blk.hdr, sizeof(WAVEHDR)));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveOutReset(nullptr));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInStart(reinterpret_cast<HWAVEIN>(bogus)));

  // A playback handle is not a capture handle.
  HWAVEOUT ho = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&ho, WAVE_MAPPER, &good, 0, 0, CALLBACK_NULL));
  EXPECT_EQ(MMSYSERR_INVALHANDLE, waveInStart(reinterpret_cast<HWAVEIN>(ho)));
  EXPECT_EQ(MMSYSERR_INVALPARAM, waveOutPrepareHeader(ho, nullptr, sizeof(WAVEHDR)));
  // A size of 8 is smaller than a WAVEHDR, so the call is refused although the header itself is
  // valid.
  EXPECT_EQ(MMSYSERR_INVALPARAM, waveOutPrepareHeader(ho, &blk.hdr, 8));
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(ho));
}

TEST_F(WaveSimTest, LateClockCatchesUpAtMostTheBoundAndDropsTheRest) {
  // A source that stalls once inside its callback makes the device's clock
  // ~300 ms (12 s of sound at this speed) late. The next tick must ask for no
  // more than the catch-up bound, and the sound stays contiguous.
  constexpr auto kStall = 300ms;
  sim->SetPace(SimWaveDriver::Pace::kRealTime, 40.0);
  struct Request {
    std::uint64_t offset;
    std::size_t n;
  };
  std::mutex m;
  std::vector<Request> requests;
  sim->SetCaptureSource([&](std::uint64_t off, BYTE* out, std::size_t n) {
    std::memset(out, 0, n);
    // The flag is taken under the lock but the sleep comes after its release, so count() can still
    // read the list during the stall.
    bool first;
    {
      std::lock_guard<std::mutex> lock(m);
      first = requests.empty();
      requests.push_back(Request{off, n});
    }
    if (first) std::this_thread::sleep_for(kStall);  // the injected stall
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return requests.size();
  };

  WAVEFORMATEX f = Pcm16Mono();
  HWAVEIN h = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, waveInOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL));
  // The stall is worth about 12 s at 88000 bytes per second, some 1.06 million bytes, while this
  // block holds 4194304. It must not fill up, since no other block is queued behind it.
  Block big(4u << 20);  // room for far more than the stall
  ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(h, &big.hdr, sizeof(WAVEHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(h, &big.hdr, sizeof(WAVEHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(h));
  // Three requests are the one that stalls, the late one after it and one more, so the loop below
  // has at least two to check.
  ASSERT_TRUE(Eventually([&] { return count() >= 3; }));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInUnprepareHeader(h, &big.hdr, sizeof(WAVEHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(h));

  // The bound is in seconds of sound, turned into bytes at 44000 * 2 = 88000 per second.
  const std::size_t bound =
      static_cast<std::size_t>(std::chrono::duration<double>(SimWaveDriver::kMaxCatchUp).count() * f.nAvgBytesPerSec);
  std::lock_guard<std::mutex> lock(m);
  // Request 0 came before the stall, so checking starts at 1. Each offset must continue where the
  // previous request ended: lost time may shorten the sound but leaves no gap in the source
  // offsets.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_LE(requests[i].n, bound) << "request " << i;
    EXPECT_EQ(requests[i - 1].offset + requests[i - 1].n, requests[i].offset) << "request " << i;
  }
}

TEST_F(WaveSimTest, InjectedFailuresRefuseTheCall) {
  WAVEFORMATEX f = Pcm16Mono();
  // Without further arguments a failure hits the next call once, so the second open succeeds.
  sim->Fail(Direction::kPlayback, SimWaveDriver::Op::kOpen, MMSYSERR_ALLOCATED);
  HWAVEOUT h = nullptr;
  EXPECT_EQ(MMSYSERR_ALLOCATED, waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL));

  sim->Fail(Direction::kPlayback, SimWaveDriver::Op::kPrepare, MMSYSERR_NOMEM);
  // The last argument lets one write pass before the failure, so a is accepted and b refused.
  sim->Fail(Direction::kPlayback, SimWaveDriver::Op::kQueue, MMSYSERR_ERROR, 1);
  Block a(2000), b(2000);
  EXPECT_EQ(MMSYSERR_NOMEM, waveOutPrepareHeader(h, &a.hdr, sizeof(WAVEHDR)));
  EXPECT_EQ(0u, a.hdr.dwFlags);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(h, &a.hdr, sizeof(WAVEHDR)));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)));
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutWrite(h, &a.hdr, sizeof(WAVEHDR)));
  EXPECT_EQ(MMSYSERR_ERROR, waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)));  // the second write
  // The refused block is neither queued nor logged as written: the 2000 zero bytes are those of a.
  // Reset then has to return a before the close can succeed.
  EXPECT_EQ(1u, sim->Queued(Direction::kPlayback));
  EXPECT_EQ(std::vector<BYTE>(2000, 0), sim->Written());
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(h));
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(h));
}

}  // namespace
}  // namespace soundtest
