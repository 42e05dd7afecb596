// Files we write are read by sox and Python's wave module; files sox writes
// are read by CWavFile.
#include <gtest/gtest.h>

#include <sstream>

#include "audio/sound_buffer.h"
#include "audio/wav_file.h"
#include "tests/wav/wav_test_util.h"

using namespace wavtest;

namespace {

// Single quotes keep the shell from splitting or expanding a path; nothing is escaped, so s must
// hold no single quote.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// The tools end their output with a newline, and the Python line also ends in a space when there
// are no frames to print.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// EXPECT, not ASSERT, since a gtest ASSERT cannot be used in a function that returns a value; a
// failed command is reported and its output still returned.
std::string MustRun(const std::string& cmd) {
  int status = 0;
  std::string out = Run(cmd, &status);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

// Lower case and two digits a byte, to match Python's hex().
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Each pass offers all 2000 bytes afresh and keeps only the m_nLength bytes the buffer reports
// after Read, so a shorter last block adds no stale bytes.
Bytes ReadAllSamples(CWavFile& f) {
  Bytes got;
  BYTE buf[2000];
  for (;;) {
    CSoundBuffer b(buf, sizeof buf);
    if (!f.Read(&b)) break;
    got.insert(got.end(), buf, buf + b.m_nLength);
  }
  return got;
}

TEST(WavInterop, ToolsReadWhatWeWrite) {
  struct Case {
    WORD channels;
    DWORD rate;
    std::size_t frames;
  };
  // 4321 mono frames are 8642 bytes, four blocks of 2000 and one of 642; 1000 stereo frames are
  // exactly two blocks; 0 frames never enter the write loop and leave a file with no samples.
  const Case cases[] = {{1, 44000, 4321}, {2, 22050, 1000}, {1, 44000, 0}};
  TempDir dir;
  Recorder rec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string path = dir.File("ours.wav");
    CWaveFormat fmt;
    fmt.SetChannels(c.channels);
    fmt.SetSamplesPerSec(c.rate);
    const Bytes samples = Ramp(c.frames * 2 * c.channels);
    {
      // The inner scope ends the writer before any tool opens the path.
      CWavFile f(path.c_str(), fmt.GetFormat());
      ASSERT_TRUE(f.IsOpen());
      Bytes copy = samples;
      for (std::size_t at = 0; at < copy.size(); at += 2000) {
        CSoundBuffer b(copy.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(2000, copy.size() - at)));
        ASSERT_TRUE(f.Write(&b));
      }
    }
    EXPECT_EQ(Trim(MustRun("soxi -r " + Q(path))), std::to_string(c.rate));
    EXPECT_EQ(Trim(MustRun("soxi -c " + Q(path))), std::to_string(c.channels));
    EXPECT_EQ(Trim(MustRun("soxi -s " + Q(path))), std::to_string(c.frames));
    EXPECT_EQ(Trim(MustRun("soxi -b " + Q(path))), "16");
    const std::string py = MustRun(
        "python3 -c \"import sys, wave; w = wave.open(sys.argv[1], 'rb'); "
        "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes(), "
        "w.readframes(w.getnframes()).hex())\" " +
        Q(path));
    std::ostringstream want;
    want << c.rate << " " << c.channels << " 2 " << c.frames << " " << Hex(samples);
    EXPECT_EQ(Trim(py), Trim(want.str()));
  }
}

// Inserts an odd-sized LIST chunk (with its pad byte) before the data chunk
// and another after it, and corrects the RIFF size.
Bytes WithListChunks(const Bytes& wav) {
  // Starts behind the 12 bytes of RIFF id, size and form type. An odd chunk is followed by a pad
  // byte that its size leaves out, so 15 bytes take 8 + 15 + 1 = 24.
  std::size_t at = 12;
  while (at + 8 <= wav.size() && std::string(wav.begin() + at, wav.begin() + at + 4) != "data")
    at += 8 + GetLe32(wav, at + 4) + (GetLe32(wav, at + 4) & 1);
  Bytes info = Chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T', 3, 0, 0, 0, 'a', 'b', 'c'});
  Bytes out(wav.begin(), wav.begin() + at);
  Append(out, info);
  Append(out, Bytes(wav.begin() + at, wav.end()));
  // Behind the data, so a reader that ran past the data size would return these bytes as samples.
  Append(out, info);
  const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<BYTE>(riff >> (8 * i));
  return out;
}

TEST(WavInterop, WeReadWhatSoxWrites) {
  struct Case {
    const char* options;  // sox output options
    DWORD rate;
    WORD channels;
    WORD bits;
    WORD tag;
    bool lists;
  };
  // Tag 0xFFFE is expected for 24 bits or three channels, and -t wavpcm brings the three-channel
  // case back to tag 1.
  const Case cases[] = {
      {"-r 44000 -b 16 -c 1 -t wavpcm", 44000, 1, 16, 1, false}, {"-r 44000 -b 16 -c 1", 44000, 1, 16, 1, true},
      {"-r 22050 -b 16 -c 2", 22050, 2, 16, 1, false},           {"-r 8000 -b 8 -c 1", 8000, 1, 8, 1, true},
      {"-r 16000 -b 24 -c 1", 16000, 1, 24, 0xFFFE, false},      {"-r 11025 -b 16 -c 3", 11025, 3, 16, 0xFFFE, true},
      {"-r 11025 -b 16 -c 3 -t wavpcm", 11025, 3, 16, 1, false},
  };
  TempDir dir;
  Recorder rec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string path = dir.File("sox.wav");
    MustRun(std::string("sox -n ") + c.options + " " + Q(path) + " synth 0.1 sine 300-900 2>&1");
    if (c.lists) {
      WriteBytes(path, WithListChunks(ReadBytes(path)));
      EXPECT_EQ(Trim(MustRun("soxi -r " + Q(path))), std::to_string(c.rate)) << "still valid for sox";
    }
    // sox decodes the same file, after any chunks were inserted, to bare samples: the reference
    // for the byte comparison below.
    const std::string raw = dir.File("sox.raw");
    MustRun("sox " + Q(path) + " -t raw " + Q(raw));

    CWavFile f(path.c_str());
    ASSERT_TRUE(f.IsOpen());
    const WAVEFORMATEX* w = f.GetFormat();
    EXPECT_EQ(w->wFormatTag, c.tag);
    EXPECT_EQ(w->nSamplesPerSec, c.rate);
    EXPECT_EQ(w->nChannels, c.channels);
    EXPECT_EQ(w->wBitsPerSample, c.bits);
    EXPECT_EQ(w->nBlockAlign, c.bits / 8 * c.channels);
    EXPECT_EQ(w->nAvgBytesPerSec, c.rate * w->nBlockAlign);
    EXPECT_EQ(w->cbSize, c.tag == 1 ? 0 : 22);
    const Bytes samples = ReadAllSamples(f);
    EXPECT_EQ(samples.size(), std::stoul(MustRun("soxi -s " + Q(path))) * w->nBlockAlign);
    EXPECT_TRUE(samples == ReadBytes(raw));
  }
  EXPECT_TRUE(rec.Boxes().empty());
}

}  // namespace
