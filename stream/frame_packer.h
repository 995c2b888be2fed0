// wr_istrm: writes one frame's indices into the stream, MSB first, with no
// alignment or padding between frames.
#pragma once

#include "modes/mode_params.h"
#include "report/messages.h"
#include "stream/bit_writer.h"
#include "stream/frame_indices.h"

namespace vqf {

// Writes every field with its width. A value too wide for its field is
// written as its low bits and traced; a total other than FrameBits is traced
// too. Neither sets ErrorFlag; a failed block write does (in the writer).
void wr_istrm(const Status &status, const ModeParameters &mode, const ModeTables &tables,
              const FrameIndices &indices, BitWriter &writer);

}  // namespace vqf
