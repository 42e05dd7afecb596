// Lessons and the live pass over a take as it is recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "host/serve/serve_lesson.h"
#include "host/serve/serve_live.h"
#include "tests/common/riff.h"
#include "tests/common/temp_dir.h"

namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// step.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ServeLesson, FolderOffersItsWavFilesInOrderWithTheirTranscripts) {
  kelpixtest::TempDir dir("kelpix-lesson");
  const std::string d = dir.path();
  // The later name is created first, since a directory listing has no promised order; the
  // upper-case extension must count as well.
  Write(d + "/b-second.WAV", "RIFF");
  Write(d + "/a-first.wav", "RIFF");
  // Outer blanks go and the line break inside becomes one space, giving "Say this sentence."
  Write(d + "/a-first.txt", "  Say this\nsentence.\n");
  // This transcript is 100 bytes over the limit and is expected to be cut to it, not refused.
  Write(d + "/b-second.txt", std::string(kMaxTranscriptBytes + 100, 'x'));
  Write(d + "/notes.txt", "not a sentence");
  // A hidden file, a directory with a .wav name and a text without a recording are all left out,
  // so two sentences remain.
  Write(d + "/.hidden.wav", "RIFF");
  std::filesystem::create_directory(d + "/folder.wav");
  Lesson lesson;
  std::string error;
  ASSERT_TRUE(LoadLesson(d, lesson, error)) << error;
  // The temporary directory may be reached through a symbolic link, so the expected folder is
  // resolved too.
  EXPECT_EQ(lesson.folder, std::filesystem::canonical(d).string());
  ASSERT_EQ(lesson.sentences.size(), 2u);
  EXPECT_EQ(lesson.sentences[0].name, "a-first");
  EXPECT_EQ(lesson.sentences[0].reference, lesson.folder + "/a-first.wav");
  EXPECT_EQ(lesson.sentences[0].transcript, "Say this sentence.");
  EXPECT_EQ(lesson.sentences[1].name, "b-second");
  EXPECT_EQ(lesson.sentences[1].transcript.size(), kMaxTranscriptBytes);
  EXPECT_EQ(LessonJson(lesson)["sentences"][0]["transcript"], "Say this sentence.");
}

TEST(ServeLesson, ListFileOffersUrlsAndRefusesOtherLines) {
  kelpixtest::TempDir dir("kelpix-lesson");
  const std::string list = dir.path() + "/week1.txt";
  // The list holds a comment, an empty line, a tab between address and transcript, and both kinds
  // of line ending; the carriage return must not end up in the transcript.
  Write(list,
        "# week 1\n\nhttp://127.0.0.1:8000/one.wav\tThe first sentence\r\n"
        "https://example.test/path/two.wav?x=1\n");
  Lesson lesson;
  std::string error;
  ASSERT_TRUE(LoadLesson(list, lesson, error)) << error;
  EXPECT_EQ(lesson.name, "week1");
  EXPECT_TRUE(lesson.folder.empty());
  ASSERT_EQ(lesson.sentences.size(), 2u);
  EXPECT_EQ(lesson.sentences[0].reference, "http://127.0.0.1:8000/one.wav");
  EXPECT_EQ(lesson.sentences[0].name, "one");
  EXPECT_EQ(lesson.sentences[0].transcript, "The first sentence");
  // The name is the last part of the path without its extension, and the query after it is
  // dropped.
  EXPECT_EQ(lesson.sentences[1].name, "two");
  EXPECT_EQ(lesson.sentences[1].transcript, "");

  for (const char* bad : {"/etc/passwd\n", "file:///etc/passwd\n", "http://a.test/x y.wav\n"}) {
    Write(list, std::string("http://a.test/ok.wav\n") + bad);
    EXPECT_FALSE(LoadLesson(list, lesson, error)) << bad;
    EXPECT_NE(error.find(":2: not an http"), std::string::npos) << error;
  }
  EXPECT_FALSE(LoadLesson(dir.path() + "/missing", lesson, error));
  EXPECT_NE(error.find("neither a folder nor a list file"), std::string::npos) << error;
}

// A WAV file whose data grows as a recorder would write it; the header's
// sizes stay 0, as in a take still being recorded.
class GrowingWav {
 public:
  GrowingWav(const std::string& path, int rate, int bits = 16) : out_(path, std::ios::binary) {
    using namespace kelpixtest;
    Bytes body =
        Chunk("fmt ", FmtPayload(16, 1, 1, static_cast<std::uint32_t>(rate), static_cast<std::uint16_t>(bits)));
    // The data chunk declares 0 bytes, and the RIFF size below is 0 too, so a reader has to go by
    // the file's length.
    kelpixtest::Append(body, Chunk("data", {}, true, 0));
    const Bytes header = Riff(body, "WAVE", 0);
    out_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out_.flush();
  }
  // Appends `seconds` of a voice-like tone at `hz` (silence at 0 Hz).
  void Append(double seconds, double hz, int rate) {
    const int n = static_cast<int>(seconds * rate);
    // t_ runs on from one call to the next, which keeps the tone's phase continuous where two
    // pieces meet.
    for (int i = 0; i < n; ++i, ++t_) {
      double v = 0;
      // Eight harmonics with amplitudes 1/h sum to at most about 2.72, so after scaling by 6000
      // the value stays below 16400 and fits in 16 bits.
      for (int h = 1; h <= 8 && hz > 0; ++h) v += std::sin(2 * M_PI * hz * h * t_ / rate) / h;
      const auto s = static_cast<std::int16_t>(std::lround(v * 6000));
      out_.put(static_cast<char>(s & 0xff));
      out_.put(static_cast<char>(s >> 8 & 0xff));
    }
    out_.put(0x11);  // half a sample: not read until it is whole
    out_.flush();
    // Stepping back lets the next call overwrite the half sample; otherwise all later samples
    // would be shifted by one byte.
    out_.seekp(-1, std::ios::cur);
  }

 private:
  std::ofstream out_;
  long t_ = 0;
};

TEST(ServeLive, EachPassGivesTheNewSamplesLevelAndPitchOnce) {
  kelpixtest::TempDir dir("kelpix-live");
  const std::string path = dir.path() + "/recout.wav";
  constexpr int RATE = 44000;
  // The take is created before its file exists, so a failed pass must not prevent later ones from
  // finding it.
  LiveTake take(path);
  LiveTake::Update u;
  EXPECT_FALSE(take.Pass(u)) << "no file yet";
  GrowingWav wav(path, RATE);
  EXPECT_FALSE(take.Pass(u)) << "a header, no samples";

  wav.Append(0.3, 0, RATE);
  ASSERT_TRUE(take.Pass(u));
  EXPECT_NEAR(u.seconds, 0.3, 1e-9);
  // Silence has no finite level in decibels, and -100 is the floor reported for it.
  EXPECT_EQ(u.peakDb, -100);
  EXPECT_TRUE(u.pitch.empty());
  EXPECT_FALSE(take.Pass(u)) << "nothing new";

  std::vector<std::array<double, 2>> all;
  double lastSeconds = 0.3;
  for (int pass = 0; pass < 8; ++pass) {
    // Each piece is 0.15 * 44000 = 6600 samples; eight of them make the 1.2 s of voice.
    wav.Append(0.15, 180, RATE);
    ASSERT_TRUE(take.Pass(u));
    EXPECT_NEAR(u.seconds, lastSeconds + 0.15, 1e-6);
    lastSeconds = u.seconds;
    EXPECT_GT(u.peakDb, -20);
    EXPECT_LT(u.peakDb, 0);
    all.insert(all.end(), u.pitch.begin(), u.pitch.end());
  }
  ASSERT_GT(all.size(), 60u) << "most of 1.2 s of voice is voiced";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(all[i][0], all[i - 1][0]) << "each frame once, in order";
    }
    // A frame covers a stretch of time, so one placed slightly before the voice begins at 0.3 s
    // can already hold some of it.
    EXPECT_GE(all[i][0], 0.3 - 0.03);
    EXPECT_LE(all[i][0], lastSeconds);
    // The tolerance of 9 Hz is 5 percent of 180, far too narrow for an octave error to 90 or 360
    // Hz.
    EXPECT_NEAR(all[i][1], 180, 9) << "at " << all[i][0] << " s";
  }
}

TEST(ServeLive, OtherThan16BitPcmGivesNothing) {
  kelpixtest::TempDir dir("kelpix-live");
  const std::string path = dir.path() + "/recout.wav";
  // The header says 8 bits although the samples appended are 16-bit, and the header decides.
  GrowingWav wav(path, 44000, 8);
  wav.Append(0.5, 180, 44000);
  LiveTake take(path);
  LiveTake::Update u;
  EXPECT_FALSE(take.Pass(u));
}

}  // namespace
