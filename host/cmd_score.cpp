// kelpix score: the view's analysis when a recording ends with a comparison
// file set. The attempt becomes the display samples, the reference is read
// into a second buffer, and the score is printed as the last line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/cli.h"
#include "host/commands.h"

namespace {

const char USAGE[] =
    "Usage: kelpix score [--contours FILE.csv] REFERENCE.wav ATTEMPT.wav\n"
    "Scores how closely the intonation of ATTEMPT follows REFERENCE, from 0 to\n"
    "98.775, and prints the score as the last line of standard output.\n"
    "Both files are read as 16-bit mono and trimmed of leading and trailing silence.\n"
    "\n"
    "  --contours FILE.csv  write both processed contours on the attempt's frames:\n"
    "                       frame, seconds (frame k starts at sample 160 k, at the\n"
    "                       attempt's declared rate), attempt, reference\n"
    "                       (normalised frequency; 1 for an unvoiced frame)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 scored, 1 a file is missing, malformed or too short,\n"
    "2 bad usage, 3 too little voiced material to compare.\n";

// Frames i >= 1 voiced in both processed contours together with the frame
// before: the movement pairs that the comparison needs at least 10 of.
int VoicedPairs(const CVoiceAnalysis& a)
{
    int pairs = 0;
    for (int i = 1; i < a.m_nMainPitch; i++) {
        if (a.m_pMainPitch[i - 1] != 1.0f && a.m_pMainPitch[i] != 1.0f &&
            a.m_pOtherPitch[i - 1] != 1.0f && a.m_pOtherPitch[i] != 1.0f)
            pairs++;
    }
    return pairs;
}

bool WriteContours(const CVoiceAnalysis& a, const std::string& path, unsigned rate)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        CliError("%s: cannot write: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(f, "frame,seconds,attempt,reference\n");
    for (int k = 0; k < a.m_nMainPitch; k++)
        std::fprintf(f, "%d,%.4f,%.4f,%.4f\n", k, 160.0 * k / rate, a.m_pMainPitch[k],
                     a.m_pOtherPitch[k]);
    const bool ok = !std::ferror(f);
    if (std::fclose(f) != 0 || !ok) {
        CliError("%s: cannot write: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int RunScore(int argc, char** argv)
{
    std::string contours;
    const char* files[2] = {nullptr, nullptr};
    int nFiles = 0;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        bool missing = false;
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return EXIT_OK;
        }
        if (TakeOption(argc, argv, i, "--contours", contours, missing)) {
            if (missing || contours.empty()) {
                CliError("score: --contours needs a file name");
                return EXIT_USAGE;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            CliError("score: unknown option '%s'", arg.c_str());
            std::fputs(USAGE, stderr);
            return EXIT_USAGE;
        } else if (nFiles < 2) {
            files[nFiles++] = argv[i];
        } else {
            CliError("score: too many arguments");
            std::fputs(USAGE, stderr);
            return EXIT_USAGE;
        }
    }
    if (nFiles != 2) {
        CliError("score: needs a reference and an attempt file");
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    const char* reference = files[0];
    const char* attempt = files[1];

    CVoiceAnalysis analysis;
    analysis.AllocateBuffers();

    CVoiceAnalysis::WaveFileInfo attemptInfo{}, referenceInfo{};
    int attemptRaw = 0, referenceRaw = 0;
    if (!LoadWave(analysis, attempt, analysis.m_pSamples, analysis.m_nSamples, true,
                  attemptInfo, attemptRaw) ||
        !CheckLongEnough(attempt, analysis.m_nSamples, attemptRaw, true))
        return EXIT_INPUT;
    std::unique_ptr<short[]> second(new short[CVoiceAnalysis::MAX_WAVE_SAMPLES]());
    int count = 0;
    if (!LoadWave(analysis, reference, second.get(), count, true, referenceInfo, referenceRaw) ||
        !CheckLongEnough(reference, count, referenceRaw, true))
        return EXIT_INPUT;

    const float score = analysis.ComparePitch(second.get(), count);

    if (!contours.empty() && !WriteContours(analysis, contours, DeclaredRate(attemptInfo, attempt)))
        return EXIT_INPUT;

    const int pairs = VoicedPairs(analysis);
    if (analysis.m_nMainPitch < 10 || pairs < 10) {
        CliError("too little voiced material to compare: %d frame pairs voiced in both "
                 "recordings (at least 10 needed)",
                 pairs);
        return EXIT_NO_MATERIAL;
    }
    std::printf("%.3f\n", score);
    return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_INPUT;
}
