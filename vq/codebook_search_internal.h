// Pieces shared by the float and fixed-point searches: the candidate list
// insertion, the list trimming, the words and reconstruction of a pair, and
// the integer kernels of the fixed-point form with their one dispatch point.
#pragma once

#include <cstdint>

#include "vq/codebook_search.h"

namespace vqf {

constexpr int kMinTrimmedCandidates = 8;

inline bool HasPolarityBit(int extra_bits) { return extra_bits == 1; }

// Entry in bits 0-5, plus kPolarityBit for a negative polarity when the
// codebook has a polarity bit.
int32_t IndexWord(int entry, int polarity, int extra_bits);

inline int ClampCandidateCount(int n) { return n < 1 ? 1 : (n > kMaxCandidates ? kMaxCandidates : n); }

// A list holding only the sentinel: entry 0, polarity +1, score sentinel.
template <typename Score>
void StartCandidateList(Score sentinel, CandidateList<Score> &list) {
  list.count = 1;
  list.entry[0] = 0;
  list.score[0] = sentinel;
  list.polarity[0] = 1;
}

// Enters (entry, score, polarity) when score beats the last element,
// before the first element whose score is <= score; the list grows up to
// capacity n, after that its last element drops out. One walk from the
// end finds the place and moves the elements behind it (lists hold at most
// 64 entries).
template <typename Score>
void InsertCandidate(int entry, Score score, int polarity, int n, CandidateList<Score> &list) {
  const int last = list.count - 1;
  if (!(score > list.score[last])) return;
  int i = list.count < n ? list.count : last;
  for (; i > 0 && list.score[i - 1] <= score; --i) {
    list.entry[i] = list.entry[i - 1];
    list.score[i] = list.score[i - 1];
    list.polarity[i] = list.polarity[i - 1];
  }
  list.entry[i] = entry;
  list.score[i] = score;
  list.polarity[i] = polarity;
  if (list.count < n) ++list.count;
}

// Closes a list whose first min(contenders, n) slots hold the ranked
// contenders: while fewer than n contended, the sentinel was never pushed
// out and stays last, as InsertCandidate leaves it.
template <typename Score>
void CloseRankedList(int contenders, int n, Score sentinel, CandidateList<Score> &list) {
  const int kept = contenders < n ? contenders : n;
  list.count = kept;
  if (contenders < n) {
    list.entry[kept] = 0;
    list.score[kept] = sentinel;
    list.polarity[kept] = 1;
    list.count = kept + 1;
  }
}

// The n best of kSearchEntries scored entries, entered in entry order: the
// statement of the lists that the searches build faster (below).
template <typename Score>
void KeepBestCandidates(const Score *score, const int *polarity, int n, Score sentinel, CandidateList<Score> &list) {
  StartCandidateList(sentinel, list);
  for (int e = 0; e < kSearchEntries; ++e) InsertCandidate(e, score[e], polarity[e], n, list);
}

// The start score of the float lists: below every score a real target
// gives.
constexpr float kFloatSentinel = -1e30f;

// KeepBestCandidates with the integer minimum, and with kFloatSentinel, as
// sentinel: the same lists, found by ranking the entries that reach a floor
// that at least n entries reach. Let v be the n-th best score: an entry
// below v ends outside the list, and whether it entered for a while
// changes nothing else (ties at v are settled by the entries >= v alone:
// those before the point where n entries >= v have come, later ones
// first), so any floor <= v gives the same list.
void KeepBestFixedCandidates(const int32_t *score, const int *polarity, int n, FixedCandidates &list);
void KeepBestFloatCandidates(const float *score, const int *polarity, int n, FloatCandidates &list);
#if defined(__x86_64__)
// Bit e of the 64 keys: key[e] > sentinel and key[e] >= floor, four keys a
// compare; only where Simd() has SSE2.
uint64_t ReachingMaskSse2(const int32_t *key, int32_t sentinel, int32_t floor);
uint64_t ReachingMaskSse2(const float *key, float sentinel, float floor);
#endif
#if defined(__x86_64__)
// The same lists, compiled for AVX2; run only where Simd().avx2 holds.
void KeepBestFixedCandidatesAvx2(const int32_t *score, const int *polarity, int n, FixedCandidates &list);
void KeepBestFloatCandidatesAvx2(const float *score, const int *polarity, int n, FloatCandidates &list);
#endif

// Counts of the two lists that the joint search visits (see
// SearchBestPairFloat).
template <typename Score>
void TrimmedCounts(const CandidateList<Score> &list0, const CandidateList<Score> &list1, int &count0, int &count1) {
  count0 = list0.count;
  count1 = list1.count;
  if (count0 <= kMinTrimmedCandidates) return;
  const Score last0 = list0.score[count0 - 1];
  const Score last1 = list1.score[count1 - 1];
  if (last0 > last1) {
    while (count1 > kMinTrimmedCandidates && list1.score[count1 - 1] < last0) --count1;
  } else if (last1 > last0) {
    while (count0 > kMinTrimmedCandidates && list0.score[count0 - 1] < last1) --count0;
  }
}

// r[k] = (s0 y0[k] + s1 y1[k]) x 0.5 with entries and polarities read back
// from the two index words.
void ReconstructPair(int length, const CodebookRef &book0, int32_t word0, const CodebookRef &book1, int32_t word1,
                     float *reconstruction);

// The pair the joint search keeps: positions in the two lists and its Q.
struct PairChoice {
  int32_t error;
  int position0, position1;
};

struct FixedKernels;

// The joint search's loops over list0's first count0 and list1's first
// count1 candidates: for each pair, the cross sum shifted by shift (left
// for shift >= 0, else arithmetically right; see SearchBestPairFixed),
// negated for a negative polarity of list1's candidate, less both scores,
// all wrapping; the first pair in list order of least error, (0, 0) with
// the integer maximum when none is below it.
using BestPairSearch = PairChoice (*)(const FixedTarget &target, const FixedCodebook &book0,
                                      const FixedCandidates &list0, int count0, const FixedCodebook &book1,
                                      const FixedCandidates &list1, int count1, int shift);
// That search row by row through a form's weighted_row and cross_sums.
PairChoice BestPairByRows(const FixedKernels &kernels, const FixedTarget &target, const FixedCodebook &book0,
                          const FixedCandidates &list0, int count0, const FixedCodebook &book1,
                          const FixedCandidates &list1, int count1, int shift);

// Integer kernels of the fixed-point form. Every sum is 32-bit and wraps.
struct FixedKernels {
  // correlation[e] = sum target16[k] rows_q0[e][k] and
  // energy[e] = sum weight16[k] squares_q_neg12[e][k], e < 64, k < length.
  void (*entry_sums)(const FixedTarget &target, const FixedCodebook &book, int32_t *correlation, int32_t *energy);
  // z[k] = high 16 bits of weight16[k] x row[k] (floor of the product /
  // 2^16, within -16384 .. 16384), negated when negate; z is written at
  // least for k < length.
  void (*weighted_row)(const FixedTarget &target, const int16_t *row, bool negate, int16_t *z);
  // sums[i] = sum z[k] rows_q0[entries[i]][k], k < length, i < count.
  void (*cross_sums)(int length, const int16_t *z, const FixedCodebook &book, const int *entries, int count,
                     int32_t *sums);
  BestPairSearch best_pair;
};

extern const FixedKernels kPortableKernels;
#if defined(__x86_64__)
extern const FixedKernels kSse2Kernels;
extern const FixedKernels kAvx2Kernels;
// PreselectFixed's scores and polarities of all 64 entries from the AVX2
// entry sums, without storing the sums; runs only where Simd().avx2 holds.
void EntryScoresAvx2(const FixedTarget &target, const FixedCodebook &book, bool polarity_bit, int32_t *score,
                     int *polarity);
// The SSE2 cross sums, which the AVX2 kernel set shares.
void CrossSumsSse2(int length, const int16_t *z, const FixedCodebook &book, const int *entries, int count,
                   int32_t *sums);
#endif

// The one place where the form picks its kernels.
const FixedKernels &SelectFixedKernels(FixedPointForm form);

// The forms of ConvertToFixed16, which takes the AVX2 one where Simd().avx2
// holds: the same values and status.
int ConvertToFixed16Portable(int n, const float *v, int exponent, int16_t *out);
#if defined(__x86_64__)
int ConvertToFixed16Avx2(int n, const float *v, int exponent, int16_t *out);
#endif
// The forms of ConvertTarget, which takes the AVX2 one where Simd().avx2
// holds: the same FixedTarget.
void ConvertTargetPortable(int length, const float *target, const float *weight, FixedTarget &fixed);
#if defined(__x86_64__)
void ConvertTargetAvx2(int length, const float *target, const float *weight, FixedTarget &fixed);
#endif

// VectorExponent from the largest magnitude's bits, a NaN's taken as 0.
constexpr int32_t kInfinityBits = 0x7f800000;
int ExponentOfMagnitudeBits(int32_t largest);

// Sums of the float pre-selection, e < 64: dot[e] = sum t[k] y[e][k] and
// energy[e] = sum u[k] (y[e][k] y[e][k]), each product and sum in double,
// k = 0 .. length - 1 in order (so every form gives the same doubles).
using FloatEntrySums = void (*)(int length, const float *target, const float *weight, const float *rows,
                                int row_stride, double *dot, double *energy);
void FloatEntrySumsPortable(int length, const float *target, const float *weight, const float *rows, int row_stride,
                            double *dot, double *energy);
#if defined(__x86_64__)
// Four entries at a time, one per double lane pair.
void FloatEntrySumsSse2(int length, const float *target, const float *weight, const float *rows, int row_stride,
                        double *dot, double *energy);
// Four entries at a time in one register; runs only where Simd().avx2 holds.
void FloatEntrySumsAvx2(int length, const float *target, const float *weight, const float *rows, int row_stride,
                        double *dot, double *energy);
#endif

// Rows of z that one call of the cross sums takes: the rows share the
// candidates' columns, which the AVX2 form gathers from the codebook rows
// once for all of them.
constexpr int kCrossRows = 8;

// Cross sums of the float joint search, r < rows (1 .. kCrossRows), i <
// count: cross[r][i] = sum z[r][k] y[entries[i]][k], each product and sum
// in double, k = 0 .. length - 1 in order (so every form gives the same
// doubles).
using FloatCrossSums = void (*)(int length, int rows, const float (*z)[kMaxSearchLength], const float *codebook,
                                int row_stride, const int *entries, int count, double (*cross)[kMaxCandidates]);
void FloatCrossSumsPortable(int length, int rows, const float (*z)[kMaxSearchLength], const float *codebook,
                            int row_stride, const int *entries, int count, double (*cross)[kMaxCandidates]);
#if defined(__x86_64__)
// Four candidates at a time in one register; runs only where Simd().avx2 holds.
void FloatCrossSumsAvx2(int length, int rows, const float (*z)[kMaxSearchLength], const float *codebook,
                        int row_stride, const int *entries, int count, double (*cross)[kMaxCandidates]);
#endif
// For kAvx2 on x86-64 the AVX2 form, else the portable loop.
FloatCrossSums SelectFloatCrossSums(FloatSumForm form);

// Errors of one row of the float joint search, b < count: error[b] =
// cross[b] polarity1[b] - score0 - score1[b], in that order of operations
// (so every form gives the same doubles). Returns whether one of them is
// below best (false for NaN errors).
using FloatRowErrors = bool (*)(int count, const double *cross, const double *polarity1, double score0,
                                const double *score1, double best, double *error);
bool FloatRowErrorsPortable(int count, const double *cross, const double *polarity1, double score0,
                            const double *score1, double best, double *error);
#if defined(__x86_64__)
// Four errors at a time; runs only where Simd().avx2 holds.
bool FloatRowErrorsAvx2(int count, const double *cross, const double *polarity1, double score0,
                        const double *score1, double best, double *error);
#endif
// For kAvx2 on x86-64 the AVX2 form, else the portable loop.
FloatRowErrors SelectFloatRowErrors(FloatSumForm form);

// The one place where the float search picks its sums: for kAvx2 on x86-64
// the AVX2 form, else SSE2 on x86-64 (part of its baseline), else the
// portable loop.
FloatEntrySums SelectFloatEntrySums(FloatSumForm form);

}  // namespace vqf
