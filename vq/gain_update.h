// Re-quantization of the block gains once the shapes of a frame are chosen.
// With the shapes r fixed, the gain v of a block that minimises
//   sum u (x - v r / g)^2 = S - 2 v num + v^2 den   (u = w^2, t = u x)
// is num / den; it is mu-law quantized and the two neighbouring levels are
// tried against the exact error, because the quantizer's cell boundaries do
// not lie half-way between the decoded gains.
#pragma once

#include <cstdint>

#include "modes/mode_params.h"

namespace vqf {

// Sums over the coefficients of one block (long frames: one channel), with
// g its gain as the envelope stage passed it and G = g + 1e-10.
struct GainSums {
  double energy;       // S = sum (w x)^2
  double numerator;    // num = sum g t r / G^2 (long mono: sum g t r)
  double denominator;  // den = sum u r^2 / G^2 (long mono: sum u r^2)
};

// E(v) = S - 2 v num + v^2 den.
double GainError(const GainSums &sums, double gain);

// The gain v(c) of a short or medium block: the decoded frame level of
// power_index times the decoded block level of subpower_index (amplitudes,
// 1 = unit level).
float BlockGain(const ModeParameters &mode, int32_t power_index, int32_t subpower_index);
// The gain v(c) of a long channel: the decoded level of gain_l.
float ChannelGain(const ModeParameters &mode, int32_t gain_index);

// subpower of a block in 0 .. 31: c0, the cell of num / den relative to the
// frame level (a negative ratio counts as 0), then c0 + 1 and c0 - 1 each
// replace the choice when their error is strictly lower.
int32_t ChooseBlockLevel(const ModeParameters &mode, int32_t power_index, const GainSums &sums);

// gain_l of a channel in 0 .. 255: c0, the cell of num / den (a negative
// ratio counts as 0); c0 + 1 replaces it when strictly better, and only
// when it does not, c0 - 1 when strictly better.
int32_t ChooseChannelLevel(const ModeParameters &mode, const GainSums &sums);

}  // namespace vqf
