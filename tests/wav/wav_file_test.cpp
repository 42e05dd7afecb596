/*
 * Checks the WAV reader and writer at the byte level: files are built or predicted with the RIFF
 * helpers, passed through CWavFile, and compared with what was written or read. CWaveFormat
 * supplies the format for recordings, and CSoundBuffer carries samples in both directions, its
 * m_nLength being the capacity before a read and the byte count after it. A Recorder takes over
 * message boxes and diagnostics, so a test can tell a silent failure from a reported one.
 * Recordings must be closed or destroyed before their bytes are compared, because the header sizes
 * depend on the final length.
 */
#include "audio/wav_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "audio/diagnostics.h"
#include "audio/sound_buffer.h"
#include "audio/wave_format.h"
#include "tests/wav/wav_test_util.h"

using namespace wavtest;

namespace {

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The 46-byte header of a recording holding n sample bytes.
Bytes RecordingHeader(std::uint32_t n) {
  Bytes b = Str("RIFF");
  // The RIFF size counts what follows its own field: the 46-byte header less 8, the samples, and a
  // pad byte if n is odd. For n = 6003 that is 38 + 6003 + 1 = 6042 in a file of 6050 bytes.
  Le32(b, 38 + n + (n & 1));
  Append(b, "WAVEfmt ");
  Le32(b, 18);
  Append(b, FmtPayload(18, 1, 1, 44000, 16));
  Append(b, "data");
  // The data size leaves out the pad byte, so for odd n it is one less than the space the chunk
  // takes.
  Le32(b, n);
  return b;
}

TEST(WaveFormat, DefaultsAndDerivedFields) {
  CWaveFormat f;
  const WAVEFORMATEX* w = f.GetFormat();
  EXPECT_EQ(w->wFormatTag, 1);
  EXPECT_EQ(w->nChannels, 1);
  EXPECT_EQ(w->nSamplesPerSec, 44000u);
  EXPECT_EQ(w->nAvgBytesPerSec, 88000u);
  EXPECT_EQ(w->nBlockAlign, 2);
  EXPECT_EQ(w->wBitsPerSample, 16);
  EXPECT_EQ(w->cbSize, 0);
  EXPECT_EQ(f.samplesPerBuffer, 1000);

  struct Case {
    WORD bits;
    DWORD rate;
    WORD channels;
    WORD align;
    DWORD avg;
  };
  // Block align is whole bytes per sample times channels, and the average rate is that times the
  // sample rate: 24 bits in stereo give 3 * 2 = 6 and 48000 * 6 = 288000. For 12 bits, 12 / 8
  // truncates to 1.
  const Case cases[] = {
      {8, 8000, 1, 1, 8000},
      {16, 22050, 2, 4, 88200},
      {24, 48000, 2, 6, 288000},
      {12, 16000, 1, 1, 16000},  // bytes per sample truncate
  };
  for (const Case& c : cases) {
    // Channels are set last, after bits and rate, so the derived fields must follow a change made
    // by a later setter too.
    CWaveFormat g;
    g.SetBitsPerSample(c.bits);
    g.SetSamplesPerSec(c.rate);
    g.SetChannels(c.channels);
    EXPECT_EQ(g.GetFormat()->nBlockAlign, c.align) << c.bits << "/" << c.channels;
    EXPECT_EQ(g.GetFormat()->nAvgBytesPerSec, c.avg) << c.rate;
  }
}

TEST(SoundBuffer, WrapsWithoutOwningAndAllocates) {
  // A null pointer makes the claimed length of 500 meaningless, so the buffer has to report 0.
  CSoundBuffer nullWrap(nullptr, 500);
  EXPECT_EQ(nullWrap.m_pData, nullptr);
  EXPECT_EQ(nullWrap.m_nLength, 0);

  BYTE* mem = new BYTE[4]{1, 2, 3, 4};
  {
    CSoundBuffer view(mem, 4);
    EXPECT_FALSE(view.m_bOwns);
  }
  EXPECT_EQ(mem[3], 4);  // still ours (AddressSanitizer would catch a free)
  delete[] mem;

  CSoundBuffer owned(2000, true);
  ASSERT_NE(owned.m_pData, nullptr);
  EXPECT_EQ(owned.m_nLength, 2000);
  std::memset(owned.m_pData, 0, 2000);
  CSoundBuffer none(0, true);
  EXPECT_EQ(none.m_pData, nullptr);
  EXPECT_EQ(none.m_nLength, 0);
}

TEST(Diagnostics, FormatTheDeviceErrorsAndShowNothing) {
  Recorder rec;
  char inText[100], outText[100];
  // The expected texts come from the same system calls, so the test does not depend on their
  // wording.
  waveInGetErrorTextA(WAVERR_BADFORMAT, inText, sizeof inText);
  waveOutGetErrorTextA(MMSYSERR_NODRIVER, outText, sizeof outText);
  ReportWaveInError(WAVERR_BADFORMAT, "in Start()");
  ReportWaveOutError(MMSYSERR_NODRIVER, "in stop() 4");
  ReportWaveInError(0x1ab, "in OnWIM_DATA()");
  DiagnosticMessage("Unable to open file");
  const auto d = rec.Diagnostics();
  ASSERT_EQ(d.size(), 4u);
  // Codes are printed in hexadecimal without a prefix: WAVERR_BADFORMAT is 32, shown as 20.
  EXPECT_EQ(d[0], std::string("WAVEIN:20:") + inText + " in Start()");
  EXPECT_EQ(d[1], std::string("WAVEOUT:6:") + outText + " in stop() 4");
  EXPECT_EQ(d[2].rfind("WAVEIN:1ab:", 0), 0u) << d[2];
  EXPECT_EQ(d[3], "Unable to open file");
  EXPECT_TRUE(rec.Boxes().empty());
}

class WavFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name = "t.wav") { return dir.File(name); }
  TempDir dir;
  Recorder rec;
};

TEST_F(WavFileTest, EmptyRecordingIs46Bytes) {
  CWaveFormat capture;
  {
    // The inner scope destroys the file object, which closes the file before its bytes are read
    // back.
    CWavFile f(Path().c_str(), capture.GetFormat());
    EXPECT_TRUE(f.IsOpen());
  }
  EXPECT_EQ(ReadBytes(Path()), RecordingHeader(0));
  EXPECT_TRUE(rec.Boxes().empty());
}

TEST_F(WavFileTest, DeletingMidRecordingWritesFinalSizes) {
  CWaveFormat capture;
  // This makes 6003 bytes: three full blocks of 2000 and a last one of 3, so the final length is
  // odd.
  const Bytes samples = Ramp(3 * 2000 + 3);  // an odd tail gets a pad byte
  auto* f = new CWavFile(Path().c_str(), capture.GetFormat());
  ASSERT_TRUE(f->IsOpen());
  Bytes copy = samples;
  for (std::size_t at = 0; at < copy.size(); at += 2000) {
    CSoundBuffer block(copy.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(2000, copy.size() - at)));
    EXPECT_TRUE(f->Write(&block));
  }
  CSoundBuffer empty(nullptr, 0);
  // A block without data counts as written and must leave the file's length alone.
  EXPECT_TRUE(f->Write(&empty));
  // There is no Close() before the delete, so the destructor has to bring the header sizes up to
  // date.
  delete f;

  Bytes want = RecordingHeader(static_cast<std::uint32_t>(samples.size()));
  Append(want, samples);
  want.push_back(0);
  EXPECT_EQ(ReadBytes(Path()), want);
}

TEST_F(WavFileTest, FormatExtraBytesAreWritten) {
  struct {
    WAVEFORMATEX wfx;
    // The extra bytes must follow the format structure without a gap, since they are found through
    // cbSize right behind it; packing rules out padding between the members.
    BYTE extra[3];
  } __attribute__((packed)) fmt{};
  CWaveFormat base;
  fmt.wfx = *base.GetFormat();
  fmt.wfx.cbSize = 3;
  fmt.extra[0] = 7;
  fmt.extra[1] = 8;
  fmt.extra[2] = 9;
  { CWavFile f(Path().c_str(), &fmt.wfx); }
  const Bytes b = ReadBytes(Path());
  // The parts are the RIFF header (12), the fmt chunk header (8), 18 + 3 format bytes with a pad
  // (22), and the data chunk header (8). The format therefore starts at offset 20 and its extra
  // bytes at 38.
  ASSERT_EQ(b.size(), 12u + 8 + 22 + 8);
  EXPECT_EQ(GetLe32(b, 16), 21u);  // 18 + cbSize, then a pad byte
  EXPECT_EQ(Bytes(b.begin() + 38, b.begin() + 42), (Bytes{7, 8, 9, 0}));
  EXPECT_EQ(GetLe32(b, 4), b.size() - 8);

  CWavFile r(Path().c_str());
  ASSERT_TRUE(r.IsOpen());
  EXPECT_EQ(r.GetFormat()->cbSize, 3);
}

TEST_F(WavFileTest, ReadStreamsTheDataAndStopsAtItsEnd) {
  Bytes body = Chunk("fmt ", FmtPayload(16, 1, 1, 44000, 16));
  Append(body, Chunk("data", Ramp(5)));
  Append(body, Chunk("LIST", Str("INFOtrailer")));  // after the data: not sound
  WriteBytes(Path(), Riff(body));

  CWavFile f(Path().c_str());
  ASSERT_TRUE(f.IsOpen());
  BYTE buf[4];
  CSoundBuffer b(buf, 4);
  EXPECT_TRUE(f.Read(&b));
  EXPECT_EQ(b.m_nLength, 4);
  // Read overwrites the length with what it delivered, so the capacity is set again before the
  // next call.
  b.m_nLength = 4;
  EXPECT_TRUE(f.Read(&b));
  EXPECT_EQ(b.m_nLength, 1);
  EXPECT_EQ(buf[0], Ramp(5)[4]);
  b.m_nLength = 4;
  EXPECT_FALSE(f.Read(&b));
  // At the end of the data Read fails and sets the length to 0. On a closed file, or one opened
  // for writing, it fails without touching the length, as the later checks show.
  EXPECT_EQ(b.m_nLength, 0);
  EXPECT_FALSE(f.Write(&b)) << "no writing to a file opened for reading";
  f.Close();
  b.m_nLength = 4;
  EXPECT_FALSE(f.Read(&b));
  EXPECT_EQ(b.m_nLength, 4);
}

TEST_F(WavFileTest, WrongModeAndFailedOpens) {
  CWaveFormat capture;
  CWavFile w(Path().c_str(), capture.GetFormat());
  ASSERT_TRUE(w.IsOpen());
  BYTE buf[8] = {};
  CSoundBuffer b(buf, 8);
  EXPECT_FALSE(w.Read(&b));
  EXPECT_EQ(b.m_nLength, 8);
  w.Close();
  EXPECT_TRUE(w.IsOpen()) << "the mode is kept";
  EXPECT_FALSE(w.Write(&b));

  CWavFile missing(Path("missing.wav").c_str());
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_FALSE(missing.Read(&b));
  // On Linux a directory can be opened for reading, so success of the open call alone would not
  // prove that there is a file.
  CWavFile dirAsFile(dir.Path().c_str());
  EXPECT_FALSE(dirAsFile.IsOpen());
  CWavFile noDir(Path("no/dir.wav").c_str(), capture.GetFormat());
  EXPECT_FALSE(noDir.IsOpen());
  EXPECT_FALSE(noDir.Write(&b));
  EXPECT_TRUE(rec.Boxes().empty());
}

TEST_F(WavFileTest, WriteToAFullDeviceFails) {
  CWaveFormat capture;
  // This Linux device accepts an open but fails writes with "no space left". The 2000 bytes would
  // fit in a usual stdio buffer, so the error shows here only if Write pushes them through to the
  // device.
  CWavFile f("/dev/full", capture.GetFormat());
  ASSERT_TRUE(f.IsOpen());
  BYTE buf[2000] = {};
  CSoundBuffer b(buf, 2000);
  EXPECT_FALSE(f.Write(&b));
}

// Files from the web: each opens with the samples really there, or fails
// with one message box.
TEST_F(WavFileTest, MalformedFilesOpenWithWhatIsThereOrFailWithTheirMessage) {
  const Bytes fmt16 = Chunk("fmt ", FmtPayload(16, 1, 1, 44000, 16));
  const Bytes data = Chunk("data", Ramp(10));
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) Append(b, p);
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    const char* message;  // null: opens
    std::size_t samples;  // bytes read when it opens
  };
  // The declared size is chosen for overflow: the chunk's payload begins at offset 20, and 20 +
  // 0xFFFFFFF0 wraps to 4 in 32 bits, which would lead the search back into the file.
  Bytes hugeJunk = Chunk("junk", {}, true, 0xFFFFFFF0);
  // The message tells how far opening got: the RIFF form, the fmt chunk, its contents, then the
  // data chunk. A missing pad byte shifts the search by one, so "data" is no longer found where a
  // chunk should start. A data chunk that claims 5000 bytes but holds 10 still opens, with those
  // 10.
  const Case cases[] = {
      {"empty file", {}, "Error descending into file", 0},
      {"not RIFF", Str("this is not a wave file at all"), "Error descending into file", 0},
      {"RIFF of another form", Riff(cat({fmt16, data}), "AVI "), "Error descending into file", 0},
      {"no fmt chunk", Riff(data), "Error descending in wave file", 0},
      {"huge chunk before fmt", Riff(cat({hugeJunk, fmt16, data})), "Error descending in wave file", 0},
      {"unfinished recording (RIFF size 0)", Riff(cat({fmt16, data}), "WAVE", 0), "Error descending in wave file", 0},
      {"fmt runs past the end", Riff(Chunk("fmt ", FmtPayload(16, 1, 1, 8000, 8), true, 400)),
       "Error ascending in File", 0},
      {"data before fmt", Riff(cat({data, fmt16})), "error reading data chunk", 0},
      {"no data chunk", Riff(fmt16), "error reading data chunk", 0},
      {"odd chunk without pad", Riff(cat({fmt16, Chunk("note", Str("abc"), false), data})), "error reading data chunk",
       0},
      {"data outside the RIFF chunk", cat({Riff(fmt16), data}), "error reading data chunk", 0},
      {"odd chunks with pads", Riff(cat({Chunk("junk", Str("x")), fmt16, Chunk("note", Str("abc")), data})), nullptr,
       10},
      {"zero-length chunks", Riff(cat({Chunk("zero", {}), fmt16, Chunk("data", {})})), nullptr, 0},
      {"truncated data", Riff(cat({fmt16, Chunk("data", Ramp(10), false, 5000)})), nullptr, 10},
      {"RIFF size past the end", Riff(cat({fmt16, data}), "WAVE", 100000), nullptr, 10},
      {"chunk after data", Riff(cat({fmt16, data, Chunk("LIST", Str("INFOxxxx"))})), nullptr, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This recorder replaces the fixture's for one case, so its box count starts at zero; its
    // destructor puts the fixture's back.
    Recorder r;
    WriteBytes(Path(), c.file);
    CWavFile f(Path().c_str());
    const auto boxes = r.Boxes();
    if (c.message) {
      EXPECT_FALSE(f.IsOpen());
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, c.message);
      EXPECT_EQ(boxes[0].type, MB_OK);
      continue;
    }
    ASSERT_TRUE(f.IsOpen());
    EXPECT_TRUE(boxes.empty());
    Bytes got;
    BYTE buf[3];
    for (;;) {
      // A new buffer in each round restores the capacity of 3, so ten samples arrive as 3, 3, 3
      // and 1.
      CSoundBuffer b(buf, 3);
      if (!f.Read(&b)) break;
      got.insert(got.end(), buf, buf + b.m_nLength);
    }
    EXPECT_EQ(got, Ramp(c.samples));
  }
}

TEST_F(WavFileTest, FormatChunkSizes) {
  struct Case {
    std::size_t size;
    WORD tag;
    WORD bits;
    WORD cbSize;
  };
  const Case cases[] = {
      {14, 1, 16, 0},  // bits not reached: keeps the default
      {16, 1, 8, 0},   // cbSize not reached: 0
      {18, 1, 8, 0},
      {40, 0xFFFE, 24, 22},  // extensible: the rest of the chunk is skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes payload = FmtPayload(c.size, c.tag, 2, 22050, 8);
    // Bits per sample sits at offset 14 of the format. Writing its low byte is enough for values
    // up to 24, and a 14-byte chunk ends before it.
    if (c.size >= 16) payload[14] = static_cast<BYTE>(c.bits);
    Bytes body = Chunk("fmt ", payload);
    Append(body, Chunk("data", Ramp(6)));
    WriteBytes(Path(), Riff(body));
    CWavFile f(Path().c_str());
    ASSERT_TRUE(f.IsOpen());
    const WAVEFORMATEX* w = f.GetFormat();
    EXPECT_EQ(w->wFormatTag, c.tag);
    EXPECT_EQ(w->nChannels, 2);
    EXPECT_EQ(w->nSamplesPerSec, 22050u);
    // The block align comes from the file and is not recomputed: the payload was built for two
    // channels of 8 bits, and 2 stays even where the bits are patched to 24.
    EXPECT_EQ(w->nBlockAlign, 2);
    EXPECT_EQ(w->wBitsPerSample, c.bits);
    EXPECT_EQ(w->cbSize, c.cbSize);
    BYTE buf[16];
    CSoundBuffer b(buf, 16);
    EXPECT_TRUE(f.Read(&b));
    EXPECT_EQ(Bytes(buf, buf + b.m_nLength), Ramp(6));
  }
  EXPECT_TRUE(rec.Boxes().empty());
}

}  // namespace
