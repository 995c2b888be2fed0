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
// capacity n, after that its last element drops out.
template <typename Score>
void InsertCandidate(int entry, Score score, int polarity, int n, CandidateList<Score> &list) {
  const int last = list.count - 1;
  if (!(score > list.score[last])) return;
  int low = 0, high = last;
  while (low < high) {
    const int mid = (low + high) / 2;
    if (list.score[mid] <= score) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  const int end = list.count < n ? list.count : last;
  for (int i = end; i > low; --i) {
    list.entry[i] = list.entry[i - 1];
    list.score[i] = list.score[i - 1];
    list.polarity[i] = list.polarity[i - 1];
  }
  list.entry[low] = entry;
  list.score[low] = score;
  list.polarity[low] = polarity;
  if (list.count < n) ++list.count;
}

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
};

extern const FixedKernels kPortableKernels;
#if defined(__x86_64__)
extern const FixedKernels kSse2Kernels;
#endif

// The one place where the form picks its kernels.
const FixedKernels &SelectFixedKernels(FixedPointForm form);

}  // namespace vqf
