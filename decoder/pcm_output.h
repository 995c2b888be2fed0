// The decoder's output samples: the coder channels of a block (channel c at
// c N) interleaved in the input's channel order, as floats or rounded to
// 16 bits.
#pragma once

#include "modes/mode_params.h"

namespace vqf {

// Mono as it is; stereo left and right from the sum and difference,
// L = (c0 + c1) / sqrt 2, R = (c0 - c1) / sqrt 2, in double and rounded
// once to float. Float keeps the 16-bit scale (full scale 32768).
void InterleaveChannels(const ModeParameters &mode, const float *coder, float *interleaved);
// The same floats rounded by RoundToPcm16.
void InterleaveChannels(const ModeParameters &mode, const float *coder, short *interleaved);

// Nearest 16-bit value, halves away from zero, saturated; a value that is
// not a number becomes 0.
short RoundToPcm16(float value);

}  // namespace vqf
