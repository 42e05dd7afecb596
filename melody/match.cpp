/*
 * Scores how closely an attempt's melody follows a reference's and words the places where it
 * strays. CompareFiles turns each file into a contour through FileContour and hands both to
 * Compare, which resamples them to equally many points, aligns them and averages the attempt onto
 * the reference's points. That averaged attempt feeds the ending check and Feedback, while the
 * distance and the 0 to 100 match also draw on the alignment's own RMS values.
 */
#include "melody/match.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "melody/align.h"
#include "melody/bands.h"
#include "melody/shift.h"
#include "melody/speech.h"
#include "melody/track.h"

namespace melody {
namespace {

// A stretch for feedback covers this fraction of the voiced reference.
constexpr double kStretchFraction = 0.125;
constexpr std::size_t kMaxStretches = 3;
// Stretches that deviate less than this (RMS, semitones) need no feedback.
constexpr double kNoticeable = 1.0;
// Weight of the difference in movement across a stretch against its mean
// squared deviation, when choosing the stretch to report.
constexpr double kMovementWeight = 1.0;

// Rounds to whole semitones before choosing the words, so 0.4 reads as level and -1.6 as "falls 2
// semitones". Describe relies on the leading verb and on " semitone" when it shortens the text.
std::string Movement(double change) {
  char buf[48];
  const long n = std::lround(std::fabs(change));
  if (n == 0) return "stays level";
  std::snprintf(buf, sizeof buf, "%s %ld semitone%s", change > 0 ? "rises" : "falls", n, n == 1 ? "" : "s");
  return buf;
}

// "1.2-1.6", or "0.86-0.95" when tenths would not tell start from end.
std::string Span(double start, double end) {
  char buf[48];
  const bool fine = std::lround(start * 10) == std::lround(end * 10);
  std::snprintf(buf, sizeof buf, fine ? "%.2f-%.2f" : "%.1f-%.1f", start, end);
  return buf;
}

std::string Describe(const Stretch& s) {
  char buf[200];
  const std::string span = Span(s.start, s.end);
  const long rc = std::lround(s.reference_change), ac = std::lround(s.attempt_change);
  // Similar movement at another height is told as an offset: changes of 3.2 and 2.4 round to 3 and
  // 2, and a level difference of 1.6 gives "2 semitones higher". The limit of 1.0 keeps the
  // rounded offset from being 0.
  if (std::labs(rc - ac) <= 1 && std::fabs(s.level_difference) >= 1.0) {
    const long d = std::lround(std::fabs(s.level_difference));
    std::snprintf(buf, sizeof buf, "at %s s yours is %ld semitone%s %s than the reference", span.c_str(), d,
                  d == 1 ? "" : "s", s.level_difference > 0 ? "higher" : "lower");
    return buf;
  }
  std::string yours = Movement(s.attempt_change);
  if (yours.compare(0, 5, "rises") == 0 || yours.compare(0, 5, "falls") == 0)
    yours = yours.substr(0, yours.find(" semitone"));  // "yours falls 1": the unit is said once
  std::snprintf(buf, sizeof buf, "at %s s the reference %s; yours %s", span.c_str(),
                Movement(s.reference_change).c_str(), yours.c_str());
  return buf;
}

// Greedy search: each round picks the highest-scoring window of w points that overlaps no reported
// one, then marks its points as taken. w is an eighth of the points but at least 3, so 100 points
// give 12. Needs one aligned value per point of r.
std::vector<Stretch> Feedback(const Sequence& r, const std::vector<double>& aligned) {
  const std::size_t n = r.value.size();
  const std::size_t w = std::max<std::size_t>(3, static_cast<std::size_t>(kStretchFraction * n));
  std::vector<double> dev2(n);
  for (std::size_t i = 0; i < n; i++) dev2[i] = (aligned[i] - r.value[i]) * (aligned[i] - r.value[i]);
  std::vector<bool> taken(n, false);
  std::vector<Stretch> out;
  while (out.size() < kMaxStretches && w <= n) {
    double best = -1;
    std::size_t at = 0;
    for (std::size_t b = 0; b + w <= n; b++) {
      bool free = true;
      double sum = 0;
      for (std::size_t i = b; i < b + w; i++) {
        free = free && !taken[i];
        sum += dev2[i];
      }
      // A movement the other way weighs beside a plain offset.
      const std::size_t e = b + w - 1;
      // Reference up 4 while the attempt goes down 1 gives a turn of -5, which adds 25 to the mean
      // squared deviation.
      const double turn = (aligned[e] - aligned[b]) - (r.value[e] - r.value[b]);
      const double score = sum / static_cast<double>(w) + kMovementWeight * turn * turn;
      if (free && score > best) {
        best = score;
        at = b;
      }
    }
    if (best < 0) break;
    double sum = 0;
    for (std::size_t i = at; i < at + w; i++) sum += dev2[i];
    const double rms = std::sqrt(sum / static_cast<double>(w));
    // The score only ranks; the cutoffs look at RMS alone. After a first stretch of 3 semitones
    // RMS, a later one below 1.5 ends the search.
    if (rms < kNoticeable || (!out.empty() && rms < 0.5 * out.front().deviation)) break;
    const std::size_t e = at + w - 1;
    Stretch s;
    s.start = r.seconds[at];
    s.end = r.seconds[e];
    s.reference_change = r.value[e] - r.value[at];
    s.attempt_change = aligned[e] - aligned[at];
    double level = 0;
    for (std::size_t i = at; i <= e; i++) level += aligned[i] - r.value[i];
    s.level_difference = level / static_cast<double>(w);
    s.deviation = rms;
    s.text = Describe(s);
    out.push_back(s);
    std::fill(taken.begin() + at, taken.begin() + e + 1, true);
  }
  return out;
}

double MeanSquare(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

}  // namespace

bool Compare(const Contour& reference, const Contour& attempt, MelodyResult& out) {
  // Reset first, so a reused result keeps nothing old; voiced times and medians are filled in even
  // when too little speech makes this return false.
  out = MelodyResult{};
  out.reference_voiced_seconds = reference.VoicedSeconds();
  out.attempt_voiced_seconds = attempt.VoicedSeconds();
  out.reference_median_hz = reference.median_hz;
  out.attempt_median_hz = attempt.median_hz;
  if (reference.voiced < kMinVoicedFrames || attempt.voiced < kMinVoicedFrames) return false;
  out.short_material = std::min(out.reference_voiced_seconds, out.attempt_voiced_seconds) < kShortVoicedSeconds;

  const std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(reference.voiced, attempt.voiced)),
                                                kMinPoints, kMaxPoints);
  const Sequence r = VoicedSequence(reference, n);
  const Sequence a = VoicedSequence(attempt, n);
  const Alignment al = Align(r, a);

  std::vector<double> sum(n, 0.0), count(n, 0.0);
  // Several attempt points may fall on one reference point: values 2 and 4 there average to 3. The
  // path must touch every reference index, or the division below is 0 by 0.
  for (const auto& [i, j] : al.path) {
    sum[i] += a.value[j];
    count[i] += 1;
  }
  std::vector<double> aligned(n);
  for (std::size_t i = 0; i < n; i++) aligned[i] = sum[i] / count[i];

  // The ending's movement: mean of its last 3 points against its first 3.
  const double share = std::min(kEndingShare, kEndingSeconds / reference.VoicedSeconds());
  // With 2 s of voiced reference the share is 0.4 / 2 = 0.2, so 100 points give f = 20 and compare
  // points 97-99 with 79-81. The bounds require n to be at least 7.
  const std::size_t f = std::clamp<std::size_t>(static_cast<std::size_t>(share * static_cast<double>(n)), 4, n - 3);
  auto mean3 = [](const std::vector<double>& v, std::size_t i) { return (v[i] + v[i + 1] + v[i + 2]) / 3; };
  out.ending_reference = mean3(r.value, n - 3) - mean3(r.value, n - 1 - f);
  out.ending_attempt = mean3(aligned, n - 3) - mean3(aligned, n - 1 - f);
  const double excess = std::max(0.0, std::fabs(out.ending_reference - out.ending_attempt) - kEndingTolerance);

  const double level = 0.5 * (al.warped_rms + al.linear_rms);
  // Endings of +4 and -1 differ by 5, leaving an excess of 4 after the tolerance, which adds 0.2 *
  // 16 = 3.2 to the squared level.
  out.distance_semitones = std::sqrt(level * level + kEndingWeight * excess * excess);
  const double spread = std::sqrt(0.5 * (MeanSquare(r.value) + MeanSquare(a.value)) + kSpreadFloor * kSpreadFloor);
  out.scaled_distance = out.distance_semitones / spread;
  // A scaled distance of 0.5 gives 87.5, 1 gives 50, and about 1.42 or more gives 0.
  out.match = 100.0 * std::max(0.0, 1.0 - 0.5 * out.scaled_distance * out.scaled_distance);
  out.meaning = MatchMeaning(out.match);

  out.feedback = Feedback(r, aligned);
  out.reference.reserve(n);
  out.attempt.reserve(n);
  for (std::size_t i = 0; i < n; i++) {
    out.reference.push_back({r.seconds[i], r.value[i]});
    out.attempt.push_back({r.seconds[i], aligned[i]});
  }
  return true;
}

bool FileContour(const std::string& path, Contour& out, std::string& error) {
  Speech speech;
  if (!ReadSpeech(path, speech, error)) return false;
  out = VoiceContour(speech.samples);
  return true;
}

// Only Compare resets the result, so an unreadable file leaves it as the caller passed it. The
// failing path is put before the message.
Outcome CompareFiles(const std::string& reference, const std::string& attempt, MelodyResult& out, std::string& error) {
  Contour r, a;
  if (!FileContour(reference, r, error)) {
    error = reference + ": " + error;
    return Outcome::unreadable_reference;
  }
  if (!FileContour(attempt, a, error)) {
    error = attempt + ": " + error;
    return Outcome::unreadable_attempt;
  }
  if (!Compare(r, a, out)) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "too little voiced speech to compare: %.2f s in the reference, %.2f s in the attempt "
                  "(at least %.2f s each)",
                  r.VoicedSeconds(), a.VoicedSeconds(), kMinVoicedFrames * kFrameSeconds);
    error = buf;
    return Outcome::no_material;
  }
  return Outcome::ok;
}

}  // namespace melody
