/*
 * Finds the pair of codebook entries whose half-sum best matches a weighted target, in floating
 * point. PreselectFloat scores the 64 entries of one codebook by itself and leaves a short list,
 * so it runs once per codebook before a joint search. SearchPairFloat then walks the pairs of the
 * two lists, adding the cross term to the stored scores, and turns the winner into index words and
 * a reconstruction. The Select functions map a form to its kernel, with the portable loops as the
 * fallback.
 */
#include "vq/codebook_search.h"

#include <cmath>
#include <limits>

#include "base/cpu_features.h"
#include "vq/codebook_search_internal.h"

namespace vqf {

// The polarity bit sits just above the six entry bits, so entry 5 with polarity -1 becomes 5 + 64
// = 69. Without a polarity bit in extra_bits the word is the bare entry, whatever the polarity.
int32_t IndexWord(int entry, int polarity, int extra_bits) {
  return entry + (HasPolarityBit(extra_bits) && polarity <= 0 ? kPolarityBit : 0);
}

void ReconstructPair(int length, const CodebookRef &book0, int32_t word0, const CodebookRef &book1, int32_t word1,
                     float *reconstruction) {
  // The mask strips the polarity bit, so word 69 reads row 5 and takes its sign from bit 6.
  const float *y0 = book0.rows + (word0 & (kSearchEntries - 1)) * book0.row_stride;
  const float *y1 = book1.rows + (word1 & (kSearchEntries - 1)) * book1.row_stride;
  const float s0 = (word0 & kPolarityBit) ? -1.f : 1.f;
  const float s1 = (word1 & kPolarityBit) ? -1.f : 1.f;
  for (int k = 0; k < length; ++k) reconstruction[k] = (s1 * y1[k] + s0 * y0[k]) * 0.5f;
}

void FloatEntrySumsPortable(int length, const float *target, const float *weight, const float *rows, int row_stride,
                            double *dot, double *energy) {
  for (int e = 0; e < kSearchEntries; ++e) {
    const float *y = rows + e * row_stride;
    double target_dot = 0.0, weighted_energy = 0.0;
    for (int k = 0; k < length; ++k) {
      target_dot += static_cast<double>(target[k]) * y[k];
      // The square is formed first, and exactly, since two floats multiply without rounding in
      // double. Regrouping the product or reordering the sum could change the last bits and break
      // equality with the other forms.
      weighted_energy += static_cast<double>(weight[k]) * (static_cast<double>(y[k]) * y[k]);
    }
    dot[e] = target_dot;
    energy[e] = weighted_energy;
  }
}

void FloatCrossSumsPortable(int length, int rows, const float (*z)[kMaxSearchLength], const float *codebook,
                            int row_stride, const int *entries, int count, double (*cross)[kMaxCandidates]) {
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < count; ++i) {
      const float *y = codebook + entries[i] * row_stride;
      double sum = 0.0;
      for (int k = 0; k < length; ++k) sum += static_cast<double>(z[r][k]) * y[k];
      cross[r][i] = sum;
    }
  }
}

// Fills the errors of one row of pairs and tells whether one of them is below best. With cross 3,
// polarity -1 and scores 10 and 8 the error is -3 - 10 - 8 = -21. A NaN error compares false and
// so never counts as an improvement.
bool FloatRowErrorsPortable(int count, const double *cross, const double *polarity1, double score0,
                            const double *score1, double best, double *error) {
  bool improves = false;
  for (int b = 0; b < count; ++b) {
    error[b] = cross[b] * polarity1[b] - score0 - score1[b];
    improves |= error[b] < best;
  }
  return improves;
}

FloatRowErrors SelectFloatRowErrors(FloatSumForm form) {
#if defined(__x86_64__)
  if (form == FloatSumForm::kAvx2) return FloatRowErrorsAvx2;
#else
  (void)form;
#endif
  // There is no SSE2 kernel for this step, so kSse2 runs the portable loop too.
  return FloatRowErrorsPortable;
}

FloatCrossSums SelectFloatCrossSums(FloatSumForm form) {
#if defined(__x86_64__)
  if (form == FloatSumForm::kAvx2) return FloatCrossSumsAvx2;
#else
  (void)form;
#endif
  return FloatCrossSumsPortable;
}

FloatSumForm FastestFloatSumForm() {
  if (Simd().avx2) return FloatSumForm::kAvx2;
  return Simd().sse2 ? FloatSumForm::kSse2 : FloatSumForm::kPortable;
}

FloatEntrySums SelectFloatEntrySums(FloatSumForm form) {
#if defined(__x86_64__)
  if (form == FloatSumForm::kAvx2) return FloatEntrySumsAvx2;
  if (form == FloatSumForm::kSse2) return FloatEntrySumsSse2;
#else
  (void)form;
#endif
  return FloatEntrySumsPortable;
}

void PreselectFloat(int length, int n, const float *target, const float *weight, const CodebookRef &book,
                    FloatCandidates &list, FloatSumForm form) {
  n = ClampCandidateCount(n);
  double dot[kSearchEntries], energy[kSearchEntries];
  SelectFloatEntrySums(form)(length, target, weight, book.rows, book.row_stride, dot, energy);
  const bool polarity_bit = HasPolarityBit(book.extra_bits);
  float score[kSearchEntries];
  int polarity[kSearchEntries];
  for (int e = 0; e < kSearchEntries; ++e) {
    const float correlation = static_cast<float>(dot[e]);
    // The sign is decided on the value already rounded to float. A zero or NaN correlation gives
    // -1 when there is a polarity bit.
    polarity[e] = polarity_bit && !(correlation > 0.f) ? -1 : 1;
    // With a polarity bit an entry is scored at its better sign: a dot of -3 and an energy of 2
    // give 4 x 3 - 2 = 10, against -14 without the bit.
    const double signed_correlation = polarity_bit ? std::fabs(static_cast<double>(correlation)) : correlation;
    score[e] = static_cast<float>(4.0 * signed_correlation - energy[e]);
  }
#if defined(__x86_64__)
  if (form == FloatSumForm::kAvx2) {
    KeepBestFloatCandidatesAvx2(score, polarity, n, list);
    return;
  }
#endif
  KeepBestFloatCandidates(score, polarity, n, list);
}

namespace {

struct Improvement {
  int position0, position1;  // positions in the two lists
  double error;
};

// The joint search, remembering the last three improvements; writes the
// pair improvements_back (0 .. 2) improvements before the final best.
float SearchPairFloat(FloatSumForm form, int improvements_back, int length, const float *weight,
                      const CodebookRef &book0, const FloatCandidates &list0, const CodebookRef &book1,
                      const FloatCandidates &list1, int32_t &word0, int32_t &word1, float *reconstruction) {
  const FloatCrossSums cross_sums = SelectFloatCrossSums(form);
  const FloatRowErrors row_errors = SelectFloatRowErrors(form);
  int count0 = 0, count1 = 0;
  TrimmedCounts(list0, list1, count0, count1);
  const double infinity = std::numeric_limits<double>::infinity();
  // Newest first. The infinite start lets any finite error win, and its positions 0, 0 name the
  // first pair if nothing ever does.
  Improvement recent[3] = {{0, 0, infinity}, {0, 0, infinity}, {0, 0, infinity}};
  int improvements = 0;
  // kCrossRows kept entries of list 0 at a time share one call of the
  // cross sums; their errors are still visited in list order.
  float z[kCrossRows][kMaxSearchLength];
  double cross[kCrossRows][kMaxCandidates];
  // List 1's polarities and scores in double once (exact), not per pair.
  double polarity1[kMaxCandidates], score1[kMaxCandidates];
  for (int b = 0; b < count1; ++b) {
    polarity1[b] = list1.polarity[b];
    score1[b] = list1.score[b];
  }
  double error[kMaxCandidates];
  for (int first = 0; first < count0; first += kCrossRows) {
    const int rows = count0 - first < kCrossRows ? count0 - first : kCrossRows;
    for (int r = 0; r < rows; ++r) {
      const int a = first + r;
      const float *y0 = book0.rows + list0.entry[a] * book0.row_stride;
      // The factor 2 s0 goes into z here, so a cross sum needs only list 1's polarity to become
      // the full cross term.
      const float twice_s0 = 2.f * static_cast<float>(list0.polarity[a]);
      for (int k = 0; k < length; ++k) z[r][k] = twice_s0 * weight[k] * y0[k];
    }
    cross_sums(length, rows, z, book1.rows, book1.row_stride, list1.entry, count1, cross);
    for (int r = 0; r < rows; ++r) {
      const int a = first + r;
      // Rows without an error below the best so far are passed by whole.
      if (!row_errors(count1, cross[r], polarity1, list0.score[a], score1, recent[0].error, error)) continue;
      for (int b = 0; b < count1; ++b) {
        // Tested again per pair because the best falls during the walk: from -5, errors -7, -6, -9
        // record only -7 and -9. The strict comparison keeps the first of equal pairs.
        if (error[b] < recent[0].error) {
          recent[2] = recent[1];
          recent[1] = recent[0];
          recent[0] = {a, b, error[b]};
          ++improvements;
        }
      }
    }
  }
  // Slot improvements_back holds a real pair only after more improvements than that; otherwise it
  // is still a starting value. Two improvements with improvements_back 2 therefore yield the final
  // best, while 1 yields the one before it.
  const Improvement &chosen = improvements > improvements_back ? recent[improvements_back] : recent[0];
  // Positions count within the kept lists, so they are translated to codebook entries here.
  word0 = IndexWord(list0.entry[chosen.position0], list0.polarity[chosen.position0], book0.extra_bits);
  word1 = IndexWord(list1.entry[chosen.position1], list1.polarity[chosen.position1], book1.extra_bits);
  ReconstructPair(length, book0, word0, book1, word1, reconstruction);
  return static_cast<float>(chosen.error);
}

}  // namespace

float SearchBestPairFloat(int length, const float *weight, const CodebookRef &book0, const FloatCandidates &list0,
                          const CodebookRef &book1, const FloatCandidates &list1, int32_t &word0, int32_t &word1,
                          float *reconstruction, FloatSumForm form) {
  return SearchPairFloat(form, 0, length, weight, book0, list0, book1, list1, word0, word1, reconstruction);
}

float SearchEarlierPairFloat(int improvements_back, int length, const float *weight, const CodebookRef &book0,
                             const FloatCandidates &list0, const CodebookRef &book1, const FloatCandidates &list1,
                             int32_t &word0, int32_t &word1, float *reconstruction, FloatSumForm form) {
  // The clamp keeps the value a valid index into the three remembered improvements.
  const int back = improvements_back < 0 ? 0 : (improvements_back > 2 ? 2 : improvements_back);
  return SearchPairFloat(form, back, length, weight, book0, list0, book1, list1, word0, word1, reconstruction);
}

}  // namespace vqf
