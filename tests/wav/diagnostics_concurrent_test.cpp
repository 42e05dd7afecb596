/*
 * Three threads report wave-out errors without pause while the test's own thread installs and
 * clears the sink 200 times, which must neither crash nor hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/diagnostics.h"

namespace {

// Sound threads report while the window thread swaps the sink.
TEST(DiagnosticsConcurrent, ReportsFromSeveralThreadsWhileTheSinkChanges) {
  std::atomic<int> seen{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 3; ++t)
    reporters.emplace_back([&stop, t] {
      while (!stop.load()) ReportWaveOutError(static_cast<MMRESULT>(t + 1), "in OnWOM_DONE()");
    });
  for (int i = 0; i < 200; ++i) {
    SetDiagnosticSink([&seen](const std::string& text) {
      if (text.rfind("WAVEOUT:", 0) == 0) seen.fetch_add(1);
    });
    SetDiagnosticSink(nullptr);
  }
  // This sink stays in place while the reporters run on, so the wait below ends however few
  // reports the swaps let through.
  SetDiagnosticSink([&seen](const std::string&) { seen.fetch_add(1); });
  while (seen.load() < 10) std::this_thread::yield();
  stop = true;
  for (auto& r : reporters) r.join();
  SetDiagnosticSink(nullptr);
  EXPECT_GE(seen.load(), 10);
}

}  // namespace
