// The learner's voice while a take is recorded: reads the recording as the
// control writes it, and gives the level and the pitch of what has arrived
// since the last look.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A pass over a recording that grows: 16-bit PCM (mono, or the first
// channel of more) in a RIFF WAVE file.
class LiveTake {
 public:
  // Context tracked again before the new samples, so the tracker sees
  // each voiced stretch whole enough to judge it.
  static constexpr double kContextSeconds = 1.0;

  explicit LiveTake(std::string path);

  struct Update {
    double seconds = 0;                        // recorded so far
    double peakDb = -100;                      // the new samples' peak, dB of full scale (-100: silence)
    std::vector<std::array<double, 2>> pitch;  // new voiced frames: [seconds, Hz]
  };
  // Reads what the file holds beyond the last pass; false when nothing
  // new has arrived (or the file is not yet a 16-bit WAV file).
  bool Pass(Update& out);
  double Seconds() const;

 private:
  bool ReadHeader();

  std::string path_;
  std::uint64_t dataOffset_ = 0;
  int rate_ = 0;
  int channels_ = 0;
  bool header_ = false;
  std::vector<short> samples_;  // what has arrived, first channel
  double trackedUpTo_ = 0;      // seconds whose frames have been given
};
