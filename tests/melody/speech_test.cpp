// Reading speech for the melody match: every common WAV layout at every
// accepted rate gives the voice's true pitch; bad input is refused clearly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "melody/match.h"
#include "melody/speech.h"
#include "tests/common/riff.h"
#include "tests/common/temp_dir.h"

namespace {

// A steady voice-like tone: harmonics of f0 under the Nyquist frequency, 1/h
// in amplitude, with 10 ms fades.
std::vector<float> Voice(double f0, int rate, double seconds, int channels) {
  // The product is cut to a whole number of frames, so 0.8 s at 16000 Hz gives 12800. The vector
  // holds channels floats for each frame, interleaved.
  const int n = static_cast<int>(seconds * rate);
  std::vector<float> x(static_cast<std::size_t>(n) * channels);
  for (int i = 0; i < n; i++) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    // The 0.45 * rate limit keeps harmonics from folding back as false tones. For 100 Hz at 4000
    // Hz the limit is 1800 Hz, so 17 harmonics are summed; at 16000 Hz the cap of 20 applies
    // first.
    for (int h = 1; h * f0 < 0.45 * rate && h <= 20; h++) v += std::sin(2 * M_PI * h * f0 * t) / h;
    // The gain follows the distance to the nearer end: 0 at the first sample, 0.5 at 5 ms, 1 from
    // 10 ms on. Without it the tone would start and stop with a click.
    const double fade = std::min(1.0, std::min(t, seconds - t) / 0.01);
    // Both channels of a stereo file get the same value, so its pitch is that of the mono tone.
    // The factor 0.3 keeps the summed harmonics well inside full scale, so integer formats do not
    // clip.
    for (int c = 0; c < channels; c++)
      x[static_cast<std::size_t>(i) * channels + c] = static_cast<float>(0.3 * fade * v);
  }
  return x;
}

bool Write(const std::string& path, const std::vector<float>& x, int rate, int channels, int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // libsndfile counts frames here, not floats: 0.1 s of 48 kHz stereo is 9600 floats but 4800
  // frames.
  sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size() / channels));
  // Closing completes the header, so the file must not be read before this returns.
  return sf_close(f) == 0;
}

TEST(MelodySpeech, EveryLayoutAndRateGivesTheVoicesPitch) {
  kelpixtest::TempDir dir("melody-speech");
  struct Case {
    double f0;
    int rate, channels, format;
  };
  // The pitches run from 60 to 500 Hz and the rates from 8000 to 96000 Hz, across integer,
  // companded, float and extensible layouts. 44000 Hz stands beside the usual 44100 so that a rate
  // off the common list is covered.
  const Case cases[] = {
      {60, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16},    {120, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_ULAW},
      {120, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_ALAW},      {90, 11025, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
      {200, 22050, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {65, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {250, 48000, 2, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16}, {500, 96000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {440, 44000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_32},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/voice.wav";
    ASSERT_TRUE(Write(path, Voice(c.f0, c.rate, 0.8, c.channels), c.rate, c.channels, c.format));
    melody::Contour contour;
    std::string error;
    ASSERT_TRUE(melody::FileContour(path, contour, error)) << error;
    // Three percent is 1.8 Hz at 60 Hz and 15 Hz at 500 Hz, so a slip of an octave, to 30 or 120
    // Hz for the first case, fails.
    EXPECT_NEAR(contour.median_hz, c.f0, 0.03 * c.f0) << c.f0 << " Hz at " << c.rate << " Hz";
    EXPECT_GT(contour.VoicedSeconds(), 0.6) << c.f0 << " Hz at " << c.rate << " Hz";
  }
}

// A canonical 16-bit mono WAV with a LIST chunk before its data.
void WriteWithList(const std::string& path, const std::vector<short>& s, int rate) {
  using namespace kelpixtest;
  // The payload is 18 bytes: INFO, ICMT, a little-endian length of 6, then "hello" with its own
  // zero. The length is even, so the chunk needs no pad byte. The compiler's extra terminator is
  // dropped below by sizeof - 1.
  static const char kList[] = "INFOICMT\x06\x00\x00\x00hello\x00";
  Bytes body = Chunk("fmt ", FmtPayload(16, 1, 1, static_cast<std::uint32_t>(rate), 16));
  Append(body, Chunk("LIST", Bytes(kList, kList + sizeof kList - 1)));
  Append(body, Chunk("data", Pcm16(s)));
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(WriteBytes(path, Riff(body)));
}

TEST(MelodySpeech, ChunksBeforeTheDataAreSkipped) {
  kelpixtest::TempDir dir("melody-speech");
  const std::vector<float> x = Voice(150, 16000, 0.6, 1);
  std::vector<short> s(x.size());
  for (std::size_t i = 0; i < x.size(); i++) s[i] = static_cast<short>(std::lround(x[i] * 32767));
  WriteWithList(dir.path() + "/list.wav", s, 16000);
  melody::Speech speech;
  std::string error;
  ASSERT_TRUE(melody::ReadSpeech(dir.path() + "/list.wav", speech, error)) << error;
  // The exact count is the strict check. The 1 ms allowed below is 16 samples at this rate, which
  // would hide the 18 bytes of the LIST payload taken for 9 samples.
  EXPECT_EQ(speech.samples.size(), s.size());
  EXPECT_NEAR(speech.seconds, 0.6, 0.001);
}

TEST(MelodySpeech, BadInputIsRefusedClearly) {
  kelpixtest::TempDir dir("melody-speech");
  const std::string d = dir.path();
  // Each temporary stream closes at the end of its statement, so the text is on disk, and the
  // second file exists with no bytes, before anything is read.
  std::ofstream(d + "/text.wav") << "this is not a sound file\n";
  std::ofstream(d + "/empty.wav");
  ASSERT_TRUE(Write(d + "/slow.wav", Voice(100, 4000, 0.5, 1), 4000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_TRUE(Write(d + "/long.wav", Voice(100, 8000, 61, 1), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  struct Case {
    std::string file, words;
  };
  // Each entry pairs a file with a part of the message it must give. missing.wav is deliberately
  // not created above.
  const Case cases[] = {
      {"missing.wav", "cannot read it"},  {"text.wav", "cannot read it"},       {"empty.wav", "cannot read it"},
      {"slow.wav", "4000 Hz is outside"}, {"long.wav", "longer than the 60 s"},
  };
  for (const Case& c : cases) {
    melody::Speech speech;
    std::string error;
    EXPECT_FALSE(melody::ReadSpeech(d + "/" + c.file, speech, error)) << c.file;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.file << ": " << error;
  }
}

TEST(MelodySpeech, AThreeHourFileIsRefusedBeforeItsDataIsRead) {
  // A sparse file: a header declaring three hours of 48 kHz stereo, no data on disk.
  kelpixtest::TempDir dir("melody-speech");
  const std::string path = dir.path() + "/three-hours.wav";
  ASSERT_TRUE(Write(path, Voice(100, 48000, 0.1, 2), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // A frame is two 16-bit samples, 4 bytes, so three hours take 10800 * 48000 * 4 = 2073600000
  // bytes, which still fits the 32-bit size field.
  const uint32_t data = 3u * 3600u * 48000u * 4u;
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 bytes of header plus the data.
  const uint32_t riff = data + 36;
  // The two sizes sit at offsets 4 and 40 of the 44-byte header. They are written in the machine's
  // byte order, so this relies on a little-endian host.
  ASSERT_EQ(pwrite(fd, &riff, 4, 4), 4);
  ASSERT_EQ(pwrite(fd, &data, 4, 40), 4);
  // Growing the file to its declared length leaves a hole instead of data, so the header and the
  // file size agree.
  ASSERT_EQ(ftruncate(fd, 44 + static_cast<off_t>(data)), 0);
  close(fd);
  melody::Speech speech;
  std::string error;
  EXPECT_FALSE(melody::ReadSpeech(path, speech, error));
  EXPECT_NE(error.find("longer than the 60 s"), std::string::npos) << error;
  EXPECT_NE(error.find("10800 s"), std::string::npos) << error;
}

TEST(MelodySpeech, SilenceAndFiftyMillisecondsHaveNoMelody) {
  kelpixtest::TempDir dir("melody-speech");
  const std::string d = dir.path();
  // The good voice stands on one side of each comparison, so the outcome can be put down to the
  // other file. Both orders are tried, as either side may lack material.
  ASSERT_TRUE(Write(d + "/voice.wav", Voice(150, 16000, 0.8, 1), 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_TRUE(Write(d + "/silence.wav", std::vector<float>(16000, 0.0f), 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_TRUE(Write(d + "/short.wav", Voice(150, 44100, 0.05, 1), 44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  for (const char* f : {"silence.wav", "short.wav"}) {
    melody::MelodyResult m;
    std::string error;
    EXPECT_EQ(melody::CompareFiles(d + "/voice.wav", d + "/" + f, m, error), melody::Outcome::no_material) << f;
    EXPECT_NE(error.find("too little voiced speech"), std::string::npos) << error;
    EXPECT_EQ(melody::CompareFiles(d + "/" + f, d + "/voice.wav", m, error), melody::Outcome::no_material) << f;
  }
  melody::MelodyResult m;
  std::string error;
  // The first path is the reference and the second the attempt; the outcome must tell which of
  // them could not be read.
  EXPECT_EQ(melody::CompareFiles(d + "/voice.wav", d + "/missing.wav", m, error), melody::Outcome::unreadable_attempt);
  EXPECT_NE(error.find("missing.wav"), std::string::npos) << error;
  EXPECT_EQ(melody::CompareFiles(d + "/missing.wav", d + "/voice.wav", m, error),
            melody::Outcome::unreadable_reference);
}

}  // namespace
