// AVX2 sums of the partner search: eight entries per register, element
// after element, one fused multiply-add in each lane where the portable
// loops call std::fma, so the floats are the same. Compiled for AVX2 and
// FMA function by function and run only where the processor has both.

#if defined(__x86_64__)

#include <immintrin.h>

#include "vq/partner_search_internal.h"

#define VQF_AVX2 __attribute__((target("avx2")))
#define VQF_AVX2_FMA __attribute__((target("avx2,fma")))

namespace vqf {
namespace {

constexpr int kLanes = 8;
constexpr int kGroups = kSearchEntries / kLanes;
// Entries summed per pass: the accumulators of the entry sums (two per
// group) stay in the sixteen registers.
constexpr int kEntryPassGroups = 4;

}  // namespace

VQF_AVX2_FMA void ColumnEntrySumsAvx2Fma(int length, const float *target, const float *weight,
                                         const ColumnCodebook &columns, EntrySums &sums) {
  for (int first = 0; first < kGroups; first += kEntryPassGroups) {
    __m256 dot[kEntryPassGroups], energy[kEntryPassGroups];
    for (int g = 0; g < kEntryPassGroups; ++g) dot[g] = energy[g] = _mm256_setzero_ps();
    for (int k = 0; k < length; ++k) {
      const __m256 t = _mm256_set1_ps(target[k]);
      const __m256 u = _mm256_set1_ps(weight[k]);
      const float *column = columns.values[k] + first * kLanes;
      for (int g = 0; g < kEntryPassGroups; ++g) {
        const __m256 y = _mm256_load_ps(column + g * kLanes);
        dot[g] = _mm256_fmadd_ps(t, y, dot[g]);
        energy[g] = _mm256_fmadd_ps(u, _mm256_mul_ps(y, y), energy[g]);
      }
    }
    for (int g = 0; g < kEntryPassGroups; ++g) {
      _mm256_store_ps(sums.dot + (first + g) * kLanes, dot[g]);
      _mm256_store_ps(sums.energy + (first + g) * kLanes, energy[g]);
    }
  }
}

namespace {

// The least of the eight lanes.
VQF_AVX2 float LaneMinimum(__m256 v) {
  __m128 half = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  half = _mm_min_ps(half, _mm_movehl_ps(half, half));
  half = _mm_min_ss(half, _mm_shuffle_ps(half, half, 1));
  return _mm_cvtss_f32(half);
}

}  // namespace

VQF_AVX2_FMA void PartnerRowErrorsAvx2Fma(int length, const float *weight, const ColumnCodebook &columns,
                                          const PartnerRow &row, const KeptEntry &kept, RowErrors &out) {
  // z once, eight products at a time: the sum loop then takes one
  // broadcast load per element and nothing but the FMAs on the
  // arithmetic ports.
  alignas(32) float z[kMaxSearchLength];
  int k = 0;
  for (; k + kLanes <= length; k += kLanes)
    _mm256_store_ps(z + k, _mm256_mul_ps(_mm256_loadu_ps(weight + k), _mm256_loadu_ps(kept.y0 + k)));
  for (; k < length; ++k) z[k] = weight[k] * kept.y0[k];
  __m256 sums[kGroups];
#pragma GCC unroll 8
  for (int g = 0; g < kGroups; ++g) sums[g] = _mm256_setzero_ps();
  for (k = 0; k < length; ++k) {
    const __m256 zk = _mm256_broadcast_ss(z + k);
    const float *column = columns.values[k];
#pragma GCC unroll 8
    for (int g = 0; g < kGroups; ++g) sums[g] = _mm256_fmadd_ps(zk, _mm256_load_ps(column + g * kLanes), sums[g]);
  }
  const __m256 twice_s0 = _mm256_set1_ps(kept.twice_s0);
  const __m256 score0 = _mm256_set1_ps(kept.score0);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(row.polarity_bit ? 0x7fffffff : -1));
  const float *energy = row.energy;
  __m256 least = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int g = 0; g < kGroups; ++g) {
    _mm256_store_ps(out.cross + g * kLanes, sums[g]);
    const __m256 bracket = _mm256_fnmadd_ps(twice_s0, sums[g], _mm256_load_ps(row.four_dot + g * kLanes));
    const __m256 base = _mm256_sub_ps(_mm256_load_ps(energy + g * kLanes), score0);
    const __m256 e = _mm256_sub_ps(base, _mm256_and_ps(bracket, magnitude));
    _mm256_store_ps(out.error + g * kLanes, e);
    least = g == 0 ? e : _mm256_min_ps(least, e);
  }
  out.least = LaneMinimum(least);
}

VQF_AVX2 int FirstEqualErrorAvx2(const float *error, float least) {
  const __m256 target = _mm256_set1_ps(least);
  for (int g = 0; g < kGroups; ++g) {
    const int equal = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(error + g * kLanes), target, _CMP_EQ_OQ));
    if (equal != 0) return g * kLanes + __builtin_ctz(static_cast<unsigned>(equal));
  }
  return kSearchEntries - 1;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
