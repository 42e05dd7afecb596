// The batch runner on workers of its own: results in input order whatever
// order the workers finish in, one scorer per worker used on that worker's
// thread only, failed lines reported with their numbers and left out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/cli/batch.h"
#include "host/cli/cli.h"
#include "host/cli/commands.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs RunBatch on `list` with standard output and error sent to files.
struct Captured {
  int status;
  std::string out, err;
};

Captured RunCaptured(const std::string& list, int jobs, const BatchScorerFactory& make) {
  char dir[] = "/tmp/kelpix_batch_runner_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string base(dir);
  { std::ofstream(base + "/list.tsv") << list; }
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = dup(1), savedErr = dup(2);
  EXPECT_NE(std::freopen((base + "/out").c_str(), "w", stdout), nullptr);
  EXPECT_NE(std::freopen((base + "/err").c_str(), "w", stderr), nullptr);
  Captured c;
  c.status = RunBatch("score", base + "/list.tsv", jobs, make);
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  c.out = ReadFile(base + "/out");
  c.err = ReadFile(base + "/err");
  for (const char* f : {"/list.tsv", "/out", "/err"}) unlink((base + f).c_str());
  rmdir(dir);
  return c;
}

// A scorer that takes longer on earlier pairs (so later ones finish first),
// fails on names starting with "bad" and throws on "throw".
BatchScorerFactory Fake(std::atomic<int>& made, std::atomic<bool>& crossed) {
  return [&made, &crossed] {
    made++;
    const std::thread::id owner = std::this_thread::get_id();
    return [owner, &crossed](const std::string& reference, const std::string& attempt, std::string& result) {
      if (std::this_thread::get_id() != owner) crossed = true;
      if (attempt.rfind("throw", 0) == 0) throw std::runtime_error("out of luck");
      if (attempt.rfind("bad", 0) == 0) {
        CliWarning("%s looks odd", attempt.c_str());
        CliError("%s: no such file", attempt.c_str());
        return EXIT_INPUT;
      }
      const int n = std::stoi(reference);
      volatile double spin = 0;
      for (int k = 0; k < (40 - n) * 20000; k++) spin = spin + k;
      result = std::to_string(n * n);
      return EXIT_OK;
    };
  };
}

TEST(BatchRunner, InputOrderOneScorerPerWorkerFailuresLeftOut) {
  std::string list, expected;
  for (int i = 0; i < 40; i++) {
    if (i == 7) {
      list += "7\tbad7.wav\n";
    } else if (i == 20) {
      list += "20\tthrow.wav\r\n\n";  // a CR, then a blank line (line 22)
    } else if (i == 30) {
      list += "no tab here\n";
    } else {
      list += std::to_string(i) + "\ta.wav\n";
      expected += std::to_string(i) + "\ta.wav\t" + std::to_string(i * i) + "\n";
    }
  }
  for (int jobs : {1, 4, 64}) {
    SCOPED_TRACE(jobs);
    std::atomic<int> made{0};
    std::atomic<bool> crossed{false};
    const Captured c = RunCaptured(list, jobs, Fake(made, crossed));
    EXPECT_EQ(c.status, EXIT_INPUT);
    EXPECT_EQ(c.out, expected);
    EXPECT_GE(made.load(), 1);
    EXPECT_LE(made.load(), jobs < 40 ? jobs : 40);
    EXPECT_FALSE(crossed.load());
    // Line numbers count the blank line; a line's messages stay together, in order.
    EXPECT_NE(c.err.find("kelpix: score: line 8: warning: bad7.wav looks odd\n"
                         "kelpix: score: line 8: bad7.wav: no such file\n"),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("kelpix: score: line 21: cannot score: out of luck\n"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("kelpix: score: line 32: expected REFERENCE<TAB>ATTEMPT\n"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("3 of 40 lines could not be scored"), std::string::npos) << c.err;
  }
}

TEST(BatchRunner, EmptyAndAllGoodLists) {
  std::atomic<int> made{0};
  std::atomic<bool> crossed{false};
  Captured c = RunCaptured("\n\r\n", 8, Fake(made, crossed));
  EXPECT_EQ(c.status, EXIT_OK);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(made.load(), 0);
  c = RunCaptured("3\tx\n2\ty", 8, Fake(made, crossed));  // no final newline
  EXPECT_EQ(c.status, EXIT_OK);
  EXPECT_EQ(c.out, "3\tx\t9\n2\ty\t4\n");
  EXPECT_EQ(c.err, "");  // no progress line off a terminal
}

TEST(BatchRunner, JobsValues) {
  int jobs = 0;
  EXPECT_GE(DefaultBatchJobs(), 1);
  for (const char* good : {"1", "16", "1024"}) EXPECT_TRUE(ParseBatchJobs("score", good, jobs)) << good;
  EXPECT_EQ(jobs, 1024);
  testing::internal::CaptureStderr();
  for (const char* bad : {"0", "-1", "1025", "4x", "", "99999999999999999999"})
    EXPECT_FALSE(ParseBatchJobs("score", bad, jobs)) << bad;
  testing::internal::GetCapturedStderr();
}

}  // namespace
