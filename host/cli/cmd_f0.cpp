// kelpix f0: the pitch contour of one file, as the view analyses it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/analysis_buffers.h"
#include "host/cli/cli.h"
#include "host/cli/commands.h"
#include "host/cli/options.h"
#include "pitch/track_f0.h"

namespace {

// Turns one recording into a printed pitch contour. The options are parsed first, then the input
// is opened and loaded into the analysis object's buffers, and the tracker reads the samples and
// fills the pitch buffer from which the lines are printed. Two rates run side by side: the
// tracker's fixed one and the one the file declares, which sets the times and the last column.
const char INTRO[] =
    "Usage: kelpix f0 [--no-trim] FILE.wav\n"
    "Prints the pitch contour of FILE ('-': standard input), one line per\n"
    "160-sample frame:\n"
    "  frame  seconds  f0  hz\n"
    "seconds is the frame's start at the file's declared rate; f0 is the tracker's\n"
    "value, which takes every file as 16000 samples per second (0 when unvoiced);\n"
    "hz is that value at the file's declared rate. FILE is read as 16-bit mono.\n"
    "\n";

const char EXITS[] =
    "\n"
    "Exit status: 0 done, 1 the file is missing, malformed or too short (or the\n"
    "contour cannot be written), 2 bad usage,\n" EXIT_SIGNALS_TEXT;

const int TRACKER_RATE = 16000;
const int MAX_TRACKER_FRAMES = 4096;

}  // namespace

int RunF0(int argc, char** argv) {
  bool noTrim = false;
  std::vector<std::string> files;
  const OptionTable options(
      "f0", INTRO, EXITS,
      {{"--no-trim", nullptr, nullptr, nullptr, &noTrim, "analyse the data as it is, without trimming silence"}},
      Operands("f0", files, 1));
  if (const std::optional<int> status = options.Parse(argc, argv)) return *status;
  if (files.empty()) return UsageError("f0", "needs a file");
  const bool trim = !noTrim;
  const std::string& file = files[0];
  InputFile input;
  if (!OpenInput(file, input)) return EXIT_INPUT;
  const char* path = input.path.c_str();
  const char* label = input.label.c_str();

  CVoiceAnalysis analysis;
  AllocateUnfilledBuffers(analysis);
  CVoiceAnalysis::WaveFileInfo info{};
  int raw = 0;
  if (!LoadWave(analysis, path, analysis.m_pSamples, analysis.m_nSamples, trim, info, raw, "contour", label) ||
      !CheckLongEnough(label, analysis.m_nSamples, raw, trim))
    return EXIT_INPUT;
  const unsigned rate = DeclaredRate(info, path);

  const int n = analysis.m_nSamples;
  // The tracker's "done" is no part of the contour.
  f0_tracker tracker;
  tracker.set_done_stream(stderr);
  const int frames = tracker.track(analysis.m_pSamples, n, analysis.m_pMainPitch);
  // A full contour alone may be an exact fit, so the sample count must also promise more frames
  // than came back. With 4096 frames, the warning starts at 656001 samples: (656001 - 481) / 160 =
  // 4097.
  if (frames >= MAX_TRACKER_FRAMES && (n - 481) / 160 > frames)
    CliWarning("%s: contour limited to its first %d frames (%.1f s)", label, frames, 160.0 * frames / rate);

  std::printf("# frame seconds f0 hz\n");
  for (int k = 0; k < frames; k++) {
    const float f0 = analysis.m_pMainPitch[k];
    // At a declared 8000 Hz, frame 50 starts at 160 * 50 / 8000 = 1.0 s, and a tracker value of
    // 200 becomes 200 * 8000 / 16000 = 100 Hz. An unvoiced 0 stays 0.
    std::printf("%d %.4f %.2f %.2f\n", k, 160.0 * k / rate, f0, (double)f0 * rate / TRACKER_RATE);
  }
  if (!FlushData()) {
    CliError("cannot write the contour: %s", std::strerror(errno));
    return EXIT_INPUT;
  }
  return EXIT_OK;
}
