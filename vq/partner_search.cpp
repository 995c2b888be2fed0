#include "vq/partner_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/cpu_features.h"
#include "vq/codebook_search_internal.h"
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

// 4 d1[e] - 2 s0 cross[e], in one rounding as the SIMD forms have it (the
// product by 2 s0 = +-2 is exact: fused or not, the same float short of
// overflow).
float Bracket(const PartnerRow &row, const KeptEntry &kept, const float *cross, int e) {
  return std::fma(-kept.twice_s0, cross[e], row.four_dot[e]);
}

void PartnerRowErrorsPortable(int length, const float *weight, const ColumnCodebook &columns,
                              const PartnerRow &row, const KeptEntry &kept, RowErrors &out) {
  float z[kMaxSearchLength];
  for (int k = 0; k < length; ++k) z[k] = weight[k] * kept.y0[k];
  for (int e = 0; e < kSearchEntries; ++e) out.cross[e] = 0.f;
  for (int k = 0; k < length; ++k)
    for (int e = 0; e < kSearchEntries; ++e) out.cross[e] = std::fma(z[k], columns.values[k][e], out.cross[e]);
  for (int e = 0; e < kSearchEntries; ++e) {
    const float bracket = Bracket(row, kept, out.cross, e);
    out.error[e] = (row.energy[e] - kept.score0) - (row.polarity_bit ? std::fabs(bracket) : bracket);
  }
  float least = out.error[0];
  for (int e = 1; e < kSearchEntries; ++e) least = out.error[e] < least ? out.error[e] : least;
  out.least = least;
}

int FirstEqualErrorPortable(const float *error, float least) {
  int e = 0;
  while (e < kSearchEntries - 1 && error[e] != least) ++e;
  return e;
}

// The cross sums and errors against codebook 1 of count kept entries: one
// in the portable form, up to kAvx512KeptPerPass in the AVX-512 form, any
// number in the AVX2 form.
void PartnerRowErrors(PartnerForm form, int length, const float *weight, const ColumnCodebook &columns,
                      const PartnerRow &row, int count, const KeptEntry *kept, RowErrors *out) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx512) return PartnerRowErrorsAvx512(length, weight, columns, row, count, kept, out);
  if (form == PartnerForm::kAvx2Fma) return PartnerRowErrorsAvx2Fma(length, weight, columns, row, count, kept, out);
#else
  (void)form;
  (void)count;
#endif
  PartnerRowErrorsPortable(length, weight, columns, row, *kept, *out);
}

int FirstEqualError(PartnerForm form, const float *error, float least) {
#if defined(__x86_64__)
  if (form != PartnerForm::kPortable) return FirstEqualErrorAvx2(error, least);
#else
  (void)form;
#endif
  return FirstEqualErrorPortable(error, least);
}

// Codebook 0's kept entries by score 4 s0 d0 - E0, s0 the sign of d0
// where the polarity bit exists.
void KeepBookZero(PartnerForm form, int n, const EntrySums &sums, const CodebookRef &book, FloatCandidates &list) {
  const bool polarity_bit = HasPolarityBit(book.extra_bits);
  alignas(32) float score[kSearchEntries];
  alignas(32) int polarity[kSearchEntries];
#if defined(__x86_64__)
  if (form != PartnerForm::kPortable) {
    BookZeroScoresAvx2(sums, polarity_bit, score, polarity);
    return KeepBestFloatCandidatesAvx2(score, polarity, n, list);
  }
#else
  (void)form;
#endif
  for (int e = 0; e < kSearchEntries; ++e) {
    const float d = sums.dot[e];
    polarity[e] = polarity_bit && !(d > 0.f) ? -1 : 1;
    score[e] = 4.f * (polarity_bit ? std::fabs(d) : d) - sums.energy[e];
  }
  KeepBestFloatCandidates(score, polarity, n, list);
}

struct Pair {
  int position0, entry1, polarity1;
  float error;
};

// The best partner in codebook 1 of each kept entry; the first pair of
// least Q in (kept entry, codebook 1 entry) order (for finite sums: the
// row minimum and the first entry that equals it), kPerPass kept entries
// to each call of PartnerRowErrors. Every row is kept and the winner picked
// after the last: a test of each row's least as it comes mispredicts about
// as often as the best so far changes, and each miss throws away the sums
// of the next row under way. The first row of least minimum is the one the
// rows in turn would keep, as a later row replaces only a strictly higher
// best (NaN never does).
template <int kPerPass>
Pair BestPartnersByPasses(PartnerForm form, const PartnerSearchInput &input, const CodebookRef &book0,
                          const FloatCandidates &list, const PartnerRow &row, const ColumnCodebook &columns1) {
  KeptEntry kept[kMaxCandidates];
  RowErrors rows[kMaxCandidates];
  for (int a = 0; a < list.count; ++a)
    kept[a] = {book0.rows + list.entry[a] * book0.row_stride, 2.f * static_cast<float>(list.polarity[a]),
               list.score[a]};
  for (int first = 0; first < list.count; first += kPerPass) {
    const int count = std::min(kPerPass, list.count - first);
    PartnerRowErrors(form, input.length, input.weight, columns1, row, count, kept + first, rows + first);
  }
  float least = std::numeric_limits<float>::infinity();
  int winner = -1;
  for (int a = 0; a < list.count; ++a) {
    const bool lower = rows[a].least < least;
    least = lower ? rows[a].least : least;
    winner = lower ? a : winner;
  }
  if (winner < 0) return {0, 0, 1, least};
  const int e = FirstEqualError(form, rows[winner].error, least);
  const float bracket = Bracket(row, kept[winner], rows[winner].cross, e);
  return {winner, e, row.polarity_bit && !(bracket > 0.f) ? -1 : 1, least};
}

// BestPartnersByPasses in the passes of the form.
Pair BestPartners(PartnerForm form, const PartnerSearchInput &input, const CodebookRef &book0,
                  const FloatCandidates &list, const CodebookRef &book1, const ColumnCodebook &columns1) {
  EntrySums sums1;
  ColumnEntrySums(form, input.length, input.target, input.weight, columns1, sums1);
  PartnerRow row;
  for (int e = 0; e < kSearchEntries; ++e) row.four_dot[e] = 4.f * sums1.dot[e];
  row.energy = sums1.energy;
  row.polarity_bit = HasPolarityBit(book1.extra_bits);
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx512)
    return BestPartnersByPasses<kAvx512KeptPerPass>(form, input, book0, list, row, columns1);
  if (form == PartnerForm::kAvx2Fma)
    return BestPartnersByPasses<kMaxCandidates>(form, input, book0, list, row, columns1);
#endif
  return BestPartnersByPasses<1>(form, input, book0, list, row, columns1);
}

}  // namespace

bool RunsPartnerForm(PartnerForm form, const SimdSets &sets) {
  switch (form) {
    case PartnerForm::kPortable:
      return true;
    case PartnerForm::kAvx2Fma:
      return sets.avx2 && sets.fma;
    case PartnerForm::kAvx512:
      return sets.avx2 && sets.fma && sets.avx512;
  }
  return false;
}

PartnerForm FastestPartnerForm() {
  if (RunsPartnerForm(PartnerForm::kAvx512, Simd())) return PartnerForm::kAvx512;
  return RunsPartnerForm(PartnerForm::kAvx2Fma, Simd()) ? PartnerForm::kAvx2Fma : PartnerForm::kPortable;
}

void BuildColumnCodebook(const float *rows, int row_stride, int length, ColumnCodebook &columns) {
  for (int k = 0; k < length; ++k)
    for (int e = 0; e < kSearchEntries; ++e) columns.values[k][e] = k < row_stride ? rows[e * row_stride + k] : 0.f;
}

void ColumnEntrySums(PartnerForm form, int length, const float *target, const float *weight,
                     const ColumnCodebook &columns, EntrySums &sums) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx512) return ColumnEntrySumsAvx512(length, target, weight, columns, sums);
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
