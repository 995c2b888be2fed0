/*
 * Turns a block family into one layout of sizes, split and codebook rows, which the other
 * functions take instead of switching on the family themselves. Sub-vector words become values,
 * the values are scattered to coefficient positions, and each block's gain, looked up through the
 * word-index helpers, then scales its positions into the spectrum.
 */
#include "vq/vq_family_layout.h"

#include "vq/codebook_search_internal.h"
#include "vq/gain_update.h"

namespace vqf {

// The layout borrows pointers into tables and codebooks, so both must outlive it.
FamilyLayout LayoutOf(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                      BlockFamily family) {
  FamilyLayout layout{};
  layout.family = family;
  layout.channels = mode.Channels;
  switch (family) {
    case BlockFamily::kLong:
      layout.split = &tables.long_family;
      layout.blocks_per_channel = 1;
      layout.block_length = mode.FrameLength;
      layout.rows[0] = codebooks.long_shape[0];
      layout.rows[1] = codebooks.long_shape[1];
      layout.row_stride = kLongShapeRowStride;
      break;
    case BlockFamily::kShort:
      layout.split = &tables.short_family;
      layout.blocks_per_channel = mode.ShortBlocks;
      layout.block_length = mode.ShortLength;
      layout.rows[0] = codebooks.short_shape[0];
      layout.rows[1] = codebooks.short_shape[1];
      layout.row_stride = kBlockShapeRowStride;
      break;
    case BlockFamily::kMedium:
      layout.split = &tables.medium_family;
      layout.blocks_per_channel = mode.MediumBlocks;
      layout.block_length = mode.MediumLength;
      layout.rows[0] = codebooks.medium_shape[0];
      layout.rows[1] = codebooks.medium_shape[1];
      layout.row_stride = kBlockShapeRowStride;
      break;
  }
  layout.blocks = layout.blocks_per_channel * layout.channels;
  return layout;
}

CodebookRef ShapeBook(const FamilyLayout &layout, int book, int sub_vector, const FixedCodebook *fixed) {
  const int share = book == 0 ? layout.split->width0[sub_vector] : layout.split->width1[sub_vector];
  // A share of 8 bits leaves 2 polarity bits; a share under 6 would make the count negative.
  return {layout.rows[book], layout.row_stride, fixed, share - kEntryBits};
}

// Each channel takes one frame power plus its subpowers: with 8 blocks per channel, channel 1
// starts at word 9.
int FramePowerWordOf(const FamilyLayout &layout, int channel) { return channel * (layout.blocks_per_channel + 1); }

int LevelWordOf(const FamilyLayout &layout, int block) {
  const int channel = block / layout.blocks_per_channel;
  // Long frames have no frame power word, so the stride below would give 2 * channel + 1 instead
  // of channel.
  if (layout.family == BlockFamily::kLong) return channel;
  // With 8 blocks per channel, block 10 is block 2 of channel 1: 9 + 1 + 2 = word 12.
  return FramePowerWordOf(layout, channel) + 1 + block % layout.blocks_per_channel;
}

void ReconstructSubVector(const FamilyLayout &layout, int sub_vector, int32_t word0, int32_t word1,
                          float *reconstruction) {
  ReconstructPair(layout.split->length[sub_vector], ShapeBook(layout, 0, sub_vector, nullptr), word0,
                  ShapeBook(layout, 1, sub_vector, nullptr), word1, reconstruction);
}

void ScatterSubVector(const FamilyLayout &layout, int sub_vector, const float *values, float *positions) {
  const int16_t *position = layout.split->interleave + layout.split->offset[sub_vector];
  // Only this sub-vector's positions are written; the rest of the array keeps its contents.
  for (int k = 0; k < layout.split->length[sub_vector]; ++k) positions[position[k]] = values[k];
}

float DecodedBlockGain(const ModeParameters &mode, const FamilyLayout &layout, const FrameIndices &indices, int block) {
  const int32_t level = indices.power[LevelWordOf(layout, block)];
  if (layout.family == BlockFamily::kLong) return ChannelGain(mode, level);
  const int channel = block / layout.blocks_per_channel;
  return BlockGain(mode, indices.power[FramePowerWordOf(layout, channel)], level);
}

void DecodedSpectrum(const FamilyLayout &layout, const VqReconstruction &reconstruction, float *spectrum) {
  // With a block length of 128, position 300 takes the gain of block 2.
  for (int p = 0; p < layout.blocks * layout.block_length; ++p)
    spectrum[p] = reconstruction.shape[p] * reconstruction.gain[BlockOf(layout, p)];
}

}  // namespace vqf
