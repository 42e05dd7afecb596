// kelpix score: the view's analysis when a recording ends with a comparison
// file set. The attempt becomes the display samples, the reference is read
// into a second buffer, and the score is printed as the last line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/analysis_buffers.h"
#include "host/cli/batch.h"
#include "host/cli/cli.h"
#include "host/cli/commands.h"
#include "host/cli/options.h"

namespace {

// Scores one reference and attempt pair, or each pair of a list, on a Scorer that holds the
// analysis and a second sample buffer. Both ways meet in Scorer::Score, which returns an exit
// status and hands the score back through a reference. Its order is fixed: the attempt is loaded
// into the analysis, the reference into the second buffer, ComparePitch runs on the two, and only
// then are the contours read for the CSV and the voiced-pair count. Standard output gets the score
// alone, and only on success.
const char INTRO[] =
    "Usage: kelpix score [--contours FILE.csv] REFERENCE.wav ATTEMPT.wav\n"
    "       kelpix score --batch LIST [-j N]\n"
    "Scores how closely the intonation of ATTEMPT follows REFERENCE, from 0 to\n"
    "98.775, and prints the score as the only line of standard output.\n"
    "Both files are read as 16-bit mono and trimmed of leading and trailing silence;\n"
    "either may be '-' for standard input. A file in another format (stereo, 24-bit,\n"
    "float) gives a meaningless score: convert it with sox IN -b 16 -c 1 OUT.wav.\n"
    "ATTEMPT is the main contour, as a recording is when the control scores it.\n"
    "\n";

// EXIT_SIGNALS_TEXT is joined on by literal concatenation, so it has to stay a macro. The statuses
// are typed by hand and must be kept in step with the constants in commands.h.
const char EXITS[] =
    "\n"
    "Exit status: 0 scored (with --batch: every line), 1 a file is missing,\n"
    "malformed or too short (or an output cannot be written; with --batch: any\n"
    "line failed, or LIST cannot be read), 2 bad usage, 3 too little voiced\n"
    "material to compare, " EXIT_SIGNALS_TEXT;

// Frames i >= 1 voiced in both processed contours together with the frame
// before: the movement pairs that the comparison needs at least 10 of.
int VoicedPairs(const CVoiceAnalysis& a) {
  // An unvoiced frame holds exactly 1.0f, so the test is an exact comparison. Eleven frames voiced
  // in both give 10 pairs; one unvoiced frame in the middle of them breaks two pairs and leaves 8.
  int pairs = 0;
  for (int i = 1; i < a.m_nMainPitch; i++) {
    if (a.m_pMainPitch[i - 1] != 1.0f && a.m_pMainPitch[i] != 1.0f && a.m_pOtherPitch[i - 1] != 1.0f &&
        a.m_pOtherPitch[i] != 1.0f)
      pairs++;
  }
  return pairs;
}

bool WriteContours(const CVoiceAnalysis& a, const std::string& path, unsigned rate) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    CliError("%s: cannot write: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // One index k serves both contours, so the reference contour must have a value for each of the
  // m_nMainPitch frames. At 16000 samples per second frame 100 is written as 1.0000 seconds, at
  // 8000 as 2.0000.
  std::fprintf(f, "frame,seconds,attempt,reference\n");
  for (int k = 0; k < a.m_nMainPitch; k++)
    std::fprintf(f, "%d,%.4f,%.4f,%.4f\n", k, 160.0 * k / rate, a.m_pMainPitch[k], a.m_pOtherPitch[k]);
  // The error flag is read before fclose, as the stream cannot be asked afterwards. fclose writes
  // out the last buffered rows and can fail by itself, so both results count.
  const bool ok = !std::ferror(f);
  if (std::fclose(f) != 0 || !ok) {
    CliError("%s: cannot write: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The analysis of a pair and its second buffer; a batch worker keeps one for
// all its pairs.
struct Scorer {
  CVoiceAnalysis analysis;
  // Without "()" the new samples are indeterminate: only the first `count` that LoadWave reports
  // may be read. The unique_ptr also makes a Scorer impossible to copy.
  std::unique_ptr<short[]> second{new short[CVoiceAnalysis::MAX_WAVE_SAMPLES]};

  // `done`: where the tracker's "done" lines go (null: nowhere).
  explicit Scorer(std::FILE* done) {
    // Score loads straight into analysis.m_pSamples, so the buffers must exist before its first
    // call.
    AllocateUnfilledBuffers(analysis);
    analysis.SetTrackerDoneStream(done);
  }

  // Scores attempt against reference into `score`; returns the exit status.
  int Score(const InputFile& referenceFile, const InputFile& attemptFile, const std::string& contours, float& score) {
    // `path` is what gets opened and `label` is what messages call the file. The pointers are
    // borrowed from the two InputFile arguments, which last for the whole call.
    const char* reference = referenceFile.path.c_str();
    const char* attempt = attemptFile.path.c_str();
    CVoiceAnalysis::WaveFileInfo attemptInfo{}, referenceInfo{};
    int attemptRaw = 0, referenceRaw = 0;
    // ComparePitch is given only the reference, so the attempt must already be in m_pSamples and
    // m_nSamples. The length is checked only after a load that worked.
    if (!LoadWave(analysis, attempt, analysis.m_pSamples, analysis.m_nSamples, true, attemptInfo, attemptRaw, "score",
                  attemptFile.label.c_str()) ||
        !CheckLongEnough(attemptFile.label.c_str(), analysis.m_nSamples, attemptRaw, true))
      return EXIT_INPUT;
    int count = 0;
    if (!LoadWave(analysis, reference, second.get(), count, true, referenceInfo, referenceRaw, "score",
                  referenceFile.label.c_str()) ||
        !CheckLongEnough(referenceFile.label.c_str(), count, referenceRaw, true))
      return EXIT_INPUT;

    // `score` is set before the checks below, so a caller may use it only when the status is
    // EXIT_OK.
    score = analysis.ComparePitch(second.get(), count);

    // Written before the check for voiced material, so a pair that ends with EXIT_NO_MATERIAL
    // still leaves its CSV to look at. The rate is the attempt's because the rows are the
    // attempt's frames.
    if (!contours.empty() && !WriteContours(analysis, contours, DeclaredRate(attemptInfo, attempt))) return EXIT_INPUT;

    const int pairs = VoicedPairs(analysis);
    // Ten frames voiced throughout give 9 pairs and are turned down; eleven give 10 and pass.
    if (analysis.m_nMainPitch < 10 || pairs < 10) {
      CliError(
          "too little voiced material to compare: %d frame pairs voiced in both "
          "recordings (at least 10 needed)",
          pairs);
      return EXIT_NO_MATERIAL;
    }
    return EXIT_OK;
  }
};

// --batch: every pair of the list, each worker with a scorer of its own.
int RunScoreBatch(const std::string& list, int jobs, const std::vector<std::string>& files,
                  const std::string& contours) {
  if (!files.empty()) return UsageError("score", "--batch takes its pairs from the list, not '%s'", files[0].c_str());
  // Each pair would write to the same file name.
  if (!contours.empty()) return UsageError("score", "--contours is for one pair, not for --batch");
  return RunBatch("score", list, jobs, [] {
    // The shared_ptr lets the inner lambda be copied, which a captured Scorer would prevent.
    // Copies share one set of buffers that each pair overwrites, so they must not run at the same
    // time.
    auto scorer = std::make_shared<Scorer>(nullptr);
    return [scorer](const std::string& reference, const std::string& attempt, std::string& result) {
      float score = 0;
      const int status = scorer->Score({reference, reference}, {attempt, attempt}, "", score);
      // The text is filled in on failure too ("0.000" when a file did not load), so the status
      // decides whether it means anything.
      char text[32];
      std::snprintf(text, sizeof text, "%.3f", score);
      result = text;
      return status;
    };
  });
}

}  // namespace

int RunScore(int argc, char** argv) {
  std::string contours;
  std::vector<std::string> files;
  std::string batch;
  // Stays 0 unless -j is given, which is what the check after the batch branch relies on.
  int jobs = 0;
  // The table keeps pointers and references to contours, batch, jobs and files, so these must be
  // declared before it and outlive Parse.
  const OptionTable options("score", INTRO, EXITS,
                            {{"--contours", nullptr, "FILE.csv", "a file name", &contours,
                              "write both processed contours on the attempt's frames:\n"
                              "frame, seconds (frame k starts at sample 160 k, at the\n"
                              "attempt's declared rate), attempt, reference\n"
                              "(normalised frequency; 1 for an unvoiced frame)"},
                             {"--batch", nullptr, "LIST", "a file of pairs", &batch,
                              "score every pair of LIST ('-': standard input), a line\n"
                              "REFERENCE<TAB>ATTEMPT each, on several cores; prints\n"
                              "REFERENCE<TAB>ATTEMPT<TAB>SCORE in the order of LIST.\n"
                              "A line that cannot be scored gets a message on standard\n"
                              "error with its line number and no output line; the\n"
                              "batch goes on"},
                             {"--jobs", "-j", "N", "a number of workers",
                              OptionAction([&](const std::string& v) { return ParseBatchJobs("score", v, jobs); }),
                              "score on N workers (default: one per core)"}},
                            Operands("score", files, 2));
  // Tests whether there is a status, not its value: after --help it is EXIT_OK, which is 0, and
  // the command must still stop.
  if (const std::optional<int> status = options.Parse(argc, argv)) return *status;
  // Comes before the operand count, since a batch has no operands.
  if (!batch.empty()) return RunScoreBatch(batch, jobs, files, contours);
  if (jobs) return UsageError("score", "-j goes with --batch");
  if (files.size() != 2) return UsageError("score", "needs a reference and an attempt file");
  // Standard input can be read through only once.
  if (files[0] == "-" && files[1] == "-")
    return UsageError("score", "only one of the files can be '-' (standard input)");
  InputFile referenceFile, attemptFile;
  if (!OpenInput(files[0], referenceFile) || !OpenInput(files[1], attemptFile)) return EXIT_INPUT;
  // The tracker's "done" lines are no part of the score.
  Scorer scorer(stderr);
  float score = 0;
  const int status = scorer.Score(referenceFile, attemptFile, contours, score);
  if (status != EXIT_OK) return status;
  std::fprintf(Data(), "%.3f\n", score);
  // The score may still be in the stream's buffer; flushing here turns a failed write into an exit
  // status.
  if (!FlushData()) {
    CliError("cannot write the score: %s", std::strerror(errno));
    return EXIT_INPUT;
  }
  return EXIT_OK;
}
