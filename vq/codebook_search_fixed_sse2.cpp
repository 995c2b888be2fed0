// SSE2 kernels of the fixed-point search: 8 lanes of 16 bits per
// instruction, sums in 32-bit lanes. They cover whole groups of 8 lanes,
// including the lanes from length up to the next multiple of 8; those are
// zero in the target and weight (ConvertTarget), so they add nothing and
// the results equal the portable kernels' bit for bit. _mm_madd_epi16 adds
// two products per lane before the 32-bit accumulation, which wraps the
// same way as adding them one by one (the only overflowing pair,
// 2 x (-32768)^2, gives -2^31 either way).

#if defined(__x86_64__)

#include <emmintrin.h>

#include "vq/codebook_search.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

int LaneGroups(int length) { return (length + 7) / 8; }

__m128i Load(const int16_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }

// The lane sums of four accumulators, in order.
__m128i SumLanes(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// sums[i] = x . rows[i] over groups of 8 lanes, four rows at once.
void DotFour(const int16_t *x, int groups, const int16_t *const rows[4], int32_t sums[4]) {
  __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  for (int g = 0; g < groups; ++g) {
    const __m128i xv = Load(x + 8 * g);
    for (int i = 0; i < 4; ++i) acc[i] = _mm_add_epi32(acc[i], _mm_madd_epi16(xv, Load(rows[i] + 8 * g)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(sums), SumLanes(acc[0], acc[1], acc[2], acc[3]));
}

void EntrySumsSse2(const FixedTarget &target, const FixedCodebook &book, int32_t *correlation, int32_t *energy) {
  const int groups = LaneGroups(target.length);
  for (int e = 0; e < kSearchEntries; e += 4) {
    const int16_t *rows[4], *squares[4];
    for (int i = 0; i < 4; ++i) {
      rows[i] = book.rows_q0 + (e + i) * kFixedRowStride;
      squares[i] = book.squares_q_neg12 + (e + i) * kFixedRowStride;
    }
    DotFour(target.target16, groups, rows, correlation + e);
    DotFour(target.weight16, groups, squares, energy + e);
  }
}

void WeightedRowSse2(const FixedTarget &target, const int16_t *row, bool negate, int16_t *z) {
  const int groups = LaneGroups(target.length);
  const __m128i zero = _mm_setzero_si128();
  for (int g = 0; g < groups; ++g) {
    __m128i high = _mm_mulhi_epi16(Load(target.weight16 + 8 * g), Load(row + 8 * g));
    if (negate) high = _mm_sub_epi16(zero, high);
    _mm_store_si128(reinterpret_cast<__m128i *>(z + 8 * g), high);
  }
}

PairChoice BestPairSse2(const FixedTarget &target, const FixedCodebook &book0, const FixedCandidates &list0,
                        int count0, const FixedCodebook &book1, const FixedCandidates &list1, int count1, int shift) {
  return BestPairByRows(kSse2Kernels, target, book0, list0, count0, book1, list1, count1, shift);
}

}  // namespace

void CrossSumsSse2(int length, const int16_t *z, const FixedCodebook &book, const int *entries, int count,
                   int32_t *sums) {
  const int groups = LaneGroups(length);
  for (int i = 0; i < count; i += 4) {
    // A last group of fewer than four repeats its last row.
    const int16_t *rows[4];
    for (int j = 0; j < 4; ++j) {
      const int index = i + j < count ? i + j : count - 1;
      rows[j] = book.rows_q0 + entries[index] * kFixedRowStride;
    }
    int32_t four[4];
    DotFour(z, groups, rows, four);
    for (int j = 0; j < 4 && i + j < count; ++j) sums[i + j] = four[j];
  }
}

const FixedKernels kSse2Kernels = {EntrySumsSse2, WeightedRowSse2, CrossSumsSse2, BestPairSse2};

}  // namespace vqf

#endif  // defined(__x86_64__)
