// Deterministic test signals for the pitch tracker.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace pitch_test {

inline short clip16(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<short>(std::lrint(v));
}

// Sine of frequency f (Hz) at sampling rate fs, amplitude a.
inline std::vector<short> tone(int n, double f, double fs, double a = 8000.0) {
  std::vector<short> s(n);
  for (int i = 0; i < n; i++) s[i] = clip16(a * std::sin(2.0 * M_PI * f * i / fs));
  return s;
}

// Small deterministic noise source.
struct lcg {
  uint32_t state;
  explicit lcg(uint32_t seed) : state(seed) {}
  double next() {  // uniform in [-1, 1)
    state = state * 1664525u + 1013904223u;
    return static_cast<int32_t>(state) / 2147483648.0;
  }
};

// Two-pole resonator.
struct resonator {
  double a1, a2, g, y1 = 0.0, y2 = 0.0;
  resonator(double freq, double bw, double fs) {
    double r = std::exp(-M_PI * bw / fs);
    a1 = 2.0 * r * std::cos(2.0 * M_PI * freq / fs);
    a2 = -r * r;
    g = 1.0 - r;
  }
  double step(double x) {
    double y = g * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Speech-like signal at fs: voiced syllables (a pulse train with a gliding F0
// through two formants), fricative noise bursts and quiet pauses.
inline std::vector<short> speechlike(int n, double fs, uint32_t seed = 1) {
  std::vector<short> s(n);
  lcg noise(seed);
  resonator f1(700.0, 250.0, fs), f2(1200.0, 300.0, fs);
  const double syllable = 0.42 * fs;  // one voiced part, a fricative and a pause
  double phase = 0.0;
  for (int i = 0; i < n; i++) {
    double t = std::fmod(i, syllable) / fs;  // time within the syllable
    int index = static_cast<int>(i / syllable);
    double x = 0.0;
    double env = 0.0;
    if (t < 0.26) {
      double base = 180.0 + 20.0 * (index % 5);
      double f0 = base * (1.0 + 0.25 * std::sin(M_PI * t / 0.26));
      phase += f0 / fs;
      if (phase >= 1.0) {
        phase -= 1.0;
        x = 1.0;
      }
      env = std::sin(M_PI * t / 0.26);
      x = (x * 60000.0 + 300.0 * noise.next()) * env;
      x = f2.step(f1.step(x)) * 3.0;
    } else if (t < 0.33) {
      x = 2500.0 * noise.next();
      f2.step(f1.step(0.0));
    } else {
      x = 40.0 * noise.next();
      f2.step(f1.step(0.0));
    }
    s[i] = clip16(x);
  }
  return s;
}

// FNV-1a hash of the bit patterns of a contour.
inline uint64_t contour_hash(const float* v, int n) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; i++) {
    uint32_t bits;
    static_assert(sizeof bits == sizeof v[i]);
    __builtin_memcpy(&bits, &v[i], sizeof bits);
    for (int b = 0; b < 4; b++) {
      h ^= (bits >> (8 * b)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

}  // namespace pitch_test
