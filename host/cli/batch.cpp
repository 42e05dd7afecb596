/*
 * Scores a list of file pairs on several threads and writes the results in list order. ReadList
 * turns the text into pairs, keeping malformed lines as entries with an error. Workers draw
 * indexes from a shared counter and store each outcome in the slot of the same index under a
 * mutex. The calling thread waits for the slots one after the other, and it alone prints results,
 * messages and progress, so output from different lines never mixes.
 */
#include "host/cli/batch.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/commands.h"

namespace {

struct Pair {
  int line = 0;  // 1-based line of the list
  std::string reference, attempt;
  std::string error;  // why the line is no pair (empty: it is one)
};

// Filled by one worker and then moved into the shared vector; `done` is what the printing thread
// waits for.
struct Outcome {
  bool done = false;
  int status = EXIT_OK;
  std::string result;
  std::string messages;  // the line's messages, one per line
};

// Reads the list's pairs; false (with a message) when it cannot be read.
bool ReadList(const std::string& list, std::vector<Pair>& pairs) {
  const bool stdinList = list == "-";
  const char* label = stdinList ? "standard input" : list.c_str();
  std::FILE* in = stdinList ? stdin : std::fopen(list.c_str(), "r");
  if (!in) {
    CliError("%s: %s", label, std::strerror(errno));
    return false;
  }
  std::string text;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  const bool failed = std::ferror(in);
  // Saved at once, because fclose may overwrite errno before the message is written.
  const int error = errno;
  if (!stdinList) std::fclose(in);
  if (failed) {
    CliError("%s: cannot read: %s", label, std::strerror(error));
    return false;
  }
  int line = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string s = text.substr(start, end - start);
    start = end + 1;
    line++;
    // Accepts lists with CRLF line ends; otherwise the attempt's file name would end in a carriage
    // return.
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (s.empty()) continue;
    Pair p;
    p.line = line;
    const size_t tab = s.find('\t');
    // Exactly one tab is required, so file names containing a tab cannot be listed.
    if (tab == std::string::npos || s.find('\t', tab + 1) != std::string::npos) {
      p.error = "expected REFERENCE<TAB>ATTEMPT";
    } else {
      p.reference = s.substr(0, tab);
      p.attempt = s.substr(tab + 1);
      if (p.reference.empty() || p.attempt.empty())
        p.error = "expected REFERENCE<TAB>ATTEMPT (a file name is empty)";
      else if (p.reference == "-" || p.attempt == "-")
        p.error = "'-' is no file in a batch (standard input can only be the list)";
    }
    // Bad lines are kept too, so that they are reported in their place and count as failed.
    pairs.push_back(std::move(p));
  }
  return true;
}

// The progress line on a terminal's standard error.
class Progress {
 public:
  // When standard error is no terminal, nothing is ever drawn and Clear has nothing to erase.
  Progress(const char* command, size_t total) : command_(command), total_(total), shown_(isatty(STDERR_FILENO) == 1) {}
  void Clear() {
    if (visible_) {
      std::fputs("\r\033[K", stderr);
      visible_ = false;
    }
  }
  void Update(size_t done, size_t failed) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms, except after Clear, when the line is gone and is drawn again
    // at once.
    if (visible_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::fprintf(stderr, "\r\033[Kkelpix: %s: %zu of %zu lines", command_, done, total_);
    if (failed) std::fprintf(stderr, " (%zu failed)", failed);
    std::fflush(stderr);
    visible_ = true;
  }

 private:
  const char* command_;
  size_t total_;
  bool shown_;
  bool visible_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int DefaultBatchJobs() {
  cpu_set_t set;
  // The affinity mask counts the processors this process may use, which can be fewer than the
  // machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set) < MAX_BATCH_JOBS ? CPU_COUNT(&set) : MAX_BATCH_JOBS;
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the number is unknown; one worker is used then.
  return n == 0 ? 1 : n < (unsigned)MAX_BATCH_JOBS ? (int)n : MAX_BATCH_JOBS;
}

bool ParseBatchJobs(const char* command, const std::string& value, int& jobs) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value.c_str(), &end, 10);
  // `*end` rejects trailing text such as "4x", and errno catches numbers too large for a long.
  // `jobs` is written only on success.
  if (value.empty() || *end || errno || n < 1 || n > MAX_BATCH_JOBS) {
    UsageError(command, "-j needs a number of workers from 1 to %d, not '%s'", MAX_BATCH_JOBS, value.c_str());
    return false;
  }
  jobs = (int)n;
  return true;
}

int RunBatch(const char* command, const std::string& list, int jobs, const BatchScorerFactory& make) {
  std::vector<Pair> pairs;
  if (!ReadList(list, pairs)) return EXIT_INPUT;
  // Sized once and never resized, so the workers and the printing loop can rely on the slots
  // staying in place.
  std::vector<Outcome> outcomes(pairs.size());
  std::mutex lock;
  std::condition_variable ready;
  std::atomic<size_t> next{0};

  auto work = [&] {
    // Each worker makes its own scorer, so scorers are not shared between threads. If that fails,
    // the worker still takes lines and marks them failed, as the printing loop waits for every
    // slot.
    BatchScore score;
    std::string setupError;
    try {
      score = make();
    } catch (const std::exception& e) {
      setupError = e.what();
    }
    // fetch_add gives each index to one worker only; a worker stops at its first index past the
    // end.
    for (size_t i; (i = next.fetch_add(1)) < pairs.size();) {
      const Pair& p = pairs[i];
      Outcome o;
      if (!p.error.empty()) {
        o.status = EXIT_INPUT;
        // Stored messages must end in a newline, because the printing loop searches for one to
        // find the end of each.
        o.messages = p.error + "\n";
      } else if (!setupError.empty()) {
        o.status = EXIT_INPUT;
        o.messages = "cannot score: " + setupError + "\n";
      } else {
        // Gathers the messages reported while scoring, so they can be printed later with their
        // line number.
        MessageCollector collect(o.messages);
        try {
          o.status = score(p.reference, p.attempt, o.result);
        } catch (const std::exception& e) {
          CliError("cannot score: %s", e.what());
          o.status = EXIT_INPUT;
        }
      }
      o.done = true;
      std::lock_guard<std::mutex> hold(lock);
      outcomes[i] = std::move(o);
      ready.notify_one();
    }
  };

  if (jobs <= 0) jobs = DefaultBatchJobs();
  // More workers than pairs would be idle: 8 jobs for 3 pairs become 3, and an empty list starts
  // none.
  if ((size_t)jobs > pairs.size()) jobs = pairs.empty() ? 0 : (int)pairs.size();
  std::vector<std::thread> workers;
  for (int k = 0; k < jobs; k++) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // as many workers as could be had
    }
  }
  if (workers.empty() && !pairs.empty()) work();  // no thread at all: every pair here, before the output

  Progress progress(command, pairs.size());
  size_t failed = 0;
  bool writeError = false;
  for (size_t i = 0; i < pairs.size(); i++) {
    Outcome o;
    {
      std::unique_lock<std::mutex> hold(lock);
      // The condition is tested before waiting, so an outcome stored earlier is not missed.
      ready.wait(hold, [&] { return outcomes[i].done; });
      o = std::move(outcomes[i]);
    }
    if (!o.messages.empty()) {
      progress.Clear();
      for (size_t start = 0; start < o.messages.size();) {
        const size_t end = o.messages.find('\n', start);
        std::fprintf(stderr, "kelpix: %s: line %d: %.*s\n", command, pairs[i].line, (int)(end - start),
                     o.messages.c_str() + start);
        start = end + 1;
      }
    }
    if (o.status != EXIT_OK) {
      failed++;
    } else if (!writeError) {
      // After a failed write no more results are written, but the loop goes on so that later
      // lines' messages still appear.
      const Pair& p = pairs[i];
      std::fprintf(Data(), "%s\t%s\t%s\n", p.reference.c_str(), p.attempt.c_str(), o.result.c_str());
      writeError = !FlushData();
    }
    progress.Update(i + 1, failed);
  }
  // The workers use this function's local variables by reference, so they must end before it
  // returns.
  for (std::thread& t : workers) t.join();
  progress.Clear();
  if (writeError) {
    CliError("%s: cannot write the results: %s", command, std::strerror(errno));
    return EXIT_INPUT;
  }
  if (failed) {
    CliError("%s: %zu of %zu lines could not be scored", command, failed, pairs.size());
    return EXIT_INPUT;
  }
  return EXIT_OK;
}
