// Pitch contour comparison: scores how closely one intonation follows another.
#pragma once

// Compares two pitch contours (F0 in Hz per 10 ms frame, 0 = unvoiced) and
// returns a score from 0 to 98.775; 0 also means too little material.
//
// first (n_first frames) is processed in place: gaps bridged, smoothed and
// normalised so that its voiced frames have a geometric mean of e^4.6;
// unvoiced frames end up as exactly 1.0. second (n_second frames) is only
// gap-bridged in place. out (n_first entries) receives second resampled onto
// the frames of first and processed the same way.
float compare_f0(float* first, int n_first, float* second, int n_second, float* out);

// The score for a combined distance x (step of compare_f0, exposed for checks):
// 100 - 100 / (1 + exp(-0.0439 * (10 x - 100))).
float f0_distance_score(float x);
