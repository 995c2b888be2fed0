// 16-bit fixed-point search: conversions, the codebook copies, the scoring
// and pair loop shared by both forms, and the portable kernels.
//
// Wrap: sums, negations, left shifts and differences are done in uint32_t
// and read back as int32_t, i.e. modulo 2^32, exactly as 32-bit SIMD lanes
// behave, so the portable and the SSE2 kernels agree on every input even
// where a sum overflows (possible with large entries over 96 elements).

#include <cmath>
#include <cstring>
#include <limits>

#include "base/cpu_features.h"
#include "vq/codebook_search.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

int32_t WrapNegate(int32_t x) { return static_cast<int32_t>(0u - static_cast<uint32_t>(x)); }
int32_t WrapSubtract(int32_t x, int32_t y) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
}

// floor(x / 2^count); a count of 32 or more acts as 31.
int32_t ShiftRightArithmetic(int32_t x, int count) {
  if (count > 31) count = 31;
  return x >= 0 ? x >> count : ~(~x >> count);
}

// sum times 2^count, wrapping, for count >= 0 (count <= 5 here, see
// SearchBestPairFixed); else the arithmetic right shift by -count.
int32_t ShiftCrossTerm(int32_t sum, int count) {
  if (count >= 0) return static_cast<int32_t>(static_cast<uint32_t>(sum) << count);
  return ShiftRightArithmetic(sum, -count);
}

// value x 2^exponent in 16 bits, given scale = 2^exponent. Multiplying by a
// power of two is exact short of overflow and the denormal range, where the
// result saturates or comes to 0 all the same. Rounding by the integer
// cast instead of std::round and std::trunc (calls into the math library):
// the cast truncates, and scaled - truncated is exact, so a remainder of
// 0.5 or more in magnitude rounds away from zero as std::round does.
int16_t Fixed16(double value, double scale, int exponent, bool &saturated) {
  const double scaled = value * scale;
  if (!(scaled < 32768.0)) {  // NaN saturates too, never reaching the cast
    saturated = true;
    return 32767;
  }
  if (scaled <= -32769.0) {
    saturated = true;
    return -32768;
  }
  int whole = static_cast<int>(scaled);
  if (exponent >= 0) {  // the same for every value of a vector
    // As flags, not branches: remainders fall on either side at random.
    const double remainder = scaled - whole;
    whole += static_cast<int>(remainder >= 0.5) - static_cast<int>(remainder <= -0.5);
  }
  if (whole > 32767) {
    saturated = true;
    return 32767;
  }
  if (whole < -32768) {
    saturated = true;
    return -32768;
  }
  return static_cast<int16_t>(whole);
}

void EntrySumsPortable(const FixedTarget &target, const FixedCodebook &book, int32_t *correlation,
                       int32_t *energy) {
  for (int e = 0; e < kSearchEntries; ++e) {
    const int16_t *row = book.rows_q0 + e * kFixedRowStride;
    const int16_t *square = book.squares_q_neg12 + e * kFixedRowStride;
    uint32_t c = 0, q = 0;
    for (int k = 0; k < target.length; ++k) {
      c += static_cast<uint32_t>(int32_t{target.target16[k]} * row[k]);
      q += static_cast<uint32_t>(int32_t{target.weight16[k]} * square[k]);
    }
    correlation[e] = static_cast<int32_t>(c);
    energy[e] = static_cast<int32_t>(q);
  }
}

// The high half of a 16 x 16-bit product lies in -16384 .. 16384, so the
// negation never needs the saturation of the SIMD form.
void WeightedRowPortable(const FixedTarget &target, const int16_t *row, bool negate, int16_t *z) {
  for (int k = 0; k < target.length; ++k) {
    const int32_t high = ShiftRightArithmetic(int32_t{target.weight16[k]} * row[k], 16);
    z[k] = static_cast<int16_t>(negate ? -high : high);
  }
}

void CrossSumsPortable(int length, const int16_t *z, const FixedCodebook &book, const int *entries, int count,
                       int32_t *sums) {
  for (int i = 0; i < count; ++i) {
    const int16_t *row = book.rows_q0 + entries[i] * kFixedRowStride;
    uint32_t sum = 0;
    for (int k = 0; k < length; ++k) sum += static_cast<uint32_t>(int32_t{z[k]} * row[k]);
    sums[i] = static_cast<int32_t>(sum);
  }
}

// Score of one entry from its sums (a = target_exponent - 2 and
// b = weight_exponent - 12 bring both to 4 t.y and u.y^2).
int32_t FixedScore(int32_t correlation, int32_t energy, int a, int b) {
  if (a > b) return WrapSubtract(ShiftRightArithmetic(correlation, a - b), energy);
  if (b > a) return WrapSubtract(correlation, ShiftRightArithmetic(energy, b - a));
  return WrapSubtract(correlation, energy);
}

PairChoice BestPairPortable(const FixedTarget &target, const FixedCodebook &book0, const FixedCandidates &list0,
                            int count0, const FixedCodebook &book1, const FixedCandidates &list1, int count1,
                            int shift) {
  return BestPairByRows(kPortableKernels, target, book0, list0, count0, book1, list1, count1, shift);
}

}  // namespace

const FixedKernels kPortableKernels = {EntrySumsPortable, WeightedRowPortable, CrossSumsPortable, BestPairPortable};

FixedPointForm FastestFixedPointForm() {
  if (Simd().avx2) return FixedPointForm::kAvx2;
  return Simd().sse2 ? FixedPointForm::kSse2 : FixedPointForm::kPortable;
}

const FixedKernels &SelectFixedKernels(FixedPointForm form) {
#if defined(__x86_64__)
  if (form == FixedPointForm::kSse2) return kSse2Kernels;
  if (form == FixedPointForm::kAvx2) return kAvx2Kernels;
#else
  (void)form;
#endif
  return kPortableKernels;
}

// On the bits of the magnitudes: finite floats order as their bit patterns
// do, and a NaN (above the infinity's pattern) is skipped, as the double
// comparison of the statement skips it.
int VectorExponent(int n, const float *v) {
  int32_t largest = 0;
  for (int k = 0; k < n; ++k) {
    int32_t bits;
    std::memcpy(&bits, v + k, sizeof bits);
    int32_t magnitude = bits & 0x7fffffff;
    magnitude = magnitude > kInfinityBits ? 0 : magnitude;
    largest = magnitude > largest ? magnitude : largest;
  }
  return ExponentOfMagnitudeBits(largest);
}

// A float up to 1 gives m = 0 and infinity m = 308; otherwise m =
// ceil(log2 |v|), which for the biased exponent E and the fraction bits F
// is E - 126, or E - 127 for F = 0 (an exact power of two): the bits of |v|
// less one, shifted down by 23.
int ExponentOfMagnitudeBits(int32_t largest) {
  constexpr int32_t kOneBits = 0x3f800000;
  if (largest <= kOneBits) return 15;
  if (largest == kInfinityBits) return 15 - 308;
  return 15 - (((largest - 1) >> 23) - 126);
}

int ConvertToFixed16Portable(int n, const float *v, int exponent, int16_t *out) {
  bool saturated = false;
  const double scale = std::ldexp(1.0, exponent);
  for (int k = 0; k < n; ++k) out[k] = Fixed16(v[k], scale, exponent, saturated);
  return saturated || exponent < 0 || exponent > 15 ? -1 : 0;
}

int ConvertToFixed16(int n, const float *v, int exponent, int16_t *out) {
#if defined(__x86_64__)
  if (Simd().avx2) return ConvertToFixed16Avx2(n, v, exponent, out);
#endif
  return ConvertToFixed16Portable(n, v, exponent, out);
}

void BuildFixedCodebook(const float *rows, int row_stride, FixedCodebook &fixed) {
  std::memset(&fixed, 0, sizeof fixed);
  bool saturated = false;  // a saturated entry keeps its saturated value
  for (int e = 0; e < kSearchEntries; ++e) {
    for (int k = 0; k < row_stride; ++k) {
      const double y = rows[e * row_stride + k];
      fixed.rows_q0[e * kFixedRowStride + k] = Fixed16(y, 1.0, 0, saturated);
      fixed.squares_q_neg12[e * kFixedRowStride + k] = Fixed16(y * y, 1.0 / 4096.0, -12, saturated);
    }
  }
  BuildLanePairs(fixed);
}

void BuildLanePairs(FixedCodebook &fixed) {
  for (int j = 0; j < kFixedRowStride / 2; ++j) {
    for (int e = 0; e < kSearchEntries; ++e) {
      for (int half = 0; half < 2; ++half) {
        fixed.row_pairs[j][e][half] = fixed.rows_q0[e * kFixedRowStride + 2 * j + half];
        fixed.square_pairs[j][e][half] = fixed.squares_q_neg12[e * kFixedRowStride + 2 * j + half];
      }
    }
  }
}

void ConvertTarget(int length, const float *target, const float *weight, FixedTarget &fixed) {
#if defined(__x86_64__)
  if (Simd().avx2) {
    ConvertTargetAvx2(length, target, weight, fixed);
    return;
  }
#endif
  ConvertTargetPortable(length, target, weight, fixed);
}

void ConvertTargetPortable(int length, const float *target, const float *weight, FixedTarget &fixed) {
  fixed.length = length;
  fixed.target_exponent = VectorExponent(length, target) - 1;
  fixed.weight_exponent = VectorExponent(length, weight) - 1;
  ConvertToFixed16Portable(length, target, fixed.target_exponent, fixed.target16);
  ConvertToFixed16Portable(length, weight, fixed.weight_exponent, fixed.weight16);
  for (int k = length; k < kFixedRowStride; ++k) {
    fixed.target16[k] = 0;
    fixed.weight16[k] = 0;
  }
}

int FixedScoreExponent(const FixedTarget &fixed) {
  const int a = fixed.target_exponent - 2;
  const int b = fixed.weight_exponent - 12;
  return a < b ? a : b;
}

void PreselectFixed(FixedPointForm form, int n, const FixedTarget &target, const CodebookRef &book,
                    FixedCandidates &list) {
  n = ClampCandidateCount(n);
  const bool polarity_bit = HasPolarityBit(book.extra_bits);
  alignas(32) int32_t score[kSearchEntries];
  alignas(32) int polarity[kSearchEntries];
#if defined(__x86_64__)
  if (form == FixedPointForm::kAvx2) {
    EntryScoresAvx2(target, *book.fixed, polarity_bit, score, polarity);
    KeepBestFixedCandidatesAvx2(score, polarity, n, list);
    return;
  }
#endif
  int32_t correlation[kSearchEntries], energy[kSearchEntries];
  SelectFixedKernels(form).entry_sums(target, *book.fixed, correlation, energy);
  const int a = target.target_exponent - 2;
  const int b = target.weight_exponent - 12;
  for (int e = 0; e < kSearchEntries; ++e) {
    const int32_t c = correlation[e];
    polarity[e] = polarity_bit && c <= 0 ? -1 : 1;
    score[e] = FixedScore(polarity_bit && c <= 0 ? WrapNegate(c) : c, energy[e], a, b);
  }
  KeepBestFixedCandidates(score, polarity, n, list);
}

PairChoice BestPairByRows(const FixedKernels &kernels, const FixedTarget &target, const FixedCodebook &book0,
                          const FixedCandidates &list0, int count0, const FixedCodebook &book1,
                          const FixedCandidates &list1, int count1, int shift) {
  PairChoice best = {std::numeric_limits<int32_t>::max(), 0, 0};
  alignas(16) int16_t z[kFixedRowStride];
  int32_t cross[kMaxCandidates];
  // All ones for a negative polarity: (x ^ flip) - flip negates x with
  // wrap, without the branch that polarities of either sign in turn would
  // mispredict.
  uint32_t flip[kMaxCandidates], score1[kMaxCandidates], error[kMaxCandidates];
  for (int b = 0; b < count1; ++b) {
    flip[b] = list1.polarity[b] < 0 ? ~0u : 0u;
    score1[b] = static_cast<uint32_t>(list1.score[b]);
  }
  for (int a = 0; a < count0; ++a) {
    kernels.weighted_row(target, book0.rows_q0 + list0.entry[a] * kFixedRowStride, list0.polarity[a] < 0, z);
    kernels.cross_sums(target.length, z, book1, list1.entry, count1, cross);
    // The errors of the row first, in a loop without branches that
    // vectorises, then the scan for the first least one.
    const uint32_t score0 = static_cast<uint32_t>(list0.score[a]);
    for (int b = 0; b < count1; ++b) {
      const uint32_t shifted = static_cast<uint32_t>(ShiftCrossTerm(cross[b], shift));
      error[b] = ((shifted ^ flip[b]) - flip[b]) - score0 - score1[b];
    }
    for (int b = 0; b < count1; ++b) {
      if (static_cast<int32_t>(error[b]) < best.error) best = {static_cast<int32_t>(error[b]), a, b};
    }
  }
  return best;
}

int32_t SearchBestPairFixed(FixedPointForm form, const FixedTarget &target, const CodebookRef &book0,
                            const FixedCandidates &list0, const CodebookRef &book1, const FixedCandidates &list1,
                            int32_t &word0, int32_t &word1, float *reconstruction) {
  int count0 = 0, count1 = 0;
  TrimmedCounts(list0, list1, count0, count1);
  // z = u16 y0 / 2^16 and the cross sum z.y1 is 2 u.y0y1 x 2^(weight_exponent
  // - 17); shifting by h brings it to the scores' 2^m. As m <= weight_exponent
  // - 12, h <= 5.
  const int h = FixedScoreExponent(target) - target.weight_exponent + 17;
  const PairChoice best =
      SelectFixedKernels(form).best_pair(target, *book0.fixed, list0, count0, *book1.fixed, list1, count1, h);
  word0 = IndexWord(list0.entry[best.position0], list0.polarity[best.position0], book0.extra_bits);
  word1 = IndexWord(list1.entry[best.position1], list1.polarity[best.position1], book1.extra_bits);
  ReconstructPair(target.length, book0, word0, book1, word1, reconstruction);
  return best.error;
}

}  // namespace vqf
