// The melody match on the generated test set (scripts/melody-testset.py):
// for each reference and change, is the same-melody attempt closer than the
// other-melody one, and does one threshold on the match (where the words
// start to say the melody is right) tell the two apart, per kind of
// material? Prints the table per kind and change; a file against itself
// matches 100.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "melody/bands.h"
#include "melody/match.h"

namespace {

struct Row {
  std::string kind, change, reference, same, other;
};

std::vector<Row> ReadManifest(const std::string& dir) {
  std::ifstream in(dir + "/manifest.tsv");
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Row r;
    std::getline(s, r.kind, '\t');
    std::getline(s, r.change, '\t');
    std::getline(s, r.reference, '\t');
    std::getline(s, r.same, '\t');
    std::getline(s, r.other, '\t');
    rows.push_back(r);
  }
  return rows;
}

// Contours of every file, tracked on all cores (each thread its own tracker).
std::map<std::string, melody::Contour> Contours(const std::vector<Row>& rows) {
  std::map<std::string, melody::Contour> out;
  for (const Row& r : rows)
    for (const std::string* f : {&r.reference, &r.same, &r.other}) out[*f];
  std::vector<std::map<std::string, melody::Contour>::iterator> todo;
  for (auto it = out.begin(); it != out.end(); ++it) todo.push_back(it);
  std::atomic<std::size_t> next{0};
  std::mutex failed_lock;
  std::vector<std::string> failed;
  auto work = [&] {
    for (std::size_t i = next++; i < todo.size(); i = next++) {
      std::string error;
      if (!melody::FileContour(todo[i]->first, todo[i]->second, error)) {
        std::lock_guard<std::mutex> g(failed_lock);
        failed.push_back(todo[i]->first + ": " + error);
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); t++) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  for (const std::string& f : failed) ADD_FAILURE() << f;
  return out;
}

struct Tally {
  int n = 0, ranked = 0, separated = 0;
  double same_sum = 0, other_sum = 0, same_min = 100, other_max = 0;
  void Add(const melody::MelodyResult& same, const melody::MelodyResult& other) {
    n++;
    ranked += same.scaled_distance < other.scaled_distance;
    separated += same.match >= melody::kRightMelody && other.match < melody::kRightMelody;
    same_sum += same.match;
    other_sum += other.match;
    same_min = std::min(same_min, same.match);
    other_max = std::max(other_max, other.match);
  }
  double Ranked() const { return 100.0 * ranked / n; }
  double Separated() const { return 100.0 * separated / n; }
};

std::string Line(const std::string& kind, const std::string& change, const Tally& t) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "| %s | %s | %d | %d (%.2f) | %d (%.2f) | %.1f / %.1f | %.1f / %.1f |", kind.c_str(),
                change.c_str(), t.n, t.ranked, t.Ranked(), t.separated, t.Separated(), t.same_sum / t.n, t.same_min,
                t.other_sum / t.n, t.other_max);
  return buf;
}

TEST(MelodyTestSet, RanksAndSeparatesEveryKindOfMaterial) {
  const char* dir = std::getenv("KELPIX_MELODY_SET");
  ASSERT_NE(dir, nullptr) << "KELPIX_MELODY_SET names the generated test set";
  const std::vector<Row> rows = ReadManifest(dir);
  ASSERT_FALSE(rows.empty()) << "no comparisons in " << dir << "/manifest.tsv";
  const auto contours = Contours(rows);

  std::map<std::string, std::map<std::string, Tally>> byChange;
  std::map<std::string, Tally> byKind;
  std::map<std::string, std::vector<std::pair<double, bool>>> scores;   // match, same melody
  std::map<std::string, std::vector<std::pair<double, double>>> pairs;  // same's match, other's
  std::vector<std::string> misses;
  for (const Row& r : rows) {
    melody::MelodyResult same, other;
    const melody::Contour& ref = contours.at(r.reference);
    // An attempt too short to compare counts as no match.
    for (auto [file, result] : {std::pair{&r.same, &same}, std::pair{&r.other, &other}})
      if (!melody::Compare(ref, contours.at(*file), *result)) {
        result->match = 0;
        result->scaled_distance = 1e9;
        std::printf("  too little voiced material: %s\n", file->c_str());
      }
    byChange[r.kind][r.change].Add(same, other);
    byKind[r.kind].Add(same, other);
    pairs[r.kind].push_back({same.match, other.match});
    scores[r.kind].push_back({same.match, true});
    scores[r.kind].push_back({other.match, false});
    if (same.scaled_distance >= other.scaled_distance)
      std::printf("  not ranked: %s %s: same %.1f other %.1f (%s)\n", r.kind.c_str(), r.change.c_str(), same.match,
                  other.match, r.same.c_str());
    if (!(same.match >= melody::kRightMelody && other.match < melody::kRightMelody)) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%s %s: same %.1f other %.1f (%s)", r.kind.c_str(), r.change.c_str(), same.match,
                    other.match, r.same.c_str());
      misses.push_back(buf);
    }
  }

  std::string table =
      "| material | change | comparisons | ranked right (%) | separated (%) | same: mean / lowest | "
      "other: mean / highest |\n|---|---|---|---|---|---|---|\n";
  for (const auto& [kind, changes] : byChange)
    for (const auto& [change, t] : changes) table += Line(kind, change, t) + "\n";
  for (const auto& [kind, t] : byKind) table += Line(kind, "all", t) + "\n";
  std::printf("Melody match on the test set (threshold %.0f):\n%s", melody::kRightMelody, table.c_str());
  for (const std::string& m : misses) std::printf("  not separated: %s\n", m.c_str());
  // The threshold each kind would want on its own, to see how far apart they are.
  for (auto& [kind, s] : scores) {
    std::sort(s.begin(), s.end());
    std::size_t best = 0, bestAt = 0;
    std::size_t sameBelow = 0, otherBelow = 0;
    const std::size_t others = std::count_if(s.begin(), s.end(), [](auto& p) { return !p.second; });
    for (std::size_t i = 0; i <= s.size(); i++) {
      const std::size_t right = otherBelow + (s.size() - others - sameBelow);
      if (right > best) best = right, bestAt = i;
      if (i < s.size()) (s[i].second ? sameBelow : otherBelow)++;
    }
    std::printf("  %s: best threshold of its own about %.1f (%.1f%% of attempts)\n", kind.c_str(),
                bestAt < s.size() ? s[bestAt].first : 100.0, 100.0 * best / s.size());
  }
  // Pairs told apart at other thresholds: where one threshold serves every kind best.
  std::printf("  separated at threshold:");
  for (const auto& [kind, t] : byKind) std::printf(" %s", kind.c_str());
  std::printf("\n");
  for (int threshold = 30; threshold <= 90; threshold += 5) {
    std::printf("    %d:", threshold);
    for (const auto& [kind, t] : byKind) {
      const auto& s = pairs[kind];
      const auto apart = std::count_if(s.begin(), s.end(), [&](const std::pair<double, double>& p) {
        return p.first >= threshold && p.second < threshold;
      });
      std::printf(" %.1f%%", 100.0 * apart / s.size());
    }
    std::printf("\n");
  }
  if (const char* out = std::getenv("KELPIX_MELODY_TABLE")) {
    std::ofstream(out) << table;
  }

  // With KELPIX_MELODY_FLOORS set (the whole set), each kind must keep the
  // levels the measure reached when it was tuned (README, "The melody
  // match"); the goal is 99% ranked and 95% separated on every kind.
  if (std::getenv("KELPIX_MELODY_FLOORS")) {
    const std::map<std::string, std::pair<double, double>> floors = {
        {"synthesised", {99.9, 98.3}}, {"real", {99.4, 96.5}}, {"imitation", {99.9, 96.6}}};
    for (const auto& [kind, floor] : floors) {
      ASSERT_TRUE(byKind.count(kind)) << "no " << kind << " material";
      EXPECT_GE(byKind[kind].Ranked(), floor.first) << kind;
      EXPECT_GE(byKind[kind].Separated(), floor.second) << kind;
    }
  }
  for (const auto& [file, c] : contours) {
    melody::MelodyResult self;
    ASSERT_TRUE(melody::Compare(c, c, self)) << file;
    EXPECT_EQ(self.match, 100.0) << file;
  }
}

}  // namespace
