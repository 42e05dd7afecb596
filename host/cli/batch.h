// Batch scoring: a list of reference<TAB>attempt lines scored on several
// workers, the results written in input order.
#pragma once

#include <functional>
#include <string>

// Scores one pair on the calling worker: puts the result field in `result`
// and returns an exit status (EXIT_OK when scored). Messages it reports with
// CliError or CliWarning are kept with the pair's line.
using BatchScore = std::function<int(const std::string& reference, const std::string& attempt, std::string& result)>;
// Makes the scorer of one worker (its own analysis state and trackers);
// called on that worker's thread.
using BatchScorerFactory = std::function<BatchScore()>;

// Most workers -j accepts.
constexpr int MAX_BATCH_JOBS = 1024;

// Workers by default: the cores this process may run on.
int DefaultBatchJobs();

// Reads -j/--jobs's value (1 to MAX_BATCH_JOBS); false after a usage error.
bool ParseBatchJobs(const char* command, const std::string& value, int& jobs);

// Reads the pairs from `list` ("-": standard input), one "reference<TAB>attempt"
// per line (empty lines skipped, a final CR ignored), scores them on `jobs`
// workers (0: DefaultBatchJobs()) and writes "reference<TAB>attempt<TAB>result"
// on the data stream in input order. A line that cannot be scored gets no
// output line; its messages go to standard error as "kelpix: COMMAND: line N:
// ...", and the batch goes on. On a terminal, standard error also shows a
// progress line. Returns EXIT_OK when every line was scored, EXIT_INPUT when
// the list cannot be read or any line failed.
int RunBatch(const char* command, const std::string& list, int jobs, const BatchScorerFactory& make);
