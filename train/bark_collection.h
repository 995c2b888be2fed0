// The bark-envelope search's view of a coded frame, rebuilt from what the
// encoder's state holds after the frame: the band targets of every block,
// t_b = (B / R) r_b - 1 with r_b the rms of the flattened spectrum over the
// band plus 0.1 and R the sum of the r_b; the search weights
// v_b = (u_b R)^exponent with u_b the band's sum of the amplitude
// envelope; and the target the chosen codewords coded,
// t'_b = (t_b - a' m_b) / (1 - a'), with a' the family's prediction weight
// when the block's flag is set (else 0) and m the predictor memory. The
// flattened spectrum is X E - Y in long frames and X E scaled by the
// channel's 1 / rms in short and medium frames, as the envelope stage
// measures it. The stage keeps these values to itself, so this is a second
// account of envelope/bark_envelope.cpp's measurement and must follow it;
// tests/train_collection_test.cpp checks that every codeword the encoder
// chose is the best one for the targets and weights rebuilt here.
#pragma once

#include "envelope/bark_envelope.h"
#include "session/encoder_state.h"
#include "train/bark_update.h"
#include "train/collection.h"

namespace vqf::train {

// Appends the split vectors of every block and channel of the frame that
// the last EncodeBlock coded to sets[family of its window type];
// memory_before is the bark predictor memory as it was before that call.
void AppendFrameBarkVectors(const EncoderState &state, const BarkPredictorMemory &memory_before,
                            BarkVectors sets[kFamilies]);

}  // namespace vqf::train
