// Choice of the kernels' instruction set, for tests.
#pragma once

namespace pitch_kernels {

// Uses the widest instruction set the processor has (wide, the default) or
// the baseline one; returns whether a wider one is in use. Results are the
// same either way.
bool select_kernels(bool wide);

}  // namespace pitch_kernels
