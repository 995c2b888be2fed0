// The SIMD kernels of the partner search: AVX2 and FMA
// (partner_search_avx2.cpp), AVX-512 (partner_search_avx512.cpp).
#pragma once

#include "vq/partner_search.h"

namespace vqf {

// What the errors of the kept entries of codebook 0 against every entry of
// codebook 1 need besides the cross sums: codebook 1's part, the same for
// every kept entry.
struct PartnerRow {
  alignas(64) float four_dot[kSearchEntries];  // 4 t . y1[e]
  const float *energy;                         // u . y1[e]^2, 64-byte aligned
  bool polarity_bit;                           // of codebook 1
};

// One kept entry of codebook 0.
struct KeptEntry {
  const float *y0;  // its row
  float twice_s0;   // 2 s0
  float score0;     // its score
};

// cross[e] = z . y1[e] with z[k] = u[k] y0[k], and
// error[e] = (E1[e] - score0) - |4 d1[e] - 2 s0 cross[e]| (no |.| without
// the polarity bit), for every entry; least is the least error (of finite
// ones: the same in every form).
struct RowErrors {
  alignas(64) float cross[kSearchEntries];
  alignas(64) float error[kSearchEntries];
  float least;
};

#if defined(__x86_64__)
void ColumnEntrySumsAvx2Fma(int length, const float *target, const float *weight, const ColumnCodebook &columns,
                            EntrySums &sums);
// The errors of count kept entries (any number), three at a time: the
// columns are read once for the three. The cross sums stay in registers
// from the sum to the errors.
void PartnerRowErrorsAvx2Fma(int length, const float *weight, const ColumnCodebook &columns, const PartnerRow &row,
                             int count, const KeptEntry *kept, RowErrors *out);
// The first entry whose error equals least (one of them does).
int FirstEqualErrorAvx2(const float *error, float least);
// Codebook 0's scores 4 s0 d0 - E0 and polarities s0 of every entry, s0
// the sign of d0 (-1 for d0 <= 0 or NaN) with the polarity bit, else +1:
// the portable KeepBookZero's floats, eight entries per store, which the
// selection's loads of four take straight from the store.
void BookZeroScoresAvx2(const EntrySums &sums, bool polarity_bit, float *score, int *polarity);

void ColumnEntrySumsAvx512(int length, const float *target, const float *weight, const ColumnCodebook &columns,
                           EntrySums &sums);
// Kept entries summed together by PartnerRowErrorsAvx512: the four
// registers of one entry's sums form one chain of dependent additions
// each, too few to keep both FMA units busy through their latency.
constexpr int kAvx512KeptPerPass = 4;
// The errors of count kept entries (1 .. kAvx512KeptPerPass), each summed
// in the order of the other forms; the columns are read once for all.
void PartnerRowErrorsAvx512(int length, const float *weight, const ColumnCodebook &columns, const PartnerRow &row,
                            int count, const KeptEntry *kept, RowErrors *out);
#endif

}  // namespace vqf
