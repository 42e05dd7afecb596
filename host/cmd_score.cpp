// kelpix score: the view's analysis when a recording ends with a comparison
// file set. The attempt becomes the display samples, the reference is read
// into a second buffer, and the score is printed as the last line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"

namespace {

// Scores a single attempt against a single reference, with the whole sequence laid out in
// RunScore. After the arguments are read and both inputs opened, the attempt goes into the
// analysis's own buffer and the reference into a separate one, and ComparePitch works on both.
// WriteContours and VoicedPairs read the contours from the analysis object, so they have to come
// after that call. The score is printed last, once every check has passed.
const char USAGE[] =
    "Usage: kelpix score [--contours FILE.csv] REFERENCE.wav ATTEMPT.wav\n"
    "Scores how closely the intonation of ATTEMPT follows REFERENCE, from 0 to\n"
    "98.775, and prints the score as the only line of standard output.\n"
    "Both files are read as 16-bit mono and trimmed of leading and trailing silence;\n"
    "either may be '-' for standard input. A file in another format (stereo, 24-bit,\n"
    "float) gives a meaningless score: convert it with sox IN -b 16 -c 1 OUT.wav.\n"
    "ATTEMPT is the main contour, as a recording is when the control scores it.\n"
    "\n"
    "  --contours FILE.csv  write both processed contours on the attempt's frames:\n"
    "                       frame, seconds (frame k starts at sample 160 k, at the\n"
    "                       attempt's declared rate), attempt, reference\n"
    "                       (normalised frequency; 1 for an unvoiced frame)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 scored, 1 a file is missing, malformed or too short (or an\n"
    "output cannot be written), 2 bad usage, 3 too little voiced material to\n"
    "compare, " EXIT_SIGNALS_TEXT;

// Frames i >= 1 voiced in both processed contours together with the frame
// before: the movement pairs that the comparison needs at least 10 of.
int VoicedPairs(const CVoiceAnalysis& a)
{
    int pairs = 0;
    // Starts at 1 because each step looks back one frame; a contour of no frames or one gives 0.
    // Voiced runs of 6 and 5 frames with a gap between them give 5 + 4 = 9 pairs, one short of the
    // 10 required.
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
    // The columns have the attempt before the reference, the reverse of the command line.
    std::fprintf(f, "frame,seconds,attempt,reference\n");
    for (int k = 0; k < a.m_nMainPitch; k++)
        std::fprintf(f, "%d,%.4f,%.4f,%.4f\n", k, 160.0 * k / rate, a.m_pMainPitch[k],
                     a.m_pOtherPitch[k]);
    const bool ok = !std::ferror(f);
    // fclose stands first so that the file is closed even when an earlier write failed.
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
    std::vector<std::string> files;
    // The parser is told of one option that takes a value, so the loop below assigns `value` to
    // contours without looking at `name`. A second option would need a test of `name` there.
    ArgParser args("score", argc, argv, {{"--contours", "a file name"}});
    std::string name, value;
    for (;;) {
        const ArgParser::Kind kind = args.Next(name, value);
        if (kind == ArgParser::END)
            break;
        if (kind == ArgParser::BAD)
            return EXIT_USAGE;
        if (kind == ArgParser::HELP) {
            std::fputs(USAGE, stdout);
            return EXIT_OK;
        }
        if (kind == ArgParser::OPTION)
            contours = value;   // --contours
        else if (files.size() < 2)
            files.push_back(value);
        else
            return UsageError("score", "too many arguments: '%s'", value.c_str());
    }
    if (files.size() != 2)
        return UsageError("score", "needs a reference and an attempt file");
    // Both would have to read the same stream, which can be consumed only once.
    if (files[0] == "-" && files[1] == "-")
        return UsageError("score", "only one of the files can be '-' (standard input)");
    InputFile referenceFile, attemptFile;
    if (!OpenInput(files[0], referenceFile) || !OpenInput(files[1], attemptFile))
        return EXIT_INPUT;
    // Borrowed from the InputFile objects, which must stay alive until the loads and DeclaredRate
    // are done with the paths.
    const char* reference = referenceFile.path.c_str();
    const char* attempt = attemptFile.path.c_str();

    CVoiceAnalysis analysis;
    // Has to precede LoadWave, which is handed m_pSamples as its destination.
    analysis.AllocateBuffers();
    // The tracker's "done" lines are no part of the score.
    analysis.SetTrackerDoneStream(stderr);

    CVoiceAnalysis::WaveFileInfo attemptInfo{}, referenceInfo{};
    int attemptRaw = 0, referenceRaw = 0;
    // The attempt is loaded first, so when both files are bad the message is about the attempt.
    if (!LoadWave(analysis, attempt, analysis.m_pSamples, analysis.m_nSamples, true,
                  attemptInfo, attemptRaw, "score", attemptFile.label.c_str()) ||
        !CheckLongEnough(attemptFile.label.c_str(), analysis.m_nSamples, attemptRaw, true))
        return EXIT_INPUT;
    // The trailing "()" sets the whole buffer to zero before the load; unique_ptr frees it on each
    // of the early returns below.
    std::unique_ptr<short[]> second(new short[CVoiceAnalysis::MAX_WAVE_SAMPLES]());
    int count = 0;
    if (!LoadWave(analysis, reference, second.get(), count, true, referenceInfo, referenceRaw,
                  "score", referenceFile.label.c_str()) ||
        !CheckLongEnough(referenceFile.label.c_str(), count, referenceRaw, true))
        return EXIT_INPUT;

    // Takes only the reference as arguments; the attempt is what the first load left in the
    // analysis.
    const float score = analysis.ComparePitch(second.get(), count);

    // Comes ahead of the material check, so the contours can be inspected even when the pair is
    // refused with status 3. A CSV that cannot be written ends the command before any score is
    // printed.
    if (!contours.empty() && !WriteContours(analysis, contours, DeclaredRate(attemptInfo, attempt)))
        return EXIT_INPUT;

    const int pairs = VoicedPairs(analysis);
    // The pair count is the stricter test, as n frames hold at most n - 1 pairs: at least 11
    // frames are needed.
    if (analysis.m_nMainPitch < 10 || pairs < 10) {
        CliError("too little voiced material to compare: %d frame pairs voiced in both "
                 "recordings (at least 10 needed)",
                 pairs);
        return EXIT_NO_MATERIAL;
    }
    std::fprintf(Data(), "%.3f\n", score);
    // Output is buffered, so a full disk or closed pipe may show only at the flush; without this
    // test the command would still return EXIT_OK.
    if (!FlushData()) {
        CliError("cannot write the score: %s", std::strerror(errno));
        return EXIT_INPUT;
    }
    return EXIT_OK;
}
