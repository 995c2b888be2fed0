// AVX-512 sums of the partner search: sixteen entries per register, all 64
// in four, element after element, one fused multiply-add in each lane
// where the portable loops call std::fma, so the floats are the same as
// theirs and the AVX2 form's. Compiled for AVX-512F function by function
// and run only where Simd() has it (the processor has it and the
// operating system saves its registers).

#if defined(__x86_64__)

// GCC 12's AVX-512 intrinsics fill their "undefined" operand from a
// variable initialised from itself, which -Wuninitialized reports wherever
// one of them (_mm512_min_ps, _mm512_extractf64x4_pd) is inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "base/cpu_features.h"
#include "vq/partner_search_internal.h"

namespace vqf {
namespace {

constexpr int kLanes = 16;
constexpr int kGroups = kSearchEntries / kLanes;

// The least of the sixteen lanes.
VQF_TARGET_AVX512 float LaneMinimum(__m512 v) {
  const __m256 upper = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  const __m256 eight = _mm256_min_ps(_mm512_castps512_ps256(v), upper);
  __m128 four = _mm_min_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
  four = _mm_min_ps(four, _mm_movehl_ps(four, four));
  four = _mm_min_ss(four, _mm_shuffle_ps(four, four, 1));
  return _mm_cvtss_f32(four);
}

// All lanes where fewer than sixteen elements from k on are left.
VQF_TARGET_AVX512 __mmask16 ElementsFrom(int k, int length) {
  const int left = length - k;
  return left >= kLanes ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << left) - 1u);
}

// The errors of kKept kept entries: each step over k loads the four
// registers of column k once and adds to the 4 kKept independent sums.
template <int kKept>
VQF_TARGET_AVX512 void KeptRowErrors(int length, const float *weight, const ColumnCodebook &columns, const PartnerRow &row,
                              const KeptEntry *kept, RowErrors *out) {
  alignas(64) float z[kKept][kMaxSearchLength];
  for (int k = 0; k < length; k += kLanes) {
    const __mmask16 mask = ElementsFrom(k, length);
    const __m512 u = _mm512_maskz_loadu_ps(mask, weight + k);
    for (int r = 0; r < kKept; ++r)
      _mm512_store_ps(z[r] + k, _mm512_mul_ps(u, _mm512_maskz_loadu_ps(mask, kept[r].y0 + k)));
  }
  __m512 sums[kKept][kGroups];
  for (int r = 0; r < kKept; ++r)
    for (int g = 0; g < kGroups; ++g) sums[r][g] = _mm512_setzero_ps();
  for (int k = 0; k < length; ++k) {
    const float *column = columns.values[k];
    __m512 y[kGroups];
    for (int g = 0; g < kGroups; ++g) {
      y[g] = _mm512_load_ps(column + g * kLanes);
      // In a register for all kKept sums: left to itself the compiler
      // loads it again into each FMA, and the loads, two 64-byte ones
      // per cycle, then bound the loop rather than the FMAs.
      __asm__("" : "+v"(y[g]));
    }
    for (int r = 0; r < kKept; ++r) {
      const __m512 zk = _mm512_set1_ps(z[r][k]);
      for (int g = 0; g < kGroups; ++g) sums[r][g] = _mm512_fmadd_ps(zk, y[g], sums[r][g]);
    }
  }
  const __m512i magnitude = _mm512_set1_epi32(row.polarity_bit ? 0x7fffffff : -1);
  for (int r = 0; r < kKept; ++r) {
    const __m512 twice_s0 = _mm512_set1_ps(kept[r].twice_s0);
    const __m512 score0 = _mm512_set1_ps(kept[r].score0);
    __m512 least = _mm512_setzero_ps();
    for (int g = 0; g < kGroups; ++g) {
      _mm512_store_ps(out[r].cross + g * kLanes, sums[r][g]);
      const __m512 bracket = _mm512_fnmadd_ps(twice_s0, sums[r][g], _mm512_load_ps(row.four_dot + g * kLanes));
      const __m512 base = _mm512_sub_ps(_mm512_load_ps(row.energy + g * kLanes), score0);
      const __m512 size = _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(bracket), magnitude));
      const __m512 e = _mm512_sub_ps(base, size);
      _mm512_store_ps(out[r].error + g * kLanes, e);
      least = g == 0 ? e : _mm512_min_ps(least, e);
    }
    out[r].least = LaneMinimum(least);
  }
}

// KeptRowErrors with count (1 .. kKept) as its template argument.
template <int kKept>
VQF_TARGET_AVX512 void CountedRowErrors(int length, const float *weight, const ColumnCodebook &columns,
                                 const PartnerRow &row, int count, const KeptEntry *kept, RowErrors *out) {
  if constexpr (kKept > 1) {
    if (count < kKept) return CountedRowErrors<kKept - 1>(length, weight, columns, row, count, kept, out);
  }
  KeptRowErrors<kKept>(length, weight, columns, row, kept, out);
}

}  // namespace

VQF_TARGET_AVX512 void ColumnEntrySumsAvx512(int length, const float *target, const float *weight,
                                      const ColumnCodebook &columns, EntrySums &sums) {
  __m512 dot[kGroups], energy[kGroups];
  for (int g = 0; g < kGroups; ++g) dot[g] = energy[g] = _mm512_setzero_ps();
  for (int k = 0; k < length; ++k) {
    const __m512 t = _mm512_set1_ps(target[k]);
    const __m512 u = _mm512_set1_ps(weight[k]);
    const float *column = columns.values[k];
    for (int g = 0; g < kGroups; ++g) {
      const __m512 y = _mm512_load_ps(column + g * kLanes);
      dot[g] = _mm512_fmadd_ps(t, y, dot[g]);
      energy[g] = _mm512_fmadd_ps(u, _mm512_mul_ps(y, y), energy[g]);
    }
  }
  for (int g = 0; g < kGroups; ++g) {
    _mm512_store_ps(sums.dot + g * kLanes, dot[g]);
    _mm512_store_ps(sums.energy + g * kLanes, energy[g]);
  }
}

VQF_TARGET_AVX512 void PartnerRowErrorsAvx512(int length, const float *weight, const ColumnCodebook &columns,
                                       const PartnerRow &row, int count, const KeptEntry *kept, RowErrors *out) {
  CountedRowErrors<kAvx512KeptPerPass>(length, weight, columns, row, count, kept, out);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
