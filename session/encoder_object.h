// The encoder objects of vqf/vqfencoder.h over the session functions: the
// settings checks that only objects have, the gathering of samples of any
// count into whole blocks, and the end of an object's file. Each takes the
// object's state explicitly; nothing here is shared between objects.
#pragma once

#include <cstddef>

#include "session/encoder_state.h"
#include "stream/output_sink.h"
#include "vqf/vqfencoder.h"

namespace vqf {

// Checks settings in the order the header lists and starts the session on
// sink (null settings or sink: -103). Returns the frame length (sample
// frames per channel) or a negative code with LastMessage set.
int StartObject(EncoderState &state, const VqfEncoderSettings *settings, const OutputSink *sink);

// Gathers frames sample frames of interleaved values and codes every block
// that is followed by another sample. Returns 0 or a negative code; a coding
// failure ends the session.
int WriteObjectShort(EncoderState &state, const short *samples, std::size_t frames);
int WriteObjectFloat(EncoderState &state, const float *samples, std::size_t frames);

// Codes the gathered rest as the final block and completes the file.
// Returns 0 or a negative code.
int FinishObject(EncoderState &state);

// The frame length of a started or finished object; -1 otherwise.
int ObjectFrameLength(const EncoderState &state);

}  // namespace vqf
