// Reading wave files into the view's buffers: oversized and overstated data
// chunks, malformed files, and the repaint hook.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "tests/common/riff.h"
#include "tests/common/temp_dir.h"
#include "view/voice_analysis.h"

namespace {

// The expected positions below are worked out in frames and multiplied by F to give sample
// indexes.
const int F = CVoiceAnalysis::TRIM_FRAME;
// Most samples that may be read into a buffer of MAX_WAVE_SAMPLES. The remaining TRIM_ROOM stays
// free because trimming can make the data longer than what was read.
const int CAP = CVoiceAnalysis::MAX_WAVE_SAMPLES - CVoiceAnalysis::TRIM_ROOM;

// Counts the calls of the hook, so that a test can tell a completed read, even one without
// samples, from a refused one.
class CountingAnalysis : public CVoiceAnalysis {
 public:
  int reads = 0;

 protected:
  void OnWaveRead() override { reads++; }
};

// The files of this test, in a folder of its own.
const kelpixtest::TempDir& Dir() {
  // Constructed at the first call and shared by the tests of this file, so tests that reuse a file
  // name must not depend on what an earlier one left.
  static const kelpixtest::TempDir dir("kelpix-read-wave");
  return dir;
}
std::string tempPath(const std::string& name) { return Dir().File(name); }

// A RIFF WAVE file of 16-bit mono at 44,000 Hz whose data chunk declares
// `declaredBytes` and holds `samples`.
std::string waveBytes(const std::vector<short>& samples, uint32_t declaredBytes) {
  using namespace kelpixtest;
  // The RIFF header takes 12 bytes and this chunk 8 + 16, so the data chunk's id stands at offset
  // 36. The malformed cases below patch the file at these offsets.
  Bytes body = Chunk("fmt ", FmtPayload(16, 1, 1, 44000, 16));
  // The declared size is passed apart from the samples, so the header can promise more than the
  // file holds.
  Append(body, Chunk("data", Pcm16(samples), true, declaredBytes));
  // The RIFF size counts the form type (4), the format chunk (24) and the data chunk's header (8)
  // besides the data. The sum is made in 64 bits and capped, since 0xFFFFFFFE + 36 would wrap in
  // 32 bits.
  const Bytes b =
      Riff(body, "WAVE", static_cast<std::int64_t>(std::min<uint64_t>(36ull + declaredBytes, 0xFFFFFFFFull)));
  return std::string(b.begin(), b.end());
}

std::string writeFile(const std::string& name, const std::string& bytes) {
  const std::string path = tempPath(name);
  FILE* f = std::fopen(path.c_str(), "wb");
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_NE(f, nullptr);
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

// Loud frames [a, b) and [c, d) on a quiet background.
std::vector<short> speech(int frames, int a, int b, int c, int d) {
  std::vector<short> v((size_t)frames * F);
  for (size_t j = 0; j < v.size(); j++) {
    const int k = (int)(j / F);
    // Both ranges exclude their upper end, so passing 0, 0 leaves out the second burst.
    const int amp = (k >= a && k < b) || (k >= c && k < d) ? 1000 : 10;
    // The sign alternates and 0 to 4 is added, so neighbouring samples differ and a copy shifted
    // by one is noticed. Sample 7 of a loud frame 0 would be 1000 + 2 = 1002.
    v[j] = (short)((j % 2 ? 1 : -1) * (amp + (int)(j % 5)));
  }
  return v;
}

TEST(ReadWave, DataChunkFarLargerThanBufferIsReadAsFarAsItFits) {
  // 3,000,000 samples; speech at the start and up to the last frames that
  // fit, so trimming fills both the front and the tail of the buffer.
  const int n = CAP / F;  // whole frames read
  // The second burst covers frames n - 30 to n - 2. Everything from frame n on is quiet and beyond
  // what is read into whole frames.
  const std::vector<short> samples = speech(3000000 / F, 5, 26, n - 30, n - 1);
  const std::string path = writeFile("large.wav", waveBytes(samples, (uint32_t)samples.size() * 2));

  CountingAnalysis va;
  std::vector<short> buf(CVoiceAnalysis::MAX_WAVE_SAMPLES);
  int count = 0;
  va.ReadWave(path.c_str(), buf.data(), count);
  EXPECT_EQ(va.reads, 1);
  // start = 5 - 16 frames, end = (n - 2) + 16 frames.
  const int s = -11 * F, e = (n + 14) * F, total = n * F;
  // Both end positions belong to the result, hence the extra one: (n + 25) * F + 1 samples.
  ASSERT_EQ(count, e - s + 1);
  for (int i = 0; i < count; i++) {
    const int j = s + i;
    // Positions before the input repeat its first sample, and positions past the whole frames
    // repeat the last sample of these.
    ASSERT_EQ(buf[i], samples[j < 0 ? 0 : j < total ? j : total - 1]) << i;
  }

  CVoiceAnalysis::WaveFileInfo info{};
  int raw = 0;
  // The static reader is called directly to see the figures before trimming, which ReadWave does
  // not hand out.
  ASSERT_EQ(CVoiceAnalysis::ReadWaveData(path.c_str(), buf.data(), CAP, raw, &info), CVoiceAnalysis::WAVE_READ_OK);
  EXPECT_EQ(raw, CAP);
  EXPECT_TRUE(info.truncated);
  // The file holds all it declares; only the buffer limit cut the data.
  EXPECT_FALSE(info.shortOfData);
  EXPECT_EQ(info.dataPresent, samples.size() * 2);
  EXPECT_EQ(info.format.wf.nSamplesPerSec, 44000u);
  std::remove(path.c_str());
}

TEST(ReadWave, SizeFieldPastEndOfFileReadsWhatIsThere) {
  const std::vector<short> samples = speech(40, 10, 30, 0, 0);
  // One size is moderately too large, the other so close to the 32-bit limit that adding an offset
  // to it in 32 bits would wrap.
  for (uint32_t declared : {100000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(declared);
    const std::string path = writeFile("overstated.wav", waveBytes(samples, declared));
    CVoiceAnalysis::WaveFileInfo info{};
    std::vector<short> buf(CVoiceAnalysis::MAX_WAVE_SAMPLES);
    int raw = 0;
    ASSERT_EQ(CVoiceAnalysis::ReadWaveData(path.c_str(), buf.data(), CAP, raw, &info), CVoiceAnalysis::WAVE_READ_OK);
    EXPECT_EQ(raw, (int)samples.size());
    EXPECT_TRUE(info.shortOfData);
    EXPECT_FALSE(info.truncated);  // what the file holds fits the buffer
    EXPECT_EQ(info.dataSize, declared);
    EXPECT_EQ(info.dataPresent, samples.size() * 2);
    EXPECT_EQ(std::vector<short>(buf.begin(), buf.begin() + raw), samples);

    CountingAnalysis va;
    int count = 0;
    va.ReadWave(path.c_str(), buf.data(), count);
    EXPECT_EQ(va.reads, 1);
    // The margin of 16 frames gives 10 - 16 = -6 and 29 + 16 = 45, both outside the 40 frames of
    // input.
    EXPECT_EQ(count, (45 - -6) * F + 1);  // speech from frame 10 to 29
    std::remove(path.c_str());
  }
}

TEST(ReadWave, FilesWithoutTheirChunksLeaveBufferAndCount) {
  const std::vector<short> samples = speech(20, 5, 15, 0, 0);
  const std::string good = waveBytes(samples, (uint32_t)samples.size() * 2);
  std::string noFormat = good;
  // Only the four id bytes change, so the chunk sizes still lead a reader on to the next chunk.
  noFormat.replace(12, 4, "junk");
  std::string noData = good;
  noData.replace(36, 4, "dat ");
  std::string notWave = good;
  notWave.replace(8, 4, "AVI ");
  // Each case names the first thing found wanting. The "header only" file ends at byte 40, right
  // after the data chunk's id and before its size.
  const struct {
    const char* name;
    std::string bytes;
    CVoiceAnalysis::WaveReadResult result;
  } cases[] = {
      {"empty", "", CVoiceAnalysis::WAVE_NO_RIFF},
      {"text", "hello, this is not a wave file at all", CVoiceAnalysis::WAVE_NO_RIFF},
      {"other form", notWave, CVoiceAnalysis::WAVE_NO_RIFF},
      {"no fmt", noFormat, CVoiceAnalysis::WAVE_NO_FORMAT},
      {"no data", noData, CVoiceAnalysis::WAVE_NO_DATA},
      {"header only", good.substr(0, 40), CVoiceAnalysis::WAVE_NO_DATA},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = writeFile("malformed.wav", tc.bytes);
    // The fill value and the odd count show any write. Both calls below share them, so one check
    // after the second covers both.
    std::vector<short> buf(CVoiceAnalysis::MAX_WAVE_SAMPLES, 77);
    int count = 1234;
    EXPECT_EQ(CVoiceAnalysis::ReadWaveData(path.c_str(), buf.data(), CAP, count, nullptr), tc.result);
    CountingAnalysis va;
    va.ReadWave(path.c_str(), buf.data(), count);
    EXPECT_EQ(count, 1234);
    EXPECT_EQ(buf, std::vector<short>(CVoiceAnalysis::MAX_WAVE_SAMPLES, 77));
    EXPECT_EQ(va.reads, 0);
    std::remove(path.c_str());
  }

  CountingAnalysis va;
  std::vector<short> buf(16, 5);
  int count = 9;
  va.ReadWave(tempPath("does-not-exist.wav").c_str(), buf.data(), count);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(va.reads, 0);
}

TEST(ReadWave, AnythingButARegularFileIsRefusedWithoutBlocking) {
  const std::string fifo = tempPath("fifo.wav");
  // mkfifo fails if the name is already taken.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so the
  // refusal has to come from the file's type.
  for (const std::string& path : {fifo, std::string("/dev/zero"), Dir().path()}) {
    SCOPED_TRACE(path);
    // Runs on another thread so that a blocked read becomes a test failure instead of a hanging
    // test.
    auto read = std::async(std::launch::async, [&] {
      std::vector<short> buf(1000, 7);
      int count = 3;
      const auto r = CVoiceAnalysis::ReadWaveData(path.c_str(), buf.data(), 1000, count, nullptr);
      return r == CVoiceAnalysis::WAVE_NOT_A_FILE && count == 3 && buf[0] == 7;
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read blocks";
      // Give the blocked reader a writer, so that it returns.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // The non-blocking open fails at once if nobody is reading, so fd may be negative. Closing
      // the writer gives the reader its end of file.
      if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(read.get());
  }
  std::remove(fifo.c_str());
}

TEST(ReadWave, EmptyDataChunkGivesNoSamples) {
  const std::string path = writeFile("empty-data.wav", waveBytes({}, 0));
  CountingAnalysis va;
  std::vector<short> buf(CVoiceAnalysis::MAX_WAVE_SAMPLES);
  // An empty data chunk is a successful read: the count is overwritten with 0 and the hook runs,
  // unlike with the malformed files above.
  int count = 500;
  va.ReadWave(path.c_str(), buf.data(), count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(va.reads, 1);
  std::remove(path.c_str());
}

}  // namespace
