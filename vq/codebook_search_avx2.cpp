// AVX2 kernels of the fixed-point search: 16 lanes of 16 bits per
// instruction, with the entry sums and the joint search on lane pairs of
// eight entries per register instead of on rows. They cover whole groups
// of 16 lanes (or pairs), including the lanes from length up to the next
// multiple of 16; those are zero in the target and weight (ConvertTarget,
// up to kFixedRowStride = 6 x 16), so they add nothing, and z, written by
// this form's weighted_row, is zero there too. 32-bit lane sums wrap, and
// wrapping addition gives the same integers in any order, so the results
// equal the portable kernels' bit for bit. Compiled for AVX2 function by
// function and run only where the processor has it (HasAvx2()).

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>
#include <limits>

#include "vq/codebook_search.h"
#include "vq/codebook_search_internal.h"

#define VQF_AVX2 __attribute__((target("avx2")))

namespace vqf {
namespace {

static_assert(kFixedRowStride % 16 == 0, "rows hold whole groups of 16 lanes");

int LaneGroups(int length) { return (length + 15) / 16; }

VQF_AVX2 __m256i Load(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

// Eight entries per register, by lane pairs: each multiply-add takes the
// target's pair (2j, 2j + 1), broadcast, against that pair of eight
// entries, so the sums come out per entry with no horizontal adds. The
// target is zero past its length, so the last pair of an odd length adds
// nothing more.
VQF_AVX2 void EntrySumsAvx2(const FixedTarget &target, const FixedCodebook &book, int32_t *correlation,
                            int32_t *energy) {
  constexpr int kEntriesPerRegister = 8;
  const int pairs = (target.length + 1) / 2;
  for (int e = 0; e < kSearchEntries; e += kEntriesPerRegister) {
    __m256i c = _mm256_setzero_si256(), q = _mm256_setzero_si256();
    for (int j = 0; j < pairs; ++j) {
      int32_t t_pair, u_pair;
      std::memcpy(&t_pair, target.target16 + 2 * j, sizeof t_pair);
      std::memcpy(&u_pair, target.weight16 + 2 * j, sizeof u_pair);
      const __m256i rows = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(book.row_pairs[j][e]));
      const __m256i squares = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(book.square_pairs[j][e]));
      c = _mm256_add_epi32(c, _mm256_madd_epi16(_mm256_set1_epi32(t_pair), rows));
      q = _mm256_add_epi32(q, _mm256_madd_epi16(_mm256_set1_epi32(u_pair), squares));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(correlation + e), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(energy + e), q);
  }
}

VQF_AVX2 void WeightedRowAvx2(const FixedTarget &target, const int16_t *row, bool negate, int16_t *z) {
  const int groups = LaneGroups(target.length);
  const __m256i zero = _mm256_setzero_si256();
  for (int g = 0; g < groups; ++g) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(target.weight16 + 16 * g));
    __m256i high = _mm256_mulhi_epi16(w, Load(row + 16 * g));
    if (negate) high = _mm256_sub_epi16(zero, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(z + 16 * g), high);
  }
}

// The least of the eight lanes.
VQF_AVX2 int32_t LeastLane(__m256i v) {
  __m128i half = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  half = _mm_min_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
  half = _mm_min_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(half);
}

// The first of registers x 8 values equal to value (one of them is).
VQF_AVX2 int FirstLaneEqual(const int32_t *values, int registers, int32_t value) {
  const __m256i target = _mm256_set1_epi32(value);
  for (int r = 0; r < registers; ++r) {
    const __m256i equal =
        _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i *>(values + 8 * r)), target);
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(equal));
    if (mask != 0) return 8 * r + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return 0;
}

// The joint search on list1's candidates gathered by lane pairs (as the
// codebook's row_pairs, eight candidates per register): the cross sums of
// one row of list0 against all of them come from one multiply-add per
// lane pair and group of eight, with no horizontal adds, and their errors
// from the same few instructions per register, with their least kept in
// a register beside them; the first pair of least error is then the one
// of BestPairByRows.
VQF_AVX2 PairChoice BestPairAvx2(const FixedTarget &target, const FixedCodebook &book0, const FixedCandidates &list0,
                                 int count0, const FixedCodebook &book1, const FixedCandidates &list1, int count1,
                                 int shift) {
  constexpr int kPerRegister = 8;
  const int pairs = (target.length + 1) / 2;
  const int registers = (count1 + kPerRegister - 1) / kPerRegister;
  // Candidates past count1 repeat the last one; their errors are not read.
  alignas(32) int32_t gathered[kFixedRowStride / 2][kMaxCandidates];
  alignas(32) int32_t flip[kMaxCandidates], score1[kMaxCandidates];
  for (int b = 0; b < registers * kPerRegister; ++b) {
    const int from = b < count1 ? b : count1 - 1;
    const int entry = list1.entry[from];
    for (int j = 0; j < pairs; ++j) std::memcpy(&gathered[j][b], book1.row_pairs[j][entry], sizeof(int32_t));
    flip[b] = list1.polarity[from] < 0 ? -1 : 0;
    score1[b] = list1.score[from];
  }
  const __m128i left = _mm_cvtsi32_si128(shift >= 0 ? shift : 0);
  const __m128i right = _mm_cvtsi32_si128(shift >= 0 ? 0 : -shift);  // 32 or more fills with the sign, as 31
  PairChoice best = {std::numeric_limits<int32_t>::max(), 0, 0};
  alignas(32) int16_t z[kFixedRowStride];
  alignas(32) int32_t error[kMaxCandidates];
  for (int a = 0; a < count0; ++a) {
    WeightedRowAvx2(target, book0.rows_q0 + list0.entry[a] * kFixedRowStride, list0.polarity[a] < 0, z);
    const __m256i score0 = _mm256_set1_epi32(list0.score[a]);
    __m256i least = _mm256_set1_epi32(std::numeric_limits<int32_t>::max());
    for (int r = 0; r < registers; ++r) {
      __m256i cross = _mm256_setzero_si256();
      for (int j = 0; j < pairs; ++j) {
        int32_t z_pair;
        std::memcpy(&z_pair, z + 2 * j, sizeof z_pair);
        const __m256i candidates = _mm256_load_si256(reinterpret_cast<const __m256i *>(&gathered[j][r * kPerRegister]));
        cross = _mm256_add_epi32(cross, _mm256_madd_epi16(_mm256_set1_epi32(z_pair), candidates));
      }
      const __m256i shifted = _mm256_sra_epi32(_mm256_sll_epi32(cross, left), right);
      const __m256i f = _mm256_load_si256(reinterpret_cast<const __m256i *>(flip + r * kPerRegister));
      const __m256i s1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(score1 + r * kPerRegister));
      const __m256i x = _mm256_sub_epi32(_mm256_xor_si256(shifted, f), f);
      const __m256i e = _mm256_sub_epi32(_mm256_sub_epi32(x, score0), s1);
      _mm256_store_si256(reinterpret_cast<__m256i *>(error + r * kPerRegister), e);
      least = _mm256_min_epi32(least, e);
    }
    // The row's least error, and only when it beats the best so far the
    // first candidate that has it: the same pair as a walk over the row
    // keeping the first strictly smaller error. The repeats past count1
    // come after the candidate they repeat.
    const int32_t row_least = LeastLane(least);
    if (row_least < best.error) best = {row_least, a, FirstLaneEqual(error, registers, row_least)};
  }
  return best;
}

}  // namespace

// The joint search does not take the cross sums one candidate row at a
// time; the kernel set keeps the SSE2 ones, which read z up to the next
// multiple of 8 lanes, within what WeightedRowAvx2 writes.
const FixedKernels kAvx2Kernels = {EntrySumsAvx2, WeightedRowAvx2, CrossSumsSse2, BestPairAvx2};

}  // namespace vqf

#endif  // defined(__x86_64__)
