// kelpix melody: the melody match of an attempt against a reference, as
// text, as JSON or as a picture of both aligned contours.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/batch.h"
#include "host/cli/cli.h"
#include "host/cli/commands.h"
#include "host/cli/options.h"
#include "melody/bands.h"
#include "melody/match.h"
#include "platform/gdi/gdi.h"

namespace {

// Compares the melody of two recordings and reports the result as text, JSON, a PNG picture or a
// batch of scores. Each route calls melody::CompareFiles, which fills a MelodyResult or an error
// text, and StatusOf turns its outcome into the exit status. The result is used only after an ok
// outcome. RunMelody settles the options and picks the route, while PrintMelodyMatch is a shorter
// report for other callers, written to the Data() stream.
const char INTRO[] =
    "Usage: kelpix melody [--json] [--png FILE.png] REFERENCE.wav ATTEMPT.wav\n"
    "       kelpix melody --batch LIST [-j N]\n"
    "How closely the melody of ATTEMPT follows REFERENCE: the match from 0 to 100\n"
    "with its meaning, the distance in semitones and where the attempt deviates\n"
    "most. The voice's pitch level and the speaking rate do not count. Reads WAV\n"
    "files of any common sample format, 8,000 to 96,000 Hz, mono or stereo, up to\n"
    "60 s long. Either file may be '-' for standard input.\n"
    "\n";

const char EXITS[] =
    "\n"
    "Exit status: 0 compared (with --batch: every line), 1 a file is missing or\n"
    "cannot be read (with --batch: any line failed, or LIST cannot be read), 2 bad\n"
    "usage, 3 too little voiced speech to compare,\n" EXIT_SIGNALS_TEXT;

nlohmann::json ToJson(const melody::MelodyResult& m) {
  // Divides by the inverse of the unit instead of multiplying by the unit, so the result is the
  // double nearest to the short decimal and prints without a tail. For 0.3 and unit 0.1 this is 3
  // / 10 = 0.3, where 3 * 0.1 would give 0.30000000000000004.
  auto round = [](double v, double unit) { return std::round(v / unit) / (1 / unit); };
  nlohmann::json j;
  j["match"] = round(m.match, 0.1);
  j["meaning"] = m.meaning;
  // Judged on the unrounded match, so a value just below the threshold can print as the threshold
  // itself and still be false here.
  j["right"] = m.match >= melody::kRightMelody;
  j["distance_semitones"] = round(m.distance_semitones, 0.001);
  j["scaled_distance"] = round(m.scaled_distance, 0.0001);
  j["short"] = m.short_material;
  // The key is present in either case, null when there is nothing to caution about.
  j["caution"] = m.short_material ? nlohmann::json(melody::kShortCaution) : nlohmann::json(nullptr);
  j["reference_voiced_seconds"] = round(m.reference_voiced_seconds, 0.01);
  j["attempt_voiced_seconds"] = round(m.attempt_voiced_seconds, 0.01);
  j["reference_median_hz"] = round(m.reference_median_hz, 0.1);
  j["attempt_median_hz"] = round(m.attempt_median_hz, 0.1);
  nlohmann::json feedback = nlohmann::json::array();
  for (const melody::Stretch& s : m.feedback)
    feedback.push_back({{"start", round(s.start, 0.01)},
                        {"end", round(s.end, 0.01)},
                        {"reference_change", round(s.reference_change, 0.01)},
                        {"attempt_change", round(s.attempt_change, 0.01)},
                        {"level_difference", round(s.level_difference, 0.01)},
                        {"deviation", round(s.deviation, 0.01)},
                        {"text", s.text}});
  j["feedback"] = feedback;
  auto points = [&](const std::vector<std::array<double, 2>>& c) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& p : c) a.push_back({round(p[0], 0.001), round(p[1], 0.01)});
    return a;
  };
  j["reference"] = points(m.reference);
  j["attempt"] = points(m.attempt);
  return j;
}

// Both contours on the reference's time axis, a line per semitone (darker at
// each 6), the worst stretch shaded.
bool DrawContours(const melody::MelodyResult& m, const std::string& path) {
  // The margins leave a plot of 668 by 314 pixels: 720 - 40 - 12 and 360 - 22 - 24.
  constexpr int W = 720, H = 360, L = 40, R = 12, T = 22, B = 24;
  Surface surface(W, H);
  surface.Fill(RGB(255, 255, 255));
  HDC dc = CreateSurfaceDC(&surface);
  // front() and back() need a reference contour with at least one point. The semitone range starts
  // at -6 to 6, so a flat melody is not blown up to the full height.
  double t0 = m.reference.front()[0], t1 = m.reference.back()[0], lo = -6, hi = 6;
  for (const auto* c : {&m.reference, &m.attempt})
    for (const auto& p : *c) {
      // Rounding outwards and adding one keeps a margin and whole limits: a point at 7.2 raises hi
      // to 9, one at -6.5 lowers lo to -8. The grid loop below relies on the limits being whole
      // when it casts them to int.
      lo = std::min(lo, std::floor(p[1]) - 1);
      hi = std::max(hi, std::ceil(p[1]) + 1);
    }
  // A reference with a single point has no duration, and X would divide by zero.
  if (t1 <= t0) t1 = t0 + 0.1;
  auto X = [&](double t) { return L + static_cast<int>(std::lround((t - t0) / (t1 - t0) * (W - L - R))); };
  // Pixel rows grow downwards, so hi lands on row 22 and lo on row 336. With the range -6 to 6,
  // zero semitones falls on 22 + 157 = 179.
  auto Y = [&](double st) { return T + static_cast<int>(std::lround((hi - st) / (hi - lo) * (H - T - B))); };

  if (!m.feedback.empty()) {
    HBRUSH shade = CreateSolidBrush(RGB(255, 236, 170));
    // Drawn before the grid and the curves so that they stay visible on top. FillRect leaves out
    // the right edge, hence the + 1, which also keeps a very short stretch at least one pixel
    // wide.
    const RECT r{X(m.feedback.front().start), T, X(m.feedback.front().end) + 1, H - B};
    FillRect(dc, &r, shade);
    DeleteObject(shade);
  }
  HPEN light = CreatePen(PS_SOLID, 1, RGB(225, 225, 225)), dark = CreatePen(PS_SOLID, 1, RGB(160, 160, 160));
  SetBkMode(dc, TRANSPARENT);
  for (int s = static_cast<int>(lo); s <= static_cast<int>(hi); s++) {
    HGDIOBJ old = SelectObject(dc, s % 6 == 0 ? dark : light);
    MoveToEx(dc, L, Y(s), nullptr);
    LineTo(dc, W - R, Y(s));
    SelectObject(dc, old);
    // The remainder is 0 for negative multiples too, so -6 and -12 are labelled like 6 and 12.
    // Zero has its own text because %+d would print it as +0.
    if (s % 6 == 0) {
      char label[16];
      std::snprintf(label, sizeof label, "%+d", s);
      TextOutA(dc, 4, Y(s) - 4, s == 0 ? "0" : label, -1);
    }
  }
  // Ticks every second, or every half second on a short reference.
  const int perSecond = t1 - t0 < 3 ? 2 : 1;
  // Only ticks inside the reference's time span are drawn. From 0.4 s to 2.3 s there are two ticks
  // per second, so k runs from ceil(0.8) = 1 to 4, giving 0.5, 1, 1.5 and 2 s.
  for (int k = static_cast<int>(std::ceil(t0 * perSecond)); k <= static_cast<int>(t1 * perSecond); k++) {
    char label[16];
    std::snprintf(label, sizeof label, "%g s", static_cast<double>(k) / perSecond);
    TextOutA(dc, X(static_cast<double>(k) / perSecond) - 6, H - B + 6, label, -1);
  }
  TextOutA(dc, L, 6, "semitones re each voice's median; red: reference, green: attempt", -1);
  HPEN pens[2] = {CreatePen(PS_SOLID, 2, RGB(200, 30, 30)), CreatePen(PS_SOLID, 2, RGB(20, 150, 40))};
  const std::vector<std::array<double, 2>>* curves[2] = {&m.reference, &m.attempt};
  for (int c = 0; c < 2; c++) {
    HGDIOBJ old = SelectObject(dc, pens[c]);
    const auto& pts = *curves[c];
    for (std::size_t i = 0; i < pts.size(); i++) {
      // Points more than 0.05 s apart are not connected, so a pause shows as a gap and not as a
      // sloping line. The first point has no predecessor and always starts a new line.
      const bool joined = i > 0 && pts[i][0] - pts[i - 1][0] <= 0.05;
      if (joined)
        LineTo(dc, X(pts[i][0]), Y(pts[i][1]));
      else
        MoveToEx(dc, X(pts[i][0]), Y(pts[i][1]), nullptr);
      // LineTo leaves out its end pixel and MoveToEx draws nothing, so without this a point
      // standing alone would not show.
      SetPixel(dc, X(pts[i][0]), Y(pts[i][1]), c ? RGB(20, 150, 40) : RGB(200, 30, 30));
    }
    SelectObject(dc, old);
  }
  DeleteDC(dc);
  // The pens go after the device context, when none of them can still be selected into it. This
  // also comes before the PNG is written, so a failed write leaves no pens behind.
  for (HPEN p : {light, dark, pens[0], pens[1]}) DeleteObject(p);
  if (!WriteSurfacePng(surface, path)) {
    CliError("%s: cannot write the picture", path.c_str());
    return false;
  }
  return true;
}

int StatusOf(melody::Outcome o) {
  switch (o) {
    case melody::Outcome::ok:
      return EXIT_OK;
    case melody::Outcome::no_material:
      return EXIT_NO_MATERIAL;
    default:
      return EXIT_INPUT;
  }
}

// --batch: every pair of the list (each match tracks on a tracker of its own).
int RunMelodyBatch(const std::string& list, int jobs, const std::vector<std::string>& names, bool single) {
  if (!names.empty()) return UsageError("melody", "--batch takes its pairs from the list, not '%s'", names[0].c_str());
  if (single) return UsageError("melody", "--json and --png are for one pair, not for --batch");
  // The outer lambda hands out the function that matches one pair. Neither captures anything and
  // the result and error text are locals of each call, so pairs share no state here. The result
  // text is set only after an ok outcome.
  return RunBatch("melody", list, jobs, [] {
    return [](const std::string& reference, const std::string& attempt, std::string& result) {
      melody::MelodyResult m;
      std::string error;
      const melody::Outcome o = melody::CompareFiles(reference, attempt, m, error);
      if (o != melody::Outcome::ok) {
        CliError("%s", error.c_str());
        return StatusOf(o);
      }
      char text[32];
      std::snprintf(text, sizeof text, "%.1f", m.match);
      result = text;
      return EXIT_OK;
    };
  });
}

}  // namespace

int PrintMelodyMatch(const char* reference, const char* attempt) {
  melody::MelodyResult m;
  std::string error;
  const melody::Outcome o = melody::CompareFiles(reference, attempt, m, error);
  if (o != melody::Outcome::ok) {
    std::fprintf(Data(), "melody: no match (%s)\n", error.c_str());
    return StatusOf(o);
  }
  std::fprintf(Data(), "melody: %.0f (%s)\n", m.match, m.meaning.c_str());
  if (m.short_material) std::fprintf(Data(), "  %s\n", melody::kShortCaution);
  for (const melody::Stretch& s : m.feedback) std::fprintf(Data(), "  %s\n", s.text.c_str());
  return EXIT_OK;
}

int RunMelody(int argc, char** argv) {
  std::string png;
  bool json = false;
  std::vector<std::string> names;
  std::string batch;
  // Stays 0 unless -j sets it, which is how a -j without --batch is noticed further down.
  int jobs = 0;
  const OptionTable options("melody", INTRO, EXITS,
                            {{"--json", nullptr, nullptr, nullptr, &json,
                              "print one JSON object instead (match, meaning, right,\n"
                              "distance_semitones, feedback, reference, attempt, ...)"},
                             {"--png", nullptr, "FILE.png", "a file name", &png,
                              "draw both aligned contours in semitones on the reference's\n"
                              "time axis, the worst stretch marked"},
                             {"--batch", nullptr, "LIST", "a file of pairs", &batch,
                              "match every pair of LIST ('-': standard input), a line\n"
                              "REFERENCE<TAB>ATTEMPT each, on several cores; prints\n"
                              "REFERENCE<TAB>ATTEMPT<TAB>MATCH in the order of LIST. A line\n"
                              "that cannot be matched gets a message on standard error with\n"
                              "its line number and no output line; the batch goes on"},
                             {"--jobs", "-j", "N", "a number of workers",
                              OptionAction([&](const std::string& v) { return ParseBatchJobs("melody", v, jobs); }),
                              "match on N workers (default: one per core)"}},
                            Operands("melody", names, 2));
  if (const std::optional<int> status = options.Parse(argc, argv)) return *status;
  // Must come before the checks for a pair, since a batch takes no file operands and would fail
  // the count of two.
  if (!batch.empty()) return RunMelodyBatch(batch, jobs, names, json || !png.empty());
  if (jobs) return UsageError("melody", "-j goes with --batch");
  if (names.size() != 2) return UsageError("melody", "needs a reference and an attempt file");
  // Standard input can be read only once, so it cannot supply both recordings.
  if (names[0] == "-" && names[1] == "-")
    return UsageError("melody", "only one of the files can be '-' (standard input)");
  InputFile inputs[2];
  if (!OpenInput(names[0], inputs[0]) || !OpenInput(names[1], inputs[1])) return EXIT_INPUT;
  // These pointers borrow from the strings in inputs, which must stay alive and unchanged until
  // the comparison is done.
  const char* files[2] = {inputs[0].path.c_str(), inputs[1].path.c_str()};
  melody::MelodyResult m;
  std::string error;
  const melody::Outcome o = melody::CompareFiles(files[0], files[1], m, error);
  if (o != melody::Outcome::ok) {
    CliError("%s", error.c_str());
    return StatusOf(o);
  }
  // The picture is written before anything is printed, so a failure here ends the run with no
  // result on standard output. --png adds to the text or JSON and does not replace it.
  if (!png.empty() && !DrawContours(m, png)) return EXIT_INPUT;
  if (json) {
    std::printf("%s\n", ToJson(m).dump().c_str());
  } else {
    std::printf("match: %.1f (%s)\n", m.match, m.meaning.c_str());
    std::printf("distance: %.2f semitones\n", m.distance_semitones);
    if (m.short_material) std::printf("note: %s\n", melody::kShortCaution);
    for (const melody::Stretch& s : m.feedback) std::printf("feedback: %s\n", s.text.c_str());
  }
  return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_INPUT;
}
