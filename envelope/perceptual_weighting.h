// The last preparation before the vector quantizer: keeping only the
// strongest coefficients of a block when the selection flag asks for it,
// and the per-coefficient weights of the quantizer's error measure.
#pragma once

#include "envelope/masking_threshold.h"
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
  // The factor each block of the flattened spectrum was multiplied by
  // (FramePowerLevels::normaliser): the coded envelope of a coefficient is
  // bark envelope x amplitude envelope / normaliser.
  const float *normaliser;
};

// Weights W (Channels x N) of the quantizer for the frame's family, and the
// block gains that the quantizer scales by: long frames the channel level,
// short and medium frames frame level x block level, block after block
// (Channels x blocks values). weighting_flag selects the sharper exponents.
void ComputeWeights(const ModeParameters &mode, int window_type, int weighting_flag, const WeightingInput &in,
                    float *weights, float *block_gains);

// The same block gains, with weights from a masking threshold instead:
// W = sqrt(envelope) x T^-kMaskingExponent, envelope the coded envelope of
// the coefficient and T the threshold of its block (BlockMaskingThreshold)
// on the frame's spectrum; in short and medium frames held at most 50 dB
// below the highest threshold of the frame's loudest block (under
// kMaskingOnsetFloors 30 dB where that block is noise-like, none for a
// silent block ahead of a steady tone). sqrt(envelope / sqrt(T)) would make the error
// follow the threshold halfway; the fixed-size codebooks cannot follow a
// full-range allocation, and with the full search and tables trained under
// these weights the grades peak near 0.15 instead of 0.25 (PEAQ, music
// clips, every 11-44 kHz mode: +0.03 to +0.17 against 0.25; 0.1 and 0.05
// close behind, 0 worse). In stereo the sum and difference channels share
// the lower threshold of the left and right channels, where their errors
// are heard.
constexpr double kMaskingExponent = 0.15;
void ComputeMaskingWeights(const ModeParameters &mode, int window_type, const MaskingTables &tables,
                           const WeightingInput &in, float *weights, float *block_gains);

}  // namespace vqf
