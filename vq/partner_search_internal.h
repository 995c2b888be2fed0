// The AVX2 kernels of the partner search (partner_search_avx2.cpp).
#pragma once

#include "vq/partner_search.h"

namespace vqf {

// What the errors of one kept entry of codebook 0 against every entry of
// codebook 1 need besides the cross sums.
struct PartnerRow {
  alignas(32) float four_dot[kSearchEntries];  // 4 t . y1[e]
  const float *energy;                         // u . y1[e]^2, 32-byte aligned
  float twice_s0;                              // 2 s0 of the kept entry
  float score0;                                // its score
  bool polarity_bit;                           // of codebook 1
};

#if defined(__x86_64__)
void ColumnEntrySumsAvx2(int length, const float *target, const float *weight, const ColumnCodebook &columns,
                         EntrySums &sums);
void ColumnCrossSumsAvx2(int length, const float *z, const ColumnCodebook &columns, float *cross);
// error[e] = (E1[e] - score0) - |4 d1[e] - 2 s0 cross[e]| (no |.| without
// the polarity bit).
void PartnerErrorsAvx2(const PartnerRow &row, const float *cross, float *error);
// The least of 64 errors (finite ones: the same as the portable walk).
float RowMinimumAvx2(const float *error);
#endif

}  // namespace vqf
