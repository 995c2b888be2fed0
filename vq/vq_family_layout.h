// What the coding and the decoding of one frame's shapes share: the layout
// of the frame's family (interleave, blocks, codebook pair), the placing of
// a sub-vector's reconstruction at its coefficient positions, and the gain
// of every block as its words give it. The encoder builds what it reports
// through these same functions, so a decoder rebuilds it bit for bit.
#pragma once

#include <cstdint>

#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "stream/frame_indices.h"
#include "vq/codebook_search.h"

namespace vqf {

constexpr int kEntryBits = 6;                       // of each codebook's share; the rest is the polarity-bit count
constexpr int kMaxVqBlocks = kMaxShortBlocksTotal;  // blocks of a frame, all channels

// Window types are 0 .. 8; anything else is a caller's fault.
inline bool IsWindowType(int window_type) { return window_type >= 0 && window_type <= 8; }

struct FamilyLayout {
  BlockFamily family;
  const VqFamily *split;  // bits, widths, lengths and interleave of the sub-vectors
  int channels;
  int blocks_per_channel;  // 1 for the long family
  int blocks;              // blocks_per_channel x channels
  int block_length;        // FrameLength, ShortLength or MediumLength
  const float *rows[2];    // the family's codebook pair, 64 rows each
  int row_stride;          // 96 (long) or 94
};

FamilyLayout LayoutOf(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                      BlockFamily family);

// Codebook book (0 or 1) as sub-vector j searches it: its polarity-bit count
// is its share of the bits less the 6 entry bits. fixed may be null when
// only the float rows are read.
CodebookRef ShapeBook(const FamilyLayout &layout, int book, int sub_vector, const FixedCodebook *fixed);

// The block of a coefficient position (block after block, channel-major).
inline int BlockOf(const FamilyLayout &layout, int position) { return position / layout.block_length; }

// Index of a block's level word in FrameIndices::power: long frames gain_l
// at the channel; short and medium frames the subpower of the block, after
// its channel's frame power.
int LevelWordOf(const FamilyLayout &layout, int block);
// Index of the frame power of a channel (short and medium frames).
int FramePowerWordOf(const FamilyLayout &layout, int channel);

// The reconstruction r of sub-vector j from its two words,
// (s0 y0 + s1 y1) / 2 over the sub-vector's length.
void ReconstructSubVector(const FamilyLayout &layout, int sub_vector, int32_t word0, int32_t word1,
                          float *reconstruction);

// Writes the sub-vector's values at its coefficient positions.
void ScatterSubVector(const FamilyLayout &layout, int sub_vector, const float *values, float *positions);

// The gain v of a block from the level words of indices.
float DecodedBlockGain(const ModeParameters &mode, const FamilyLayout &layout, const FrameIndices &indices, int block);

// What the words of one frame describe.
struct VqReconstruction {
  float shape[kMaxTotalFrameLength];  // r at every coefficient position of the family
  float gain[kMaxVqBlocks];           // v of every block (long: of every channel)
};

// The decoded normalised spectrum: spectrum[p] = shape[p] x gain of p's block.
void DecodedSpectrum(const FamilyLayout &layout, const VqReconstruction &reconstruction, float *spectrum);

}  // namespace vqf
