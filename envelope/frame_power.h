// Frame and sub-block power: the last step of the envelope stage. The
// flattened spectrum is divided by the BarkEnvelope, its level is measured
// and mu-law quantized, and the spectrum is normalised by the quantized
// level so that the vector quantizer sees about unit amplitude.
//
// Long frames carry one level per channel (gain_l); short and medium frames
// one level per channel (power) and one level per block relative to it
// (subpower), in the power words of FrameIndices.
#pragma once

#include "modes/mode_params.h"
#include "stream/frame_indices.h"

namespace vqf {

struct FramePowerLevels {
  // Decoded levels G in the layout of the power words: long frames, channel
  // ch at ch; short and medium frames, at ch x (B + 1) the frame level
  // followed by its B block levels.
  float level[kMaxPowerWords];
  // The quantizer's scale 1024 / (L + 0.1) of each level, same layout.
  float scale[kMaxPowerWords];
  // The factor each block of the spectrum was multiplied by, at ch x B + j
  // (long: B = 1, the channel's scale; short and medium: the frame scale
  // times the block's scale). A decoder divides by it.
  float normaliser[kMaxShortBlocksTotal];
};

// flat (Channels x N) is divided by bark_envelope and then multiplied by
// its block's normaliser, in place. Fills the power words of indices and
// levels.
void QuantizeFramePower(const ModeParameters &mode, int window_type, const float *bark_envelope, float *flat,
                        FrameIndices &indices, FramePowerLevels &levels);

// The decoding side: the levels, scales and normalisers of the power words
// of a frame of type window_type, exactly as the encoder used them.
void DecodeFramePower(const ModeParameters &mode, int window_type, const FrameIndices &indices,
                      FramePowerLevels &levels);

}  // namespace vqf
