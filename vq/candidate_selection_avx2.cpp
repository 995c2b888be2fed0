// The n best of 64 scored entries in AVX2 registers: the lists of
// KeepBestFloatCandidates and KeepBestFixedCandidates by the same steps
// (keys clamped to the sentinel, a floor that at least n keys reach, the
// entries that reach it ranked by counts of higher scores, a replay of the
// insertions when two of them tie), with the 64 keys held in eight
// registers; the floor comes from the top keys of each lane. Counts run
// eight contenders (or eight lane tops) wide against one broadcast score
// at a time, so no count needs a horizontal sum. Compiled for AVX2
// function by function and run only where Simd() has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <limits>

#include "base/cpu_features.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

constexpr int kLanes = 8;
constexpr int kKeyRegisters = kSearchEntries / kLanes;

// Lane operations on eight float scores. Greater gives all-ones lanes where
// a > b (false for NaN); Max(a, b) is a > b ? a : b, so b for a NaN a.
struct FloatLanes {
  using Score = float;
  using Vec = __m256;
  VQF_TARGET_AVX2 static Vec Load(const float *p) { return _mm256_loadu_ps(p); }
  VQF_TARGET_AVX2 static Vec LoadHalves(const float *p) { return _mm256_loadu2_m128(p + 4, p); }
  VQF_TARGET_AVX2 static void Store(float *p, Vec v) { _mm256_storeu_ps(p, v); }
  VQF_TARGET_AVX2 static Vec Set1(float s) { return _mm256_set1_ps(s); }
  VQF_TARGET_AVX2 static Vec Max(Vec a, Vec b) { return _mm256_max_ps(a, b); }
  VQF_TARGET_AVX2 static Vec Min(Vec a, Vec b) { return _mm256_min_ps(a, b); }
  VQF_TARGET_AVX2 static Vec Permute(Vec v, __m256i lanes) { return _mm256_permutevar8x32_ps(v, lanes); }
  VQF_TARGET_AVX2 static __m256i Greater(Vec a, Vec b) { return _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ)); }
  // mask ? b : a, lane by lane.
  VQF_TARGET_AVX2 static Vec Select(Vec a, Vec b, __m256i mask) { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(mask)); }
  // Every lane the greatest of the eight (no NaN among them).
  VQF_TARGET_AVX2 static Vec AllMax(Vec v) {
    v = _mm256_max_ps(v, _mm256_permute2f128_ps(v, v, 1));
    v = _mm256_max_ps(v, _mm256_permute_ps(v, 0x4e));
    return _mm256_max_ps(v, _mm256_permute_ps(v, 0xb1));
  }
};

struct FixedLanes {
  using Score = int32_t;
  using Vec = __m256i;
  VQF_TARGET_AVX2 static Vec Load(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  VQF_TARGET_AVX2 static Vec LoadHalves(const int32_t *p) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(p + 4), reinterpret_cast<const __m128i *>(p));
  }
  VQF_TARGET_AVX2 static void Store(int32_t *p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  VQF_TARGET_AVX2 static Vec Set1(int32_t s) { return _mm256_set1_epi32(s); }
  VQF_TARGET_AVX2 static Vec Max(Vec a, Vec b) { return _mm256_max_epi32(a, b); }
  VQF_TARGET_AVX2 static Vec Min(Vec a, Vec b) { return _mm256_min_epi32(a, b); }
  VQF_TARGET_AVX2 static Vec Permute(Vec v, __m256i lanes) { return _mm256_permutevar8x32_epi32(v, lanes); }
  VQF_TARGET_AVX2 static __m256i Greater(Vec a, Vec b) { return _mm256_cmpgt_epi32(a, b); }
  VQF_TARGET_AVX2 static Vec Select(Vec a, Vec b, __m256i mask) { return _mm256_blendv_epi8(a, b, mask); }
  VQF_TARGET_AVX2 static Vec AllMax(Vec v) {
    v = _mm256_max_epi32(v, _mm256_permute2x128_si256(v, v, 1));
    v = _mm256_max_epi32(v, _mm256_shuffle_epi32(v, 0x4e));
    return _mm256_max_epi32(v, _mm256_shuffle_epi32(v, 0xb1));
  }
};

VQF_TARGET_AVX2 inline int LaneBits(__m256i mask) { return _mm256_movemask_ps(_mm256_castsi256_ps(mask)); }

// Sorts a and b lane by lane: a the greater, b the lesser.
template <class L>
VQF_TARGET_AVX2 inline void Order(typename L::Vec &a, typename L::Vec &b) {
  const typename L::Vec greater = L::Max(a, b);
  b = L::Min(a, b);
  a = greater;
}

// The Rows highest of each lane's eight keys (one per key register), as
// Rows registers in no particular order: pairs, then sorted quadruples
// (Batcher's merge, truncated to Rows), then the top Rows of the two
// quadruples as the greater of the i-th of one and the (Rows - 1 - i)-th
// of the other. The keys hold no NaN, so Max and Min return one of their
// values and equal keys stay as many.
template <class L, int Rows>
VQF_TARGET_AVX2 void LaneTops(const typename L::Vec key[kKeyRegisters], typename L::Vec top[Rows]) {
  using Vec = typename L::Vec;
  if (Rows == 1) {
    Vec m[4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) m[q] = L::Max(key[2 * q], key[2 * q + 1]);
    top[0] = L::Max(L::Max(m[0], m[1]), L::Max(m[2], m[3]));
    return;
  }
  Vec quad[2][4];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    Vec a0 = key[4 * h], a1 = key[4 * h + 1], b0 = key[4 * h + 2], b1 = key[4 * h + 3];
    Order<L>(a0, a1);
    Order<L>(b0, b1);
    // Merged: a0 >= a1, b0 >= b1 into q0 >= q1 >= q2 >= q3.
    quad[h][0] = L::Max(a0, b0);
    const Vec low0 = L::Min(a0, b0);
    const Vec high1 = L::Max(a1, b1);
    quad[h][3] = L::Min(a1, b1);
    quad[h][1] = L::Max(low0, high1);
    quad[h][2] = L::Min(low0, high1);
  }
#pragma GCC unroll 4
  for (int i = 0; i < Rows; ++i) top[i] = L::Max(quad[0][i], quad[1][Rows - 1 - i]);
}

// The n-th highest of the 8 x Rows lane tops (equal values count each): at
// least n distinct entries reach it, and it is the n-th highest key
// whenever no lane holds more than Rows of the n best. A value qualifies
// when at most 8 Rows - n values lie below it; the highest qualifying one
// is the floor. The loops have fixed counts so that the counts stay in
// registers.
template <class L, int Rows>
VQF_TARGET_AVX2 typename L::Vec FloorOfTops(const typename L::Vec key[kKeyRegisters], int n, typename L::Vec lowest) {
  using Score = typename L::Score;
  using Vec = typename L::Vec;
  constexpr int kValues = Rows * kLanes;
  Vec top[Rows];
  LaneTops<L, Rows>(key, top);
  alignas(32) Score value[kValues];
  __m256i below[Rows];
#pragma GCC unroll 4
  for (int r = 0; r < Rows; ++r) {
    L::Store(value + r * kLanes, top[r]);
    below[r] = _mm256_setzero_si256();
  }
  // Unrolled by four, each value is broadcast from memory. Fully unrolled,
  // the compiler took the values from the registers by shuffles instead
  // and, short of registers, spilled every compare to the stack and summed
  // them afterwards.
#pragma GCC unroll 4
  for (int h = 0; h < kValues; ++h) {
    const Vec other = L::Set1(value[h]);
#pragma GCC unroll 4
    for (int r = 0; r < Rows; ++r) below[r] = _mm256_sub_epi32(below[r], L::Greater(top[r], other));
  }
  const __m256i most_below = _mm256_set1_epi32(kValues - n + 1);
  Vec floor = lowest;
#pragma GCC unroll 4
  for (int r = 0; r < Rows; ++r)
    floor = L::Max(floor, L::Select(lowest, top[r], _mm256_cmpgt_epi32(most_below, below[r])));
  return L::AllMax(floor);
}

// A score that at least n keys reach; the lowest for n > 32. More rows let
// fewer entries through (for gaussian scores, n = 8: some 18, 8.6, 8.05 of
// 64 with 1, 2, 3 rows; n = 13: 16.8, 13.5 with 2, 3; n = 16: 28, 17.3,
// 16.2 with 2, 3, 4; scores recorded from encodes give about the same) but
// cost the square of their count; the ranking costs about the square of
// the contenders'. The row counts below were the faster ones for each n
// timed (3, 4, 8, 13, 16), on both kinds of scores.
template <class L>
VQF_TARGET_AVX2 typename L::Vec ScoreFloor(const typename L::Vec key[kKeyRegisters], int n, typename L::Vec lowest) {
  if (2 * n > kSearchEntries) return lowest;
  if (n <= 4) return FloorOfTops<L, 1>(key, n, lowest);
  if (n <= 13) return FloorOfTops<L, 2>(key, n, lowest);
  if (n <= 20) return FloorOfTops<L, 3>(key, n, lowest);
  return FloorOfTops<L, 4>(key, n, lowest);
}

// Entries whose key beats the sentinel and reaches the floor, in entry
// order, their scores padded with the sentinel to a whole register.
template <typename Score>
struct Contenders {
  int count;
  alignas(32) Score score[kSearchEntries + kLanes];
  int entry[kSearchEntries + kLanes];
};

// Lane indices of the set bits of every 8-bit mask, lowest first, one
// byte each: what a register's lanes are permuted by to move its chosen
// lanes to the front.
struct CompactionTable {
  uint64_t lanes[256];
  constexpr CompactionTable() : lanes() {
    for (int mask = 0; mask < 256; ++mask) {
      int chosen = 0;
      for (int lane = 0; lane < kLanes; ++lane)
        if (mask >> lane & 1) lanes[mask] |= static_cast<uint64_t>(lane) << (8 * chosen++);
    }
  }
};
constexpr CompactionTable kCompaction;

VQF_TARGET_AVX2 inline __m256i CompactionIndices(int mask) {
  return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompaction.lanes[mask])));
}

template <class L>
VQF_TARGET_AVX2 void GatherContenders(const typename L::Score *score, int n, typename L::Score sentinel,
                               Contenders<typename L::Score> &c) {
  using Vec = typename L::Vec;
  const Vec lowest = L::Set1(sentinel);
  // A score that does not beat the sentinel (NaN included) is the sentinel;
  // as the only change, a key equals its score wherever it can be chosen.
  // The scores were just stored, four to a store by the SSE2 loops of most
  // callers: a load of eight would span two stores and wait for both to
  // reach the cache, a load of four takes its values from the store.
  Vec key[kKeyRegisters];
#pragma GCC unroll 8
  for (int r = 0; r < kKeyRegisters; ++r) key[r] = L::Max(L::LoadHalves(score + r * kLanes), lowest);
  const Vec floor = ScoreFloor<L>(key, n, lowest);
  // Each register's chosen lanes, moved to the front, are stored where the
  // previous register's end; the lanes behind them are overwritten next.
  // The permutation's lane indices plus the register's first entry are the
  // chosen entries.
  int count = 0;
#pragma GCC unroll 8
  for (int r = 0; r < kKeyRegisters; ++r) {
    const int in = LaneBits(_mm256_andnot_si256(L::Greater(floor, key[r]), L::Greater(key[r], lowest)));
    const __m256i lanes = CompactionIndices(in);
    L::Store(c.score + count, L::Permute(key[r], lanes));
    const __m256i entries = _mm256_add_epi32(lanes, _mm256_set1_epi32(r * kLanes));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(c.entry + count), entries);
    count += __builtin_popcount(static_cast<unsigned>(in));
  }
  c.count = count;
  L::Store(c.score + count, lowest);
}

// rank[i]: contenders with a higher score than contender i, for Regs
// registers of eight contenders at once (one broadcast score compared with
// all of them). Padding lanes get counts too, never read. The broadcasts
// stop at the last contender, not at the end of its register: the padding
// (the sentinel) is never higher, and the loop's count varies from call to
// call either way.
template <class L, int Regs>
VQF_TARGET_AVX2 void HigherCountsOf(const typename L::Score *score, int first, int count, int32_t *rank) {
  typename L::Vec own[Regs];
  __m256i higher[Regs];
#pragma GCC unroll 4
  for (int r = 0; r < Regs; ++r) {
    own[r] = L::Load(score + first + r * kLanes);
    higher[r] = _mm256_setzero_si256();
  }
  for (int j = 0; j < count; ++j) {
    const typename L::Vec other = L::Set1(score[j]);
#pragma GCC unroll 4
    for (int r = 0; r < Regs; ++r) higher[r] = _mm256_sub_epi32(higher[r], L::Greater(other, own[r]));
  }
#pragma GCC unroll 4
  for (int r = 0; r < Regs; ++r)
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(rank + first + r * kLanes), higher[r]);
}

template <class L>
VQF_TARGET_AVX2 void HigherCounts(const Contenders<typename L::Score> &c, int32_t *rank) {
  const int padded = (c.count + kLanes - 1) / kLanes * kLanes;
  int first = 0;
  for (; first + 4 * kLanes <= padded; first += 4 * kLanes) HigherCountsOf<L, 4>(c.score, first, c.count, rank);
  switch ((padded - first) / kLanes) {
    case 3: return HigherCountsOf<L, 3>(c.score, first, c.count, rank);
    case 2: return HigherCountsOf<L, 2>(c.score, first, c.count, rank);
    case 1: return HigherCountsOf<L, 1>(c.score, first, c.count, rank);
    default: return;
  }
}

// As KeepBestRanked of the portable form: distinct ranks place the
// contenders directly, a rank taken twice (equal scores) replays the
// insertions on the contenders. Every contender is written at its rank, so
// the slots from count on may hold those ranked below the list.
template <class L>
VQF_TARGET_AVX2 void KeepBestInLanes(const typename L::Score *score, const int *polarity, int n, typename L::Score sentinel,
                              CandidateList<typename L::Score> &list) {
  Contenders<typename L::Score> c;
  GatherContenders<L>(score, n, sentinel, c);
  alignas(32) int32_t rank[kSearchEntries + kLanes];
  HigherCounts<L>(c, rank);
  uint64_t ranks_taken = 0;
  for (int i = 0; i < c.count; ++i) {
    const int p = rank[i];
    list.entry[p] = c.entry[i];
    list.score[p] = c.score[i];
    list.polarity[p] = polarity[c.entry[i]];
    ranks_taken |= uint64_t{1} << p;
  }
  const uint64_t all_ranks = c.count == kSearchEntries ? ~uint64_t{0} : (uint64_t{1} << c.count) - 1;
  if (ranks_taken != all_ranks) {
    StartCandidateList(sentinel, list);
    for (int i = 0; i < c.count; ++i) InsertCandidate(c.entry[i], c.score[i], polarity[c.entry[i]], n, list);
    return;
  }
  CloseRankedList(c.count, n, sentinel, list);
}

}  // namespace

VQF_TARGET_AVX2 void KeepBestFixedCandidatesAvx2(const int32_t *score, const int *polarity, int n, FixedCandidates &list) {
  KeepBestInLanes<FixedLanes>(score, polarity, n, std::numeric_limits<int32_t>::min(), list);
}

VQF_TARGET_AVX2 void KeepBestFloatCandidatesAvx2(const float *score, const int *polarity, int n, FloatCandidates &list) {
  KeepBestInLanes<FloatLanes>(score, polarity, n, kFloatSentinel, list);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
