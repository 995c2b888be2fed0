// The per-frame driver: input conversion, the frame pipeline, packing, and
// the slide of the sample buffer. The coder runs one block behind: the
// frame coded by a call is the block of the previous call.
#pragma once

#include "session/encoder_state.h"

namespace vqf {

// Codes one block of count values (count <= TotalFrameLength; checked by
// the caller). Returns count rounded down to whole sample frames, or -411,
// -412, -413 when a stage has raised ErrorFlag.
int RunFrame(EncoderState &state, const short *samples, int count);

}  // namespace vqf
