// AVX2 kernels of the fixed-point search: 16 lanes of 16 bits per
// instruction, with the entry sums and the joint search on lane pairs of
// eight entries (codebook entries, or rows of list0) per register instead
// of on rows, and the conversions to 16 bits eight values at a time. They
// cover whole groups of 16 lanes (or pairs), including the lanes from
// length up to the next multiple of 16; those are zero in the target and
// weight (ConvertTarget, up to kFixedRowStride = 6 x 16), so they add
// nothing, and z, written by this form's weighted_row, is zero there too.
// 32-bit lane sums wrap, and wrapping addition gives the same integers in
// any order, so the results equal the portable kernels' bit for bit.
// Compiled for AVX2 function by function and run only where Simd()
// has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/cpu_features.h"
#include "vq/codebook_search.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

static_assert(kFixedRowStride % 16 == 0, "rows hold whole groups of 16 lanes");
static_assert(sizeof(int) == sizeof(int32_t), "polarities are stored as 32-bit lanes");

int LaneGroups(int length) { return (length + 15) / 16; }

VQF_TARGET_AVX2 __m256i Load(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

// Eight entries per register, by lane pairs: each multiply-add takes the
// target's pair (2j, 2j + 1), broadcast, against that pair of eight
// entries, so the sums come out per entry with no horizontal adds. The
// target is zero past its length, so the last pair of an odd length adds
// nothing more. Half the entries at a time (32, four registers each of
// correlations and energies), so that each broadcast serves four.
constexpr int kHalfRegisters = kSearchEntries / 16;

VQF_TARGET_AVX2 inline __attribute__((always_inline)) void HalfEntrySums(const FixedTarget &target,
                                                                  const FixedCodebook &book, int first,
                                                                  __m256i (&c)[kHalfRegisters],
                                                                  __m256i (&q)[kHalfRegisters]) {
  const int pairs = (target.length + 1) / 2;
  for (int g = 0; g < kHalfRegisters; ++g) c[g] = q[g] = _mm256_setzero_si256();
  for (int j = 0; j < pairs; ++j) {
    int32_t t_pair, u_pair;
    std::memcpy(&t_pair, target.target16 + 2 * j, sizeof t_pair);
    std::memcpy(&u_pair, target.weight16 + 2 * j, sizeof u_pair);
    const __m256i t = _mm256_set1_epi32(t_pair), u = _mm256_set1_epi32(u_pair);
    for (int g = 0; g < kHalfRegisters; ++g) {
      const int e = first + 8 * g;
      const __m256i rows = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(book.row_pairs[j][e]));
      const __m256i squares = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(book.square_pairs[j][e]));
      c[g] = _mm256_add_epi32(c[g], _mm256_madd_epi16(t, rows));
      q[g] = _mm256_add_epi32(q[g], _mm256_madd_epi16(u, squares));
    }
  }
}

VQF_TARGET_AVX2 void EntrySumsAvx2(const FixedTarget &target, const FixedCodebook &book, int32_t *correlation,
                            int32_t *energy) {
  for (int first = 0; first < kSearchEntries; first += kSearchEntries / 2) {
    __m256i c[kHalfRegisters], q[kHalfRegisters];
    HalfEntrySums(target, book, first, c, q);
    for (int g = 0; g < kHalfRegisters; ++g) {
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(correlation + first + 8 * g), c[g]);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(energy + first + 8 * g), q[g]);
    }
  }
}

VQF_TARGET_AVX2 void WeightedRowAvx2(const FixedTarget &target, const int16_t *row, bool negate, int16_t *z) {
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
VQF_TARGET_AVX2 int32_t LeastLane(__m256i v) {
  __m128i half = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  half = _mm_min_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
  half = _mm_min_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(half);
}

// The first of registers x 8 values equal to value (one of them is).
VQF_TARGET_AVX2 int FirstLaneEqual(const int32_t *values, int registers, int32_t value) {
  const __m256i target = _mm256_set1_epi32(value);
  for (int r = 0; r < registers; ++r) {
    const __m256i equal =
        _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i *>(values + 8 * r)), target);
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(equal));
    if (mask != 0) return 8 * r + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return 0;
}

// Rows of list0 as the joint search takes them: lane pair j of z for
// eight rows per register, z[r][j] holding lanes 2j and 2j + 1 of rows
// 8r .. 8r + 7, each already negated for a negative polarity.
struct RowPairs {
  __m256i z[kMaxCandidates / 8][kFixedRowStride / 2];
};

// Lanes first .. first + 7 of a list's values, those from count on
// repeating the one at count - 1, read with one load (not assembled from
// single stores, which a wide load would wait for).
VQF_TARGET_AVX2 __m256i ListLanes(const int32_t *values, int first, int count) {
  const __m256i lanes = _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i past = _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(count - 1));
  const __m256i listed = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(values + first));
  return _mm256_blendv_epi8(listed, _mm256_set1_epi32(values[count - 1]), past);
}

// z of eight rows of list0, from the first of them (the rows past count0
// repeat the last one): each group of 16 lanes is the high half of
// weight x row, one register per row, turned by an 8 x 8 transpose of
// 32-bit lane pairs into one register per lane pair.
VQF_TARGET_AVX2 void EightRowPairs(const FixedTarget &target, const FixedCodebook &book0, const FixedCandidates &list0,
                            int first, int count0, __m256i *z) {
  const int16_t *rows[8];
  for (int i = 0; i < 8; ++i) rows[i] = book0.rows_q0 + list0.entry[first + i < count0 ? first + i : count0 - 1] * kFixedRowStride;
  // (x ^ -1) - (-1) negates each 16-bit half: the high halves lie within
  // -16384 .. 16384, so as in the portable form no negation overflows.
  const __m256i flip = _mm256_srai_epi32(ListLanes(list0.polarity, first, count0), 31);
  const int groups = LaneGroups(target.length);
  for (int g = 0; g < groups; ++g) {
    const __m256i w = Load(target.weight16 + 16 * g);
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = _mm256_mulhi_epi16(w, Load(rows[i] + 16 * g));
    // Lane pairs 0-3 in the low half of each row, 4-7 in the high half.
    const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    const __m256i u[8] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                          _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3),
                          _mm256_unpacklo_epi64(t4, t6), _mm256_unpackhi_epi64(t4, t6),
                          _mm256_unpacklo_epi64(t5, t7), _mm256_unpackhi_epi64(t5, t7)};
    for (int p = 0; p < 4; ++p) {
      const __m256i low = _mm256_permute2x128_si256(u[p], u[p + 4], 0x20);
      const __m256i high = _mm256_permute2x128_si256(u[p], u[p + 4], 0x31);
      z[8 * g + p] = _mm256_sub_epi16(_mm256_xor_si256(low, flip), flip);
      z[8 * g + p + 4] = _mm256_sub_epi16(_mm256_xor_si256(high, flip), flip);
    }
  }
}

// Cands candidates of list1 from b on against Regs registers of rows:
// each candidate's lane pairs are broadcast from its codebook row and taken
// against the rows' pairs by one multiply-add per register, so the cross
// sums come out per row with no horizontal adds. The candidates enter each
// lane's least error in list order.
template <int Regs, int Cands>
VQF_TARGET_AVX2 inline __attribute__((always_inline)) void CandidatesAgainstRows(
    const __m256i (*z)[kFixedRowStride / 2], const __m256i *score0, int pairs, const FixedCodebook &book1,
    const FixedCandidates &list1, int b, const int32_t *flip1, const int32_t *offset1, __m128i left, __m128i right,
    __m256i (&least)[Regs], __m256i (&position)[Regs]) {
  const int16_t *row[Cands];
  __m256i cross[Cands][Regs];
  for (int c = 0; c < Cands; ++c) {
    row[c] = book1.rows_q0 + list1.entry[b + c] * kFixedRowStride;
    for (int r = 0; r < Regs; ++r) cross[c][r] = _mm256_setzero_si256();
  }
  for (int j = 0; j < pairs; ++j) {
    for (int c = 0; c < Cands; ++c) {
      int32_t y_pair;
      std::memcpy(&y_pair, row[c] + 2 * j, sizeof y_pair);
      const __m256i y = _mm256_set1_epi32(y_pair);
      for (int r = 0; r < Regs; ++r) cross[c][r] = _mm256_add_epi32(cross[c][r], _mm256_madd_epi16(z[r][j], y));
    }
  }
  for (int c = 0; c < Cands; ++c) {
    const __m256i f = _mm256_set1_epi32(flip1[b + c]);
    const __m256i offset = _mm256_set1_epi32(offset1[b + c]);
    const __m256i candidate = _mm256_set1_epi32(b + c);
    for (int r = 0; r < Regs; ++r) {
      const __m256i shifted = _mm256_sra_epi32(_mm256_sll_epi32(cross[c][r], left), right);
      const __m256i e = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_xor_si256(shifted, f), score0[r]), offset);
      const __m256i smaller = _mm256_cmpgt_epi32(least[r], e);
      least[r] = _mm256_min_epi32(least[r], e);
      position[r] = _mm256_blendv_epi8(position[r], candidate, smaller);
    }
  }
}

// Per lane (row of list0) the least error over list1's candidates and the
// first candidate that has it, for Regs registers of rows at once, two
// candidates at a time (one load of the rows' pairs serves both).
template <int Regs>
VQF_TARGET_AVX2 void LeastOverList1(const __m256i (*z)[kFixedRowStride / 2], const __m256i *score0, int pairs,
                             const FixedCodebook &book1, const FixedCandidates &list1, int count1,
                             const int32_t *flip1, const int32_t *offset1, __m128i left, __m128i right,
                             int32_t *least_out, int32_t *position_out) {
  __m256i least[Regs], position[Regs];
  for (int r = 0; r < Regs; ++r) {
    least[r] = _mm256_set1_epi32(std::numeric_limits<int32_t>::max());
    position[r] = _mm256_setzero_si256();
  }
  int b = 0;
  for (; b + 2 <= count1; b += 2)
    CandidatesAgainstRows<Regs, 2>(z, score0, pairs, book1, list1, b, flip1, offset1, left, right, least, position);
  if (b < count1)
    CandidatesAgainstRows<Regs, 1>(z, score0, pairs, book1, list1, b, flip1, offset1, left, right, least, position);
  for (int r = 0; r < Regs; ++r) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(least_out + 8 * r), least[r]);
    _mm256_store_si256(reinterpret_cast<__m256i *>(position_out + 8 * r), position[r]);
  }
}

// The joint search with list0's rows in lanes, eight per register, and
// list1's candidates one after the other: each lane keeps the least error
// of its row and the first candidate that reaches it, so no register is
// reduced across lanes until the end. The first pair in list order of
// least error has the least error of all lanes, in the first row (lane)
// that has it, at that lane's first candidate. Rows past count0 repeat
// the last one, after it in lane order.
VQF_TARGET_AVX2 PairChoice BestPairAvx2(const FixedTarget &target, const FixedCodebook &book0, const FixedCandidates &list0,
                                 int count0, const FixedCodebook &book1, const FixedCandidates &list1, int count1,
                                 int shift) {
  constexpr int kPerRegister = 8;
  const int pairs = (target.length + 1) / 2;
  const int registers = (count0 + kPerRegister - 1) / kPerRegister;
  alignas(32) RowPairs rows;
  __m256i scores[kMaxCandidates / kPerRegister];
  for (int r = 0; r < registers; ++r) {
    EightRowPairs(target, book0, list0, r * kPerRegister, count0, rows.z[r]);
    scores[r] = ListLanes(list0.score, r * kPerRegister, count0);
  }
  // ((s ^ f) - f) - score0 - score1 as (s ^ f) - score0 - (f + score1),
  // wrapping alike.
  int32_t flip1[kMaxCandidates], offset1[kMaxCandidates];
  for (int b = 0; b < count1; ++b) {
    flip1[b] = list1.polarity[b] < 0 ? -1 : 0;
    offset1[b] = static_cast<int32_t>(static_cast<uint32_t>(flip1[b]) + static_cast<uint32_t>(list1.score[b]));
  }
  const __m128i left = _mm_cvtsi32_si128(shift >= 0 ? shift : 0);
  const __m128i right = _mm_cvtsi32_si128(shift >= 0 ? 0 : -shift);  // 32 or more fills with the sign, as 31
  alignas(32) int32_t least[kMaxCandidates], position[kMaxCandidates];
  int r = 0;
  for (; r + 2 <= registers; r += 2)
    LeastOverList1<2>(rows.z + r, scores + r, pairs, book1, list1, count1, flip1, offset1, left, right,
                      least + kPerRegister * r, position + kPerRegister * r);
  if (r < registers)
    LeastOverList1<1>(rows.z + r, scores + r, pairs, book1, list1, count1, flip1, offset1, left, right,
                      least + kPerRegister * r, position + kPerRegister * r);
  __m256i all = _mm256_set1_epi32(std::numeric_limits<int32_t>::max());
  for (int q = 0; q < registers; ++q)
    all = _mm256_min_epi32(all, _mm256_load_si256(reinterpret_cast<const __m256i *>(least + kPerRegister * q)));
  const int32_t error = LeastLane(all);
  const int a = FirstLaneEqual(least, registers, error);
  return {error, a, position[a]};
}

// Fixed16 of four values in double lanes, branch for branch as flags:
// values that would saturate (NaN among them) are first put at the bound,
// the truncation and the remainder are exact, a rounding past 32767 or
// -32768 is clamped after it, and saturated collects every lane that met a
// bound. The results are integers, so the conversion to 32 bits is exact.
VQF_TARGET_AVX2 __m128i Fixed16Quad(__m128 values, __m256d scale, bool rounds, __m256d &saturated) {
  const __m256d scaled = _mm256_mul_pd(_mm256_cvtps_pd(values), scale);
  const __m256d high = _mm256_cmp_pd(scaled, _mm256_set1_pd(32768.0), _CMP_NLT_UQ);
  const __m256d low = _mm256_cmp_pd(scaled, _mm256_set1_pd(-32769.0), _CMP_LE_OQ);
  __m256d bounded = _mm256_blendv_pd(scaled, _mm256_set1_pd(32767.0), high);
  bounded = _mm256_blendv_pd(bounded, _mm256_set1_pd(-32768.0), low);
  __m256d whole = _mm256_round_pd(bounded, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  if (rounds) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d remainder = _mm256_sub_pd(bounded, whole);
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(remainder, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
    const __m256d down = _mm256_and_pd(_mm256_cmp_pd(remainder, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
    whole = _mm256_sub_pd(_mm256_add_pd(whole, up), down);
  }
  const __m256d clamped = _mm256_max_pd(_mm256_min_pd(whole, _mm256_set1_pd(32767.0)), _mm256_set1_pd(-32768.0));
  saturated = _mm256_or_pd(saturated, _mm256_or_pd(_mm256_or_pd(high, low), _mm256_cmp_pd(clamped, whole, _CMP_NEQ_OQ)));
  return _mm256_cvtpd_epi32(clamped);
}

// Eight values of Fixed16, 16-bit: the 32-bit results lie within the
// 16-bit range, so the saturating pack only narrows them.
// Lanes k .. k + 7 of v, 0 from n on; no lane at or past n is read.
VQF_TARGET_AVX2 __m256 LoadOctet(const float *v, int k, int n) {
  if (k + 8 <= n) return _mm256_loadu_ps(v + k);
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  return _mm256_maskload_ps(v + k, mask);
}

VQF_TARGET_AVX2 __m128i Fixed16Octet(__m256 values, __m256d scale, bool rounds, __m256d &saturated) {
  const __m128i low = Fixed16Quad(_mm256_castps256_ps128(values), scale, rounds, saturated);
  const __m128i high = Fixed16Quad(_mm256_extractf128_ps(values, 1), scale, rounds, saturated);
  return _mm_packs_epi32(low, high);
}

}  // namespace

// PreselectFixed's scores from the sums in registers. A count of 32 or
// more shifts in the sign, as a shift by 31; a count of 0 shifts nothing,
// so one expression covers a > b, b > a and a = b.
VQF_TARGET_AVX2 void EntryScoresAvx2(const FixedTarget &target, const FixedCodebook &book, bool polarity_bit,
                              int32_t *score, int *polarity) {
  const int a = target.target_exponent - 2, b = target.weight_exponent - 12;
  const __m128i correlation_shift = _mm_cvtsi32_si128(a > b ? a - b : 0);
  const __m128i energy_shift = _mm_cvtsi32_si128(b > a ? b - a : 0);
  const __m256i may_flip = _mm256_set1_epi32(polarity_bit ? -1 : 0);
  const __m256i one = _mm256_set1_epi32(1);
  for (int first = 0; first < kSearchEntries; first += kSearchEntries / 2) {
    __m256i c[kHalfRegisters], q[kHalfRegisters];
    HalfEntrySums(target, book, first, c, q);
    for (int g = 0; g < kHalfRegisters; ++g) {
      // All ones where the polarity turns negative (c <= 0): (c ^ flip) -
      // flip negates with wrap, and flip | 1 is the polarity.
      const __m256i flip = _mm256_and_si256(may_flip, _mm256_cmpgt_epi32(one, c[g]));
      const __m256i signed_c = _mm256_sub_epi32(_mm256_xor_si256(c[g], flip), flip);
      const __m256i s = _mm256_sub_epi32(_mm256_sra_epi32(signed_c, correlation_shift),
                                         _mm256_sra_epi32(q[g], energy_shift));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(score + first + 8 * g), s);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(polarity + first + 8 * g), _mm256_or_si256(flip, one));
    }
  }
}

// Eight values at a time; a last group of fewer is read through a mask
// (no lane past n is touched) and only its n values are written.
VQF_TARGET_AVX2 int ConvertToFixed16Avx2(int n, const float *v, int exponent, int16_t *out) {
  const __m256d scale = _mm256_set1_pd(std::ldexp(1.0, exponent));
  const bool rounds = exponent >= 0;
  __m256d saturated = _mm256_setzero_pd();
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i fixed = Fixed16Octet(_mm256_loadu_ps(v + k), scale, rounds, saturated);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), fixed);
  }
  if (k < n) {
    alignas(16) int16_t last[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(last),
                    Fixed16Octet(LoadOctet(v, k, n), scale, rounds, saturated));
    std::memcpy(out + k, last, sizeof(int16_t) * static_cast<std::size_t>(n - k));
  }
  return _mm256_movemask_pd(saturated) != 0 || exponent < 0 || exponent > 15 ? -1 : 0;
}

namespace {

VQF_TARGET_AVX2 int VectorExponentAvx2(int n, const float *v) {
  const __m256i magnitude_bits = _mm256_set1_epi32(0x7fffffff), infinity = _mm256_set1_epi32(kInfinityBits);
  __m256i largest = _mm256_setzero_si256();
  for (int k = 0; k < n; k += 8) {
    const __m256i magnitude = _mm256_and_si256(_mm256_castps_si256(LoadOctet(v, k, n)), magnitude_bits);
    largest = _mm256_max_epi32(largest, _mm256_andnot_si256(_mm256_cmpgt_epi32(magnitude, infinity), magnitude));
  }
  __m128i half = _mm_max_epi32(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
  half = _mm_max_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
  half = _mm_max_epi32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)));
  return ExponentOfMagnitudeBits(_mm_cvtsi128_si32(half));
}

// Fixed16 of eight values in float lanes, for a scale 2^exponent that is a
// normal float: v x scale is then exact unless it overflows (to an
// infinity, which saturates as the larger double does) or falls below the
// normal range (far below 1/2, so 0 either way). The truncation, the
// remainder and the step of one are exact as in double, and min and max
// clamp a NaN to 32767 as the double form's first bound does.
VQF_TARGET_AVX2 __m128i Fixed16FloatOctet(__m256 values, __m256 scale, bool rounds) {
  const __m256 scaled = _mm256_mul_ps(values, scale);
  __m256 whole = _mm256_round_ps(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  if (rounds) {
    const __m256 one = _mm256_set1_ps(1.f);
    const __m256 remainder = _mm256_sub_ps(scaled, whole);
    const __m256 up = _mm256_and_ps(_mm256_cmp_ps(remainder, _mm256_set1_ps(0.5f), _CMP_GE_OQ), one);
    const __m256 down = _mm256_and_ps(_mm256_cmp_ps(remainder, _mm256_set1_ps(-0.5f), _CMP_LE_OQ), one);
    whole = _mm256_sub_ps(_mm256_add_ps(whole, up), down);
  }
  const __m256 clamped = _mm256_max_ps(_mm256_min_ps(whole, _mm256_set1_ps(32767.f)), _mm256_set1_ps(-32768.f));
  const __m256i fixed = _mm256_cvttps_epi32(clamped);
  return _mm_packs_epi32(_mm256_castsi256_si128(fixed), _mm256_extracti128_si256(fixed, 1));
}

// ConvertToFixed16 of v into whole groups of eight, the lanes from n to the
// group's end 0 (read as 0 through the mask). The exponents of a target
// lie within -114 .. 14 when it is finite (2^exponent a normal float),
// down to -294 with an infinity in it (in double then).
VQF_TARGET_AVX2 void ConvertGroups(int n, const float *v, int exponent, int16_t *out) {
  const bool rounds = exponent >= 0;
  if (exponent >= -126) {
    const __m256 scale = _mm256_castsi256_ps(_mm256_set1_epi32((127 + exponent) << 23));
    for (int k = 0; k < n; k += 8)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), Fixed16FloatOctet(LoadOctet(v, k, n), scale, rounds));
    return;
  }
  const __m256d scale = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<int64_t>(1023 + exponent) << 52));
  __m256d saturated = _mm256_setzero_pd();
  for (int k = 0; k < n; k += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), Fixed16Octet(LoadOctet(v, k, n), scale, rounds, saturated));
}

}  // namespace

VQF_TARGET_AVX2 void ConvertTargetAvx2(int length, const float *target, const float *weight, FixedTarget &fixed) {
  fixed.length = length;
  fixed.target_exponent = VectorExponentAvx2(length, target) - 1;
  fixed.weight_exponent = VectorExponentAvx2(length, weight) - 1;
  ConvertGroups(length, target, fixed.target_exponent, fixed.target16);
  ConvertGroups(length, weight, fixed.weight_exponent, fixed.weight16);
  const __m128i zero = _mm_setzero_si128();
  for (int k = (length + 7) / 8 * 8; k < kFixedRowStride; k += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(fixed.target16 + k), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(fixed.weight16 + k), zero);
  }
}

// The joint search does not take the cross sums one candidate row at a
// time; the kernel set keeps the SSE2 ones, which read z up to the next
// multiple of 8 lanes, within what WeightedRowAvx2 writes.
const FixedKernels kAvx2Kernels = {EntrySumsAvx2, WeightedRowAvx2, CrossSumsSse2, BestPairAvx2};

}  // namespace vqf

#endif  // defined(__x86_64__)
