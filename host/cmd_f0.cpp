// kelpix f0: the pitch contour of one file, as the view analyses it.
#include <cstdio>
#include <memory>
#include <string>

#include "host/cli.h"
#include "host/commands.h"
#include "pitch/track_f0.h"

namespace {

// Prints a recording's pitch contour as a table, one row per frame. The loop over argv picks out
// the file and the trim flag; the samples are then loaded into the analysis, checked for length
// and given to track_f0, which writes its values into m_pMainPitch. The buffers must be allocated
// before the load, and the file's declared rate turns frames into seconds and tracker values into
// hertz.
const char USAGE[] =
    "Usage: kelpix f0 [--no-trim] FILE.wav\n"
    "Prints the pitch contour of FILE, one line per 160-sample frame:\n"
    "  frame  seconds  f0  hz\n"
    "seconds is the frame's start at the file's declared rate; f0 is the tracker's\n"
    "value, which takes every file as 16000 samples per second (0 when unvoiced);\n"
    "hz is that value at the file's declared rate.\n"
    "\n"
    "  --no-trim   analyse the data as it is, without trimming silence\n"
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 done, 1 the file is missing, malformed or too short, 2 bad usage.\n";

const int TRACKER_RATE = 16000;
const int MAX_TRACKER_FRAMES = 4096;

} // namespace

int RunF0(int argc, char** argv)
{
    bool trim = true;
    const char* file = nullptr;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return EXIT_OK;
        }
        if (arg == "--no-trim") {
            trim = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            CliError("f0: unknown option '%s'", arg.c_str());
            std::fputs(USAGE, stderr);
            return EXIT_USAGE;
        } else if (!file) {
            file = argv[i];
        } else {
            CliError("f0: too many arguments");
            std::fputs(USAGE, stderr);
            return EXIT_USAGE;
        }
    }
    if (!file) {
        CliError("f0: needs a file");
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }

    CVoiceAnalysis analysis;
    analysis.AllocateBuffers();
    CVoiceAnalysis::WaveFileInfo info{};
    int raw = 0;
    if (!LoadWave(analysis, file, analysis.m_pSamples, analysis.m_nSamples, trim, info, raw) ||
        !CheckLongEnough(file, analysis.m_nSamples, raw, trim))
        return EXIT_INPUT;
    const unsigned rate = DeclaredRate(info, file);

    const int n = analysis.m_nSamples;
    const int frames = track_f0(analysis.m_pSamples, n, analysis.m_pMainPitch);
    // A full contour alone does not mean that something was cut, so the sample count must also
    // promise more frames. With 4096 frames, 700000 samples give 4371 and a warning; 656000 give
    // 4096 and none.
    if (frames >= MAX_TRACKER_FRAMES && (n - 481) / 160 > frames)
        CliWarning("%s: contour limited to its first %d frames (%.1f s)", file, frames,
                   160.0 * frames / rate);

    std::printf("# frame seconds f0 hz\n");
    for (int k = 0; k < frames; k++) {
        const float f0 = analysis.m_pMainPitch[k];
        // A tracker value of 200 in a file declared at 8000 is printed as 100.00 Hz; an unvoiced 0
        // stays 0.
        std::printf("%d %.4f %.2f %.2f\n", k, 160.0 * k / rate, f0,
                    (double)f0 * rate / TRACKER_RATE);
    }
    return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_INPUT;
}
