// The bark bands of every block family and length at every sampling rate:
// the mode derives its band counts from them, the bark envelope its band
// edges.
#pragma once

#include <cstdint>

#include "modes/mode_params.h"

namespace vqf {

constexpr int kMaxBarkBands = 40;

// Bands of one block family and length at one sampling rate. Band b covers
// the coefficients [edge[b - 1], edge[b]) of the block, band 0 starting at 0.
struct BarkBandTable {
  BlockFamily family;
  int rate_code;
  int block_length;
  int bands;
  int16_t edge[kMaxBarkBands];
};

// The table for (family, rate code, block length), or null when none exists.
// The family is part of the key: at 22 kHz the long blocks of 22/32 and the
// medium blocks of 22/20 and 22/24 are both 512 long, with different bands.
const BarkBandTable *SelectBarkBands(BlockFamily family, int rate_code, int block_length);

}  // namespace vqf
