// The AVX2 and FMA kernels of the partner search (partner_search_avx2.cpp).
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
void ColumnEntrySumsAvx2Fma(int length, const float *target, const float *weight, const ColumnCodebook &columns,
                            EntrySums &sums);
// cross[e] = z . y1[e] with z[k] = u[k] y0[k], and
// error[e] = (E1[e] - score0) - |4 d1[e] - 2 s0 cross[e]| (no |.| without
// the polarity bit), for every entry; returns the least error (of finite
// ones: the same as the portable walk). The cross sums stay in registers
// from the sum to the errors.
float PartnerRowErrorsAvx2Fma(int length, const float *weight, const float *y0, const ColumnCodebook &columns,
                              const PartnerRow &row, float *cross, float *error);
// The first entry whose error equals least (one of them does).
int FirstEqualErrorAvx2(const float *error, float least);
#endif

}  // namespace vqf
