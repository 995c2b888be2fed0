#include "vq/partner_search.h"

#include <cmath>
#include <limits>

#include "vq/codebook_search_internal.h"
#include "vq/cpu_features.h"
#include "vq/partner_search_internal.h"

namespace vqf {
namespace {

void EntrySumsPortable(int length, const float *target, const float *weight, const ColumnCodebook &columns,
                       EntrySums &sums) {
  for (int e = 0; e < kSearchEntries; ++e) sums.dot[e] = sums.energy[e] = 0.f;
  for (int k = 0; k < length; ++k) {
    const float *column = columns.values[k];
    for (int e = 0; e < kSearchEntries; ++e) {
      const float y = column[e];
      sums.dot[e] = std::fma(target[k], y, sums.dot[e]);
      sums.energy[e] = std::fma(weight[k], y * y, sums.energy[e]);
    }
  }
}

// 4 d1[e] - 2 s0 cross[e], in one rounding as the SIMD form has it (the
// product by 2 s0 = +-2 is exact: fused or not, the same float short of
// overflow).
float Bracket(const PartnerRow &row, const float *cross, int e) {
  return std::fma(-row.twice_s0, cross[e], row.four_dot[e]);
}

float PartnerRowErrorsPortable(int length, const float *weight, const float *y0, const ColumnCodebook &columns,
                               const PartnerRow &row, float *cross, float *error) {
  float z[kMaxSearchLength];
  for (int k = 0; k < length; ++k) z[k] = weight[k] * y0[k];
  for (int e = 0; e < kSearchEntries; ++e) cross[e] = 0.f;
  for (int k = 0; k < length; ++k)
    for (int e = 0; e < kSearchEntries; ++e) cross[e] = std::fma(z[k], columns.values[k][e], cross[e]);
  for (int e = 0; e < kSearchEntries; ++e) {
    const float bracket = Bracket(row, cross, e);
    error[e] = (row.energy[e] - row.score0) - (row.polarity_bit ? std::fabs(bracket) : bracket);
  }
  float least = error[0];
  for (int e = 1; e < kSearchEntries; ++e) least = error[e] < least ? error[e] : least;
  return least;
}

int FirstEqualErrorPortable(const float *error, float least) {
  int e = 0;
  while (e < kSearchEntries - 1 && error[e] != least) ++e;
  return e;
}

// The cross sums and errors of one kept entry y0 against codebook 1; the
// least error.
float PartnerRowErrors(PartnerForm form, int length, const float *weight, const float *y0,
                       const ColumnCodebook &columns, const PartnerRow &row, float *cross, float *error) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx2Fma) return PartnerRowErrorsAvx2Fma(length, weight, y0, columns, row, cross, error);
#else
  (void)form;
#endif
  return PartnerRowErrorsPortable(length, weight, y0, columns, row, cross, error);
}

int FirstEqualError(PartnerForm form, const float *error, float least) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx2Fma) return FirstEqualErrorAvx2(error, least);
#else
  (void)form;
#endif
  return FirstEqualErrorPortable(error, least);
}

// Codebook 0's kept entries by score 4 s0 d0 - E0, s0 the sign of d0
// where the polarity bit exists.
void KeepBookZero(PartnerForm form, int n, const EntrySums &sums, const CodebookRef &book, FloatCandidates &list) {
  const bool polarity_bit = HasPolarityBit(book.extra_bits);
  float score[kSearchEntries];
  int polarity[kSearchEntries];
  for (int e = 0; e < kSearchEntries; ++e) {
    const float d = sums.dot[e];
    polarity[e] = polarity_bit && !(d > 0.f) ? -1 : 1;
    score[e] = 4.f * (polarity_bit ? std::fabs(d) : d) - sums.energy[e];
  }
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx2Fma) return KeepBestFloatCandidatesAvx2(score, polarity, n, list);
#else
  (void)form;
#endif
  KeepBestFloatCandidates(score, polarity, n, list);
}

struct Pair {
  int position0, entry1, polarity1;
  float error;
};

// The best partner in codebook 1 of each kept entry; the first pair of
// least Q in (kept entry, codebook 1 entry) order (for finite sums: the
// row minimum and the first entry that equals it).
Pair BestPartners(PartnerForm form, const PartnerSearchInput &input, const CodebookRef &book0,
                  const FloatCandidates &list, const CodebookRef &book1, const ColumnCodebook &columns1) {
  EntrySums sums1;
  ColumnEntrySums(form, input.length, input.target, input.weight, columns1, sums1);
  PartnerRow row;
  for (int e = 0; e < kSearchEntries; ++e) row.four_dot[e] = 4.f * sums1.dot[e];
  row.energy = sums1.energy;
  row.polarity_bit = HasPolarityBit(book1.extra_bits);
  Pair best = {0, 0, 1, std::numeric_limits<float>::infinity()};
  alignas(32) float cross[kSearchEntries], error[kSearchEntries];
  for (int a = 0; a < list.count; ++a) {
    const float *y0 = book0.rows + list.entry[a] * book0.row_stride;
    row.twice_s0 = 2.f * static_cast<float>(list.polarity[a]);
    row.score0 = list.score[a];
    const float least = PartnerRowErrors(form, input.length, input.weight, y0, columns1, row, cross, error);
    if (!(least < best.error)) continue;
    const int e = FirstEqualError(form, error, least);
    const float bracket = Bracket(row, cross, e);
    best = {a, e, row.polarity_bit && !(bracket > 0.f) ? -1 : 1, least};
  }
  return best;
}

}  // namespace

PartnerForm FastestPartnerForm() { return HasAvx2() && HasFma() ? PartnerForm::kAvx2Fma : PartnerForm::kPortable; }

void BuildColumnCodebook(const float *rows, int row_stride, int length, ColumnCodebook &columns) {
  for (int k = 0; k < length; ++k)
    for (int e = 0; e < kSearchEntries; ++e) columns.values[k][e] = k < row_stride ? rows[e * row_stride + k] : 0.f;
}

void ColumnEntrySums(PartnerForm form, int length, const float *target, const float *weight,
                     const ColumnCodebook &columns, EntrySums &sums) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx2Fma) return ColumnEntrySumsAvx2Fma(length, target, weight, columns, sums);
#else
  (void)form;
#endif
  EntrySumsPortable(length, target, weight, columns, sums);
}

float SearchPartnersFloat(PartnerForm form, const PartnerSearchInput &input, const CodebookRef &book0,
                          const ColumnCodebook &columns0, const CodebookRef &book1, const ColumnCodebook &columns1,
                          FloatCandidates &list, int32_t &word0, int32_t &word1, float *reconstruction) {
  EntrySums sums0;
  ColumnEntrySums(form, input.length, input.target, input.weight, columns0, sums0);
  KeepBookZero(form, ClampCandidateCount(input.candidates), sums0, book0, list);
  const Pair best = BestPartners(form, input, book0, list, book1, columns1);
  word0 = IndexWord(list.entry[best.position0], list.polarity[best.position0], book0.extra_bits);
  word1 = IndexWord(best.entry1, best.polarity1, book1.extra_bits);
  ReconstructPair(input.length, book0, word0, book1, word1, reconstruction);
  return best.error;
}

}  // namespace vqf
