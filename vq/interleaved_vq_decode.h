// The decoding side of the interleaved vector quantizer: from the shape and
// level words of a frame alone, the reconstruction r at every coefficient
// position and the gain of every block.
#pragma once

#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "stream/frame_indices.h"
#include "vq/vq_family_layout.h"

namespace vqf {

// Reads WindowType, shape0, shape1 and the power words (gain_l, or power
// and subpower) of indices. Returns false, leaving reconstruction as it
// was, when WindowType lies outside 0 .. 8.
bool DecodeInterleavedVq(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                         const FrameIndices &indices, VqReconstruction &reconstruction);

}  // namespace vqf
