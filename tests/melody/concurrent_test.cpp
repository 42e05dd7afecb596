// Melody matches on several threads at once give what they give one at a
// time: each analysis owns its tracker, resampler and octave shifter.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "melody/match.h"
#include "tests/common/temp_dir.h"

namespace {

// 1 s of a gliding voice-like tone at `rate`.
void WriteGlide(const std::string& path, int rate, double f0, double semitones) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> x(rate);
  double phase = 0;
  for (int i = 0; i < rate; i++) {
    const double t = static_cast<double>(i) / rate;
    const double hz = f0 * std::exp2(semitones * std::sin(M_PI * t) / 12);
    phase += 2 * M_PI * hz / rate;
    double v = 0;
    for (int h = 1; h <= 8 && h * hz < 0.45 * rate; h++) v += std::sin(h * phase) / h;
    x[i] = static_cast<float>(0.3 * v * std::min(1.0, std::min(t, 1 - t) / 0.02));
  }
  sf_writef_float(f, x.data(), rate);
  sf_close(f);
}

TEST(MelodyConcurrent, ThreadsGiveTheSerialResults) {
  kelpixtest::TempDir dir("melody-concurrent");
  const int rates[] = {8000, 22050, 44100, 48000};
  // The ends of the range too: those voices are moved by an octave and tracked again.
  const double levels[] = {60, 150, 280, 500};
  std::vector<std::string> files;
  for (int i = 0; i < 4; i++) {
    files.push_back(dir.File("f" + std::to_string(i) + ".wav"));
    WriteGlide(files.back(), rates[i], levels[i], i % 2 ? 5 : -5);
  }
  auto measure = [&](int i) {
    melody::MelodyResult m;
    std::string error;
    EXPECT_EQ(melody::CompareFiles(files[i], files[(i + 1) % 4], m, error), melody::Outcome::ok) << error;
    return m;
  };
  std::vector<melody::MelodyResult> serial;
  for (int i = 0; i < 4; i++) serial.push_back(measure(i));
  std::vector<melody::MelodyResult> parallel(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) threads.emplace_back([&, t] { parallel[t] = measure(t % 4); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; t++) {
    EXPECT_EQ(parallel[t].match, serial[t % 4].match) << t;
    EXPECT_EQ(parallel[t].distance_semitones, serial[t % 4].distance_semitones) << t;
    EXPECT_EQ(parallel[t].reference, serial[t % 4].reference) << t;
  }
}

}  // namespace
