/*
 * Holds the bark band edges as constant rows and finds the row for a block by an exact match on
 * family, rate code and block length. In each row the edges rise strictly and the last one equals
 * the block length, so the bands cover the block with no gap or overlap. Rows with fewer than
 * kMaxBarkBands bands leave the rest of the edge array zero, so readers must stop at the band
 * count. The rows never change, so lookups share no mutable state and can come in any order.
 */
#include "modes/bark_bands.h"

namespace vqf {
namespace {

// Upper band edges (exclusive) per (family, rate code, block length).
const BarkBandTable kBarkBandTables[] = {
    // Long blocks.
    {BlockFamily::kLong, 8, 512, 30, {7,   15,  22,  30,  38,  46,  54,  62,  70,  79,  88,  98,  108, 119, 130,
                                      142, 154, 168, 183, 199, 217, 236, 257, 281, 308, 338, 373, 413, 459, 512}},
    {BlockFamily::kLong, 11, 512, 30, {6,   12,  18,  24,  30,  36,  43,  49,  56,  63,  71,  79,  87,  96,  106,
                                       116, 127, 140, 153, 168, 185, 203, 224, 249, 276, 309, 347, 392, 446, 512}},
    {BlockFamily::kLong, 16, 1024, 30, {9,   18,  26,  35,  45,  54,  64,  74,  84,  96,  107, 120, 133, 147, 163,
                                        180, 199, 219, 243, 269, 299, 334, 374, 422, 478, 546, 629, 731, 859, 1024}},
    {BlockFamily::kLong, 22, 1024, 32, {6,   13,  19,  25,  32,  39,  46,  53,  60,  68,  77,
                                        85,  95,  105, 116, 128, 141, 156, 172, 190, 211, 235,
                                        262, 295, 333, 379, 434, 502, 586, 693, 833, 1024}},
    {BlockFamily::kLong, 22, 512, 32, {3,  6,  9,  13, 16,  19,  23,  26,  30,  34,  38,  43,  47,  52,  58,  64,
                                       71, 78, 86, 95, 105, 117, 131, 147, 167, 189, 217, 251, 293, 346, 417, 512}},
    {BlockFamily::kLong, 44, 2048, 40, {5,   11,  16,  22,  27,  33,  39,  45,  51,  57,   64,   71,  78,  86,
                                        94,  103, 112, 122, 133, 144, 157, 171, 187, 204,  223,  245, 270, 299,
                                        332, 371, 417, 471, 535, 614, 712, 835, 996, 1216, 1536, 2048}},
    // Short blocks.
    {BlockFamily::kShort, 8, 64, 10, {3, 6, 9, 12, 16, 21, 27, 35, 47, 64}},
    {BlockFamily::kShort, 11, 64, 10, {2, 5, 7, 10, 13, 17, 23, 31, 43, 64}},
    {BlockFamily::kShort, 16, 128, 10, {3, 7, 11, 15, 20, 27, 37, 53, 79, 128}},
    {BlockFamily::kShort, 22, 128, 10, {3, 5, 8, 12, 16, 22, 31, 45, 71, 128}},
    {BlockFamily::kShort, 44, 128, 10, {1, 3, 4, 6, 9, 13, 19, 29, 52, 128}},
    // Medium blocks.
    {BlockFamily::kMedium, 8, 256, 20, {6,  11, 17, 23,  29,  35,  42,  49,  57,  65,
                                        74, 84, 95, 108, 123, 141, 161, 186, 217, 256}},
    {BlockFamily::kMedium, 11, 256, 20, {4,  9,  13, 18, 23,  28,  34,  39,  46,  53,
                                         61, 70, 80, 92, 107, 124, 146, 174, 209, 256}},
    {BlockFamily::kMedium, 16, 512, 20, {7,  13,  20,  27,  34,  42,  51,  60,  70,  81,
                                         95, 110, 128, 150, 177, 211, 255, 314, 395, 512}},
    {BlockFamily::kMedium, 22, 512, 20, {5,  10, 15,  21,  26,  33,  39,  46,  55,  64,
                                         75, 88, 103, 123, 147, 180, 223, 284, 372, 512}},
    {BlockFamily::kMedium, 22, 256, 20, {3,  5,  8,  10, 13, 16, 20,  23,  27,  32,
                                         37, 44, 52, 61, 74, 90, 112, 142, 186, 256}},
    {BlockFamily::kMedium, 44, 512, 20, {3,  5,  8,  11, 14, 18,  21,  26,  30,  36,
                                         43, 51, 61, 75, 93, 118, 154, 209, 304, 512}},
};

}  // namespace

// Scans the rows in order and returns a pointer into the constant array, which stays valid for the
// whole run and must not be freed. In the short row for rate code 44, the edges 1, 3, 4 give band
// 0 coefficient 0, band 1 coefficients 1 and 2, and band 2 coefficient 3.
const BarkBandTable *SelectBarkBands(BlockFamily family, int rate_code, int block_length) {
  // No two rows share all three key values, so the first match is the only one and row order does
  // not matter. A new row must keep this, or the later duplicate would never be found.
  for (const BarkBandTable &table : kBarkBandTables)
    if (table.family == family && table.rate_code == rate_code && table.block_length == block_length) return &table;
  // There is no fallback to a near length: a short block of 64 at rate code 22 gives null, as that
  // family has only 128 there.
  return nullptr;
}

}  // namespace vqf
