// A masking threshold measured on the frame's own transform spectrum, for
// weighting the quantizer's error by what can be heard: the power of each
// block is gathered into half-bark partitions, spread to the partitions
// above it (10 dB per bark) and below it (25 dB per bark), and held at
// most 30 dB below the block's highest threshold (the level a listener
// sets for the loudest part of a frame leaves quieter noise unheard).
// The threshold is relative: the weights it feeds are used only in ratios,
// so its absolute scale (the masking offset) does not matter.
#pragma once

#include <cstdint>

#include "modes/mode_params.h"

namespace vqf {

constexpr int kMaxMaskingPartitions = 64;  // half-bark partitions up to 22050 Hz: 50

// Partition of every bin of each family's block length, built at start.
struct MaskingTables {
  uint8_t partition[3][kMaxFrameLength];  // [family][bin], family as BlockFamily
  int partitions[3];                      // partitions in use by the family
};

void BuildMaskingTables(const ModeParameters &mode, MaskingTables &tables);

// threshold[k] of one block of length bins from the power of each bin;
// family selects the partition table (its block length must be length).
void BlockMaskingThreshold(const MaskingTables &tables, BlockFamily family, int length, const float *power,
                           float *threshold);

// The highest partition threshold of the block, before any floor: the
// reference a grouped frame's floor is taken from.
double HighestMaskingThreshold(const MaskingTables &tables, BlockFamily family, int length, const float *power);

// T^-exponent of every bin of the same threshold: the threshold is one
// value per partition, so the power is taken once per partition, not per
// bin. floor_from (0: none) also holds the threshold at most 50 dB below
// it: the blocks of a short or medium frame pass the highest threshold of
// their loudest block, so that a silent block's error (which its small gain
// already bounds) is not weighed as if nothing could mask it.
void BlockMaskingWeights(const MaskingTables &tables, BlockFamily family, int length, const float *power,
                         double exponent, float *weight, double floor_from = 0.0);

// BlockMaskingWeights of two blocks (the same weights): their partition
// sums and spreading recursions, chains of dependent additions, side by
// side; floor_from, when given, holds each block's floor_from.
void BlockMaskingWeightsPair(const MaskingTables &tables, BlockFamily family, int length, const float *power0,
                             const float *power1, double exponent, float *weight0, float *weight1,
                             const double floor_from[2] = nullptr);

}  // namespace vqf
