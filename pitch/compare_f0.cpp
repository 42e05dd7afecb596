#include "pitch/compare_f0.h"

#include <cmath>

namespace {

const int MAX_GAP = 29;     // longest unvoiced run that is bridged
const int MIN_FRAMES = 10;  // fewer frames or movement pairs score 0

// Replaces runs of 1 to MAX_GAP unvoiced frames between two voiced frames by
// a straight line in Hz. Runs starting after frame len - 30 are left alone.
void bridge_gaps(float* f0, int len) {
  if (len <= 0) return;
  bool prev_voiced = f0[0] != 0.0f;
  for (int i = 1; i <= len - (MAX_GAP + 1); i++) {
    if (prev_voiced && f0[i] == 0.0f) {
      int k = 1;
      while (k <= MAX_GAP && f0[i + k] == 0.0f) k++;
      if (k > MAX_GAP) {
        prev_voiced = false;
        continue;
      }
      const double a = f0[i - 1];
      const double b = f0[i + k];
      for (int m = 1; m <= k; m++) {
        const double t = (double)m / (k + 1);
        f0[i + m - 1] = (float)((1.0 - t) * a + t * b);
      }
      prev_voiced = true;
      i += k - 1;  // continue at frame i + k
    } else if (f0[i] != 0.0f) {
      prev_voiced = true;
    }
  }
}

// Resamples src (n_src frames) onto n_dst frames, interpolating linearly in
// log frequency; an unvoiced neighbour makes the frame unvoiced.
void resample_log(const float* src, int n_src, float* dst, int n_dst) {
  if (n_src <= 0) {
    for (int i = 0; i < n_dst; i++) dst[i] = 0.0f;
    return;
  }
  const float ratio = (float)n_src / (float)n_dst;
  for (int i = 0; i < n_dst; i++) {
    const double p = i * (double)ratio;
    int lo = (int)std::floor(p);
    int hi = (int)std::ceil(p);
    if (hi > n_src - 1) hi = n_src - 1;
    if (lo > hi) lo = hi;
    if (lo == hi) {
      dst[i] = src[lo];
    } else {
      const double f = p - lo;
      dst[i] = (float)std::exp((1.0 - f) * std::log((double)src[lo]) + f * std::log((double)src[hi]));
    }
  }
}

// One pass of the first-order smoother; restarts at every voiced run.
void smooth(float* f0, int len) {
  for (int j = 0; j + 1 < len; j++) {
    if (f0[j] != 0.0f && f0[j + 1] != 0.0f) f0[j + 1] = (float)(0.8 * f0[j] + 0.2 * f0[j + 1]);
  }
}

// Takes natural logs of the frames above 1.0 (others become 0) and shifts the
// voiced frames so that their mean log frequency is 4.6.
void normalise_log(float* f0, int len) {
  float sum = 0.0f;
  int count = 0;
  for (int i = 0; i < len; i++) {
    if (f0[i] > 1.0f) {
      f0[i] = (float)std::log((double)f0[i]);
      sum += f0[i];
      count++;
    } else {
      f0[i] = 0.0f;
    }
  }
  if (count == 0) return;
  const float mean = sum / count;
  const float shift = (float)(4.6 - mean);
  for (int i = 0; i < len; i++) {
    if (f0[i] != 0.0f) f0[i] += shift;
  }
}

}  // namespace

float f0_distance_score(float x) { return (float)(100.0 - 100.0 / (1.0 + std::exp(-0.0439 * (10.0 * x - 100.0)))); }

float compare_f0(float* first, int n_first, float* second, int n_second, float* out) {
  if (n_first < 0) n_first = 0;
  if (n_second < 0) n_second = 0;

  bridge_gaps(first, n_first);
  bridge_gaps(second, n_second);
  if (n_first == 0) return 0.0f;

  resample_log(second, n_second, out, n_first);

  for (int pass = 0; pass < 2; pass++) {
    smooth(first, n_first);
    smooth(out, n_first);
  }

  normalise_log(first, n_first);
  normalise_log(out, n_first);

  float d1 = 0.0f;  // level distance
  float d2 = 0.0f;  // movement distance
  int n = 0;
  int m = 0;
  for (int i = 0; i < n_first; i++) {
    const float d = first[i] - out[i];
    if (first[i] != 0.0f && out[i] != 0.0f)
      d1 += d * d;
    else
      d1 += 0.5 * d * d;
    n++;
    if (i >= 1 && first[i - 1] != 0.0f && first[i] != 0.0f && out[i - 1] != 0.0f && out[i] != 0.0f) {
      const float move = (first[i] - first[i - 1]) - (out[i] - out[i - 1]);
      d2 += move * move;
      m++;
    }
  }

  float score = 0.0f;
  if (n >= MIN_FRAMES && m >= MIN_FRAMES) {
    const float x = d1 / n + 20000 * d2 / m;
    score = f0_distance_score(x);
  }

  for (int i = 0; i < n_first; i++) {
    first[i] = (float)std::exp((double)first[i]);
    out[i] = (float)std::exp((double)out[i]);
  }
  return score;
}
