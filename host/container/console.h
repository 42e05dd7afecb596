// What the container shows on the terminal while the control plays or
// records: a progress line with a level meter, and clear messages when no
// sound device can be opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/waveformat.h"

// Where the samples of a RIFF WAVE file lie, from its header.
struct WaveLayout {
  WAVEFORMATEX format{};
  std::uint64_t dataOffset = 0;  // first byte of the "data" chunk's body
  std::uint64_t dataSize = 0;    // as declared (a file being written may declare 0)
};
// Reads the header of `path`; nullopt when it is not a WAV file (yet).
std::optional<WaveLayout> ReadWaveLayout(const std::string& path);
// Declared length in seconds (0 when the format has no byte rate).
double WaveSeconds(const WaveLayout& layout);

// Peak level, in dB below full scale (-inf for silence), of the 16-bit
// samples in `seconds` of `path` ending at `atSecond` (negative: at the end
// of what the file holds now, for a file being written). nullopt when
// nothing can be read there.
std::optional<double> PeakLevelDb(const std::string& path, double atSecond, double seconds = 0.1);

// The progress of one playback or recording on standard error. On a
// terminal one line is redrawn in place: what runs, elapsed and remaining
// seconds and a level meter; elsewhere one plain line at the start and one
// at the end.
class ProgressLine {
 public:
  // `totalSeconds` 0: unknown length. `levelFile`: the file whose samples
  // show on the meter; `growing`: it is being recorded (level at its end)
  // rather than played (level at the elapsed time).
  ProgressLine(std::string what, double totalSeconds, std::string levelFile, bool growing, std::string hint = {});
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Update();
  // Ends the line with what happened ("ended", "stopped"...).
  void Finish(const std::string& outcome);
  double Elapsed() const;

  // The meter of a level: `width` cells from -60 dB to 0 dB.
  static std::string Meter(std::optional<double> db, int width = 20);

 private:
  std::string what_, levelFile_, hint_;
  double total_;
  bool growing_, tty_, finished_ = false;
  std::chrono::steady_clock::time_point start_;
};

// Opens and closes the sound input (capture in the system format: 44,000
// Hz, 16-bit, mono) or the sound output (in `format`) the way the control
// will open it. False with a message that names the device in use and how
// to choose another.
bool ProbeSoundInput(std::string& error);
bool ProbeSoundOutput(const WAVEFORMATEX& format, std::string& error);
// The system's recording format.
WAVEFORMATEX SystemWaveFormat();
