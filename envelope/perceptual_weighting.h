// The last preparation before the vector quantizer: keeping only the
// strongest coefficients of a block when the selection flag asks for it,
// and the per-coefficient weights of the quantizer's error measure.
#pragma once

#include "modes/mode_params.h"

namespace vqf {

// When selection_flag is set in a long or medium frame, keeps in each block
// the trunc(0.7 M) coefficients of largest |X| and zeroes the rest. Among
// equal magnitudes the later coefficient is kept first. Short frames are
// never reduced.
void SelectStrongestCoefficients(const ModeParameters &mode, int window_type, int selection_flag, float *spectrum);

struct WeightingInput {
  const float *amplitude_envelope;  // A = 1 / InverseEnvelope, Channels x N
  const float *bark_envelope;       // BarkEnvelope, Channels x N
  const float *spectrum;            // X after coefficient selection
  const float *inverse_envelope;    // InverseEnvelope E
  const float *peak;                // peak component Y, in the flattened scale of X x E
  // Decoded levels in the layout of the power words: long frames one per
  // channel; short and medium frames, per channel, the frame level followed
  // by one relative level per block.
  const float *levels;
};

// Weights W (Channels x N) of the quantizer for the frame's family, and the
// block gains that the quantizer scales by: long frames the channel level,
// short and medium frames frame level x block level, block after block
// (Channels x blocks values). weighting_flag selects the sharper exponents.
void ComputeWeights(const ModeParameters &mode, int window_type, int weighting_flag, const WeightingInput &in,
                    float *weights, float *block_gains);

}  // namespace vqf
