/*
 * Formats diagnostic texts and passes them to one process-wide sink. The two wave reporters look
 * up the platform's text for a code, then go through DiagnosticMessage like other callers.
 * g_sinkMutex guards only the swapping and copying of the sink, not its run.
 */
#include "audio/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_sinkMutex;
DiagnosticSink g_sink;

constexpr UINT kErrorTextSize = 100;

void ReportWaveError(const char* format, MMRESULT (*getText)(MMRESULT, char*, UINT), MMRESULT err,
                     const char* context) {
  char text[kErrorTextSize] = "";
  getText(err, text, kErrorTextSize);
  text[kErrorTextSize - 1] = '\0';
  DiagnosticMessage(format, static_cast<unsigned>(err), text, context ? context : "");
}
}  // namespace

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  DiagnosticSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

void DiagnosticMessage(const char* format, ...) {
  if (format == nullptr) return;
  std::string text;
  va_list args;
  va_start(args, format);
  // Measuring uses up args, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  if (n > 0) {
    // n leaves out the terminator: for "abc" it is 3, so the string grows to 4, then shrinks back.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  va_end(args);

  // Called through a copy outside the lock, so a sink may itself report or install another without
  // deadlock.
  DiagnosticSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = g_sink;
  }
  if (sink) sink(text);
}

void ReportWaveInError(MMRESULT err, const char* context) {
  ReportWaveError("WAVEIN:%x:%s %s", waveInGetErrorTextA, err, context);
}

void ReportWaveOutError(MMRESULT err, const char* context) {
  ReportWaveError("WAVEOUT:%x:%s %s", waveOutGetErrorTextA, err, context);
}
