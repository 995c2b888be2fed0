// Interleaved vector quantization of one frame: the flattened spectrum of
// all channels and blocks is spread over the family's sub-vectors by its
// interleave table, each sub-vector is coded by a conjugate codebook pair,
// and the block gains are then re-quantized against the chosen shapes.
//
// Per sub-vector, one draw of a generator reseeded from the clock's
// seconds at every frame sets the candidate count and whether the 16-bit
// search runs (see vq/candidate_draw.h); a rare draw in the second half of
// the sub-vectors also switches the frame's later plain searches to the
// degraded pair choice. The same input may therefore give other words in
// another second; every result is a valid coding of the frame.
#pragma once

#include <cstdint>

#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "report/messages.h"
#include "stream/frame_indices.h"
#include "vq/candidate_draw.h"
#include "vq/codebook_search.h"
#include "vq/gain_update.h"
#include "vq/partner_search.h"
#include "vq/vq_family_layout.h"

namespace vqf {

// Elements whose gain-sum terms are formed at a time (see
// AccumulateGains).
constexpr int kGainTermStretch = 256;

// The arrays of one frame's coding, sized for the largest mode.
struct VqScratch {
  // Per element of the frame, sub-vector after sub-vector as the family's
  // interleave orders them.
  float target[kMaxTotalFrameLength];          // t = w (w x)
  float weight[kMaxTotalFrameLength];          // u = w^2
  float reconstruction[kMaxTotalFrameLength];  // r of each sub-vector's chosen pair
  int16_t block[kMaxTotalFrameLength];         // block of each element's coefficient
  FixedTarget fixed_target;
  FloatCandidates float_lists[2];
  FixedCandidates fixed_lists[2];
  // The terms of num and den of a stretch of elements.
  double numerator_term[kGainTermStretch];
  double denominator_term[kGainTermStretch];
  double block_gain[kMaxVqBlocks];    // g
  double gain_divisor[kMaxVqBlocks];  // (g + 1e-10)^2, or 1 for a mono long frame
  GainSums sums[kMaxVqBlocks];
};

struct VqState {
  // 16-bit copies of the codebook pairs, [family][book], family in the
  // order of BlockFamily.
  FixedCodebook fixed[3][2];
  // Column copies of the same pairs, for the tuned search and the float
  // pre-selection of the drawn one.
  ColumnCodebook columns[3][2];
  // Per family, the element of the interleave at each coefficient
  // position: the last one there, -1 where none is.
  int16_t element_at[3][kMaxTotalFrameLength];
  PartnerForm partner_form;
  // The fastest fixed-point form this processor runs; all give the same
  // integers.
  FixedPointForm fixed_form;
  FloatSumForm float_form;  // of the float search's sums, likewise
  SecondsClock clock;
  void *clock_context;
  DrawGenerator draws;
  VqScratch scratch;
  // What the frame's words describe, as a decoder rebuilds it.
  VqReconstruction reconstruction;
};

// At the start of encoding: the copies of the codebooks the session's
// search reads (the column ones, to the longest sub-vector of each family
// in tables, and for the drawn search the 16-bit ones as well), leaving
// the rest unbuilt so that a session's memory is what its mode uses; the
// element at each coefficient position of tables' interleaves; the forms
// of the searches, and the wall clock (a test may replace clock and
// clock_context afterwards). sencode is then given the same tables.
void StartVq(const ModeTables &tables, const Codebooks &codebooks, SearchChoice search, VqState &state);

// The inputs of one frame, in the family's coefficient layout (all blocks
// of channel 0, then of channel 1).
struct VqFrameInput {
  const float *spectrum;  // x: flattened, level-normalised spectrum
  const float *weights;   // w: weight of each coefficient's error
  // g: the gain of each block as the envelope stage decoded it, channel
  // after channel; short and medium frames frame level x block level,
  // long frames the frame level, one per channel.
  const float *block_gains;
};

// Codes one frame of type indices.WindowType: writes shape0 and shape1 of
// every sub-vector and the level words (short and medium frames the
// subpower of every block, relative to the channel's power word, which it
// reads; long frames gain_l), and fills state.reconstruction. simd: the
// processor runs the SIMD form of the 16-bit search (HasFixedPointSimd());
// the draws then choose, per sub-vector, between it and the float search.
// A type outside 0 .. 8 is traced and codes nothing.
void sencode(const Status &status, const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
             bool simd, const VqFrameInput &input, VqState &state, FrameIndices &indices);

}  // namespace vqf
