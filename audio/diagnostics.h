// Diagnostics of the audio code. They are never shown to the user and never
// change control flow: DiagnosticMessage formats its text and hands it to a
// sink, which by default discards it.
#pragma once

#include <functional>
#include <string>

#include "platform/wave/mmresult.h"

using DiagnosticSink = std::function<void(const std::string& text)>;

// Installs a sink for the composed texts (an empty one restores the default,
// which discards them); returns the previous sink. The sink may be called on
// any thread, and from several at once.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

// printf-style.
void DiagnosticMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "WAVEIN:%x:%s %s" / "WAVEOUT:%x:%s %s" with the code, the platform's text
// for it and the context (the operation that failed, e.g. "in Start()").
void ReportWaveInError(MMRESULT err, const char* context);
void ReportWaveOutError(MMRESULT err, const char* context);
