#include "vq/partner_search.h"

#include <cmath>
#include <limits>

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
      sums.dot[e] += target[k] * y;
      sums.energy[e] += weight[k] * (y * y);
    }
  }
}

void CrossSumsPortable(int length, const float *z, const ColumnCodebook &columns, float *cross) {
  for (int e = 0; e < kSearchEntries; ++e) cross[e] = 0.f;
  for (int k = 0; k < length; ++k)
    for (int e = 0; e < kSearchEntries; ++e) cross[e] += z[k] * columns.values[k][e];
}

void PartnerErrorsPortable(const PartnerRow &row, const float *cross, float *error) {
  for (int e = 0; e < kSearchEntries; ++e) {
    const float bracket = row.four_dot[e] - row.twice_s0 * cross[e];
    error[e] = (row.energy[e] - row.score0) - (row.polarity_bit ? std::fabs(bracket) : bracket);
  }
}

float RowMinimumPortable(const float *error) {
  float least = error[0];
  for (int e = 1; e < kSearchEntries; ++e) least = error[e] < least ? error[e] : least;
  return least;
}

void PartnerErrors(PartnerForm form, const PartnerRow &row, const float *cross, float *error) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx2) return PartnerErrorsAvx2(row, cross, error);
#else
  (void)form;
#endif
  PartnerErrorsPortable(row, cross, error);
}

float RowMinimum(PartnerForm form, const float *error) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx2) return RowMinimumAvx2(error);
#else
  (void)form;
#endif
  return RowMinimumPortable(error);
}

// Codebook 0's kept entries by score 4 s0 d0 - E0, s0 the sign of d0
// where the polarity bit exists.
void KeepBookZero(int n, const EntrySums &sums, const CodebookRef &book, FloatCandidates &list) {
  const bool polarity_bit = HasPolarityBit(book.extra_bits);
  float score[kSearchEntries];
  int polarity[kSearchEntries];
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
  float z[kMaxSearchLength];
  alignas(32) float cross[kSearchEntries], error[kSearchEntries];
  for (int a = 0; a < list.count; ++a) {
    const float *y0 = book0.rows + list.entry[a] * book0.row_stride;
    for (int k = 0; k < input.length; ++k) z[k] = input.weight[k] * y0[k];
    ColumnCrossSums(form, input.length, z, columns1, cross);
    row.twice_s0 = 2.f * static_cast<float>(list.polarity[a]);
    row.score0 = list.score[a];
    PartnerErrors(form, row, cross, error);
    const float least = RowMinimum(form, error);
    if (!(least < best.error)) continue;
    int e = 0;
    while (error[e] != least) ++e;
    const float bracket = row.four_dot[e] - row.twice_s0 * cross[e];
    best = {a, e, row.polarity_bit && !(bracket > 0.f) ? -1 : 1, least};
  }
  return best;
}

}  // namespace

void BuildColumnCodebook(const float *rows, int row_stride, ColumnCodebook &columns) {
  for (int k = 0; k < kMaxSearchLength; ++k)
    for (int e = 0; e < kSearchEntries; ++e) columns.values[k][e] = k < row_stride ? rows[e * row_stride + k] : 0.f;
}

void ColumnEntrySums(PartnerForm form, int length, const float *target, const float *weight,
                     const ColumnCodebook &columns, EntrySums &sums) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx2) return ColumnEntrySumsAvx2(length, target, weight, columns, sums);
#else
  (void)form;
#endif
  EntrySumsPortable(length, target, weight, columns, sums);
}

void ColumnCrossSums(PartnerForm form, int length, const float *z, const ColumnCodebook &columns, float *cross) {
#if defined(__x86_64__)
  if (form == PartnerForm::kAvx2) return ColumnCrossSumsAvx2(length, z, columns, cross);
#else
  (void)form;
#endif
  CrossSumsPortable(length, z, columns, cross);
}

float SearchPartnersFloat(PartnerForm form, const PartnerSearchInput &input, const CodebookRef &book0,
                          const ColumnCodebook &columns0, const CodebookRef &book1, const ColumnCodebook &columns1,
                          FloatCandidates &list, int32_t &word0, int32_t &word1, float *reconstruction) {
  EntrySums sums0;
  ColumnEntrySums(form, input.length, input.target, input.weight, columns0, sums0);
  KeepBookZero(ClampCandidateCount(input.candidates), sums0, book0, list);
  const Pair best = BestPartners(form, input, book0, list, book1, columns1);
  word0 = IndexWord(list.entry[best.position0], list.polarity[best.position0], book0.extra_bits);
  word1 = IndexWord(best.entry1, best.polarity1, book1.extra_bits);
  ReconstructPair(input.length, book0, word0, book1, word1, reconstruction);
  return best.error;
}

}  // namespace vqf
