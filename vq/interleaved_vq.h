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
#include <memory>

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

// The arrays of one frame's coding, sized for the largest mode.
struct VqScratch {
  float target[kMaxSearchLength];          // t = w (w x) of the sub-vector
  float weight[kMaxSearchLength];          // u = w^2
  float reconstruction[kMaxSearchLength];  // r of the chosen pair
  int16_t block[kMaxSearchLength];         // block of each element's coefficient
  FixedTarget fixed_target;
  FloatCandidates float_lists[2];
  FixedCandidates fixed_lists[2];
  double gain_divisor[kMaxVqBlocks];  // (g + 1e-10)^2, or 1 for a mono long frame
  GainSums sums[kMaxVqBlocks];
  // x rescaled to the re-quantized gains, for a second search
  // (GainChoice::kSearchAgain); touched only by frames that take one.
  float rescaled[kMaxTotalFrameLength];
  float searched_gains[kMaxVqBlocks];
};

// The search's copies of the shape codebook pairs, [family][book], family
// in the order of BlockFamily: read-only once built, so every session of
// the same tables, mode and search shares one (see StartVq).
struct VqCodebookCopies {
  FixedCodebook fixed[3][2];      // 16-bit copies, for the drawn search
  ColumnCodebook columns[3][2];   // column copies, for the full (tuned) search
};

struct VqState {
  std::shared_ptr<const VqCodebookCopies> copies;
  PartnerForm partner_form;
  // The fastest fixed-point form Simd() allows; all give the same
  // integers.
  FixedPointForm fixed_form;
  FloatSumForm float_form;  // of the float search's sums, likewise
  SecondsClock clock;
  void *clock_context;
  DrawGenerator draws;
  // (The frame's VqScratch, of which nothing outlives a frame, is the
  // thread's.)
  // What the frame's words describe, as a decoder rebuilds it.
  VqReconstruction reconstruction;
};

// At the start of encoding: the copies of the codebooks the session's
// search reads (the 16-bit ones for the drawn search; for the full search
// the column ones, to the longest sub-vector of each family in tables),
// leaving the rest unbuilt so that their memory is what the mode uses;
// the forms of the searches, and the wall clock (a test may replace clock
// and clock_context afterwards). The copies are the process's: sessions of
// the same tables (by their identity), mode and search share one, held
// for as long as one of them uses it (thread-safe). False when there is
// no memory for them.
bool StartVq(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks, SearchChoice search,
             VqState &state);

// The copies the process holds now (for the tests of the sharing).
int HeldVqCodebookCopies();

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
// processor runs the SIMD form of the 16-bit search (ProcessorSimd().sse2);
// the draws then choose, per sub-vector, between it and the float search.
// A type outside 0 .. 8 is traced and codes nothing.
void sencode(const Status &status, const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
             bool simd, const VqFrameInput &input, VqState &state, FrameIndices &indices);

}  // namespace vqf
