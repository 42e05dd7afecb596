// Test hooks of the voice analysis.
#pragma once

// Whether trimming energies take the fused multiply-add path (where the
// processor has one) or the lanes in double; returns whether the fused path
// is now taken.
bool SelectTrimEnergiesFma(bool wanted);
