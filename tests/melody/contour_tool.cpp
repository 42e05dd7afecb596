// Prints a file's melody contour, one line "seconds hz" per frame (hz 0 where
// the frame carries no melody): the test set's generator bends recordings
// along it.
#include <cmath>
#include <cstdio>
#include <string>

#include "melody/match.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: melody_contour FILE.wav\n");
    return 2;
  }
  melody::Contour c;
  std::string error;
  if (!melody::FileContour(argv[1], c, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  for (std::size_t k = 0; k < c.semitones.size(); k++) {
    const double st = c.semitones[k];
    std::printf("%.3f %.2f\n", c.seconds[k], std::isnan(st) ? 0.0 : c.median_hz * std::exp2(st / 12.0));
  }
  return 0;
}
