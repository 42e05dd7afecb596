// The longest recording the view holds whole, shared by every front end
// that lets a user choose a recording length (recTime).
#pragma once

#include "view/voice_analysis.h"

// Samples per second of a recording (the capture format: 16-bit mono).
inline constexpr int RECORD_RATE = 44000;

// Whole seconds of a recording that fit the view's sample buffer with the
// room trimming needs: (1,920,000 - 4,961) / 44,000 = 43.5, so 43. A longer
// recording is analysed only as far as the buffer reaches.
inline constexpr int MAX_RECORD_SECONDS = (CVoiceAnalysis::MAX_WAVE_SAMPLES - CVoiceAnalysis::TRIM_ROOM) / RECORD_RATE;

// The shortest recording a user may ask for: recTime 0 ends a recording at
// once, with nothing to analyse.
inline constexpr int MIN_RECORD_SECONDS = 1;

static_assert(MAX_RECORD_SECONDS == 43, "the recording limit follows the view's buffer");
