// The pitch contour as melody: per 10 ms frame, in semitones relative to the
// speaker's own median, with quiet frames, octave slips and isolated wild
// values removed. Frames keep their place on the recording's time axis.
#pragma once

#include <vector>

namespace melody {

constexpr double kFrameSeconds = 0.01;
// Time of frame k: the centre of its 480-sample window at 16,000 Hz.
inline double FrameTime(int k) { return (160.0 * k + 240.0) / 16000.0; }

// Frames this far under the 90th percentile of the voiced frames' energy are
// not melody (echoes, breath, background read as voiced).
constexpr double kQuietGateDb = 20.0;
// A jump this large between neighbouring frames splits a voiced run into pieces.
constexpr double kJumpSemitones = 5.0;
// Pieces shorter than this many frames are dropped (slips, voicing edges),
// and so are pieces shorter than kBurstFrames between two jumps.
constexpr int kShortestPiece = 3;
constexpr int kBurstFrames = 10;
// A piece bounded by a jump whose median lies this far from the utterance's
// is moved by whole octaves towards it; a piece between unvoiced gaps only
// when it lies kFarSemitones away. Pieces still that far after moving are dropped.
constexpr double kSlipSemitones = 7.0;
constexpr double kFarSemitones = 14.0;
// Single frames this far from the running median of 5 are set to it.
constexpr double kSpikeSemitones = 3.0;

struct Contour {
  std::vector<double> seconds;    // time of each frame on the recording
  std::vector<double> semitones;  // relative to the median; NaN where not melody
  double median_hz = 0;           // the speaker's median F0
  int voiced = 0;                 // frames that carry melody
  double VoicedSeconds() const { return voiced * kFrameSeconds; }
};

// 12 log2(hz / 100); NaN for 0 (unvoiced).
std::vector<double> ToSemitones(const std::vector<float>& hz);

// Energy in dB of each frame's 480-sample window.
std::vector<double> FrameEnergyDb(const std::vector<short>& samples, std::size_t frames);

// Unvoices frames kQuietGateDb under the 90th percentile of the voiced frames' energy.
void GateQuiet(std::vector<double>& st, const std::vector<double>& energy_db);

// Octave repair: drops short pieces, moves whole pieces by octaves towards the
// utterance's median (dropping those still far), sets spikes to the running median.
void RepairContour(std::vector<double>& st);

// Subtracts the median of the voiced frames and returns it (0 when none).
double CentreOnMedian(std::vector<double>& st);

// The whole chain from the tracker's output and the samples it analysed.
Contour MakeContour(const std::vector<float>& f0_hz, const std::vector<short>& samples);

// Median of the finite values (NaN when none).
double Median(std::vector<double> values);

}  // namespace melody
