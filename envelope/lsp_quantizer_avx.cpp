// The LSP searches' AVX forms: the first stage's errors and the second
// stage's best row, four doubles to a register.

#if defined(__x86_64__)

#include <cstdint>
#include <immintrin.h>

#include "base/cpu_features.h"
#include "envelope/lsp_quantizer_internal.h"

namespace vqf {
namespace {

// SplitErrors' blocks of eight rows in one eight-lane difference and two
// four-lane sums, Octets blocks side by side over the elements: the same
// operations in the same order and precision. Then FirstLeast of those
// errors without leaving the registers: where none is NaN, four-lane
// minima and an equality mask, as FirstLeast takes them; else its walk.
template <int Octets>
VQF_TARGET_AVX int SplitBestAvxOf(const LspSearchTables &search, const float *residual, const float *weights,
                                   int begin, int end) {
  constexpr int kGroups = 2 * Octets;
  __m256d sum[kGroups];
  for (int g = 0; g < kGroups; ++g) sum[g] = _mm256_setzero_pd();
  for (int i = begin; i < end; ++i) {
    const __m256d w = _mm256_set1_pd(weights[i]);
    const __m256 r = _mm256_set1_ps(residual[i]);
    for (int o = 0; o < Octets; ++o) {
      const __m256 d = _mm256_sub_ps(r, _mm256_loadu_ps(search.second_by_element[i] + 8 * o));
      const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(d));
      const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1));
      sum[2 * o] = _mm256_add_pd(sum[2 * o], _mm256_mul_pd(_mm256_mul_pd(w, low), low));
      sum[2 * o + 1] = _mm256_add_pd(sum[2 * o + 1], _mm256_mul_pd(_mm256_mul_pd(w, high), high));
    }
  }
  __m256d least = sum[0], unordered = _mm256_cmp_pd(sum[0], sum[0], _CMP_UNORD_Q);
  for (int g = 1; g < kGroups; ++g) {
    least = _mm256_min_pd(sum[g], least);
    unordered = _mm256_or_pd(unordered, _mm256_cmp_pd(sum[g], sum[g], _CMP_UNORD_Q));
  }
  if (_mm256_movemask_pd(unordered) == 0) {
    __m128d all = _mm_min_pd(_mm256_castpd256_pd128(least), _mm256_extractf128_pd(least, 1));
    all = _mm_min_pd(all, _mm_unpackhi_pd(all, all));
    const __m256d each = _mm256_set1_pd(_mm_cvtsd_f64(all));
    uint32_t equal = 0;
    for (int g = 0; g < kGroups; ++g)
      equal |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(sum[g], each, _CMP_EQ_OQ))) << (4 * g);
    return __builtin_ctz(equal);
  }
  double error[4 * kGroups];
  for (int g = 0; g < kGroups; ++g) _mm256_storeu_pd(error + 4 * g, sum[g]);
  return FirstLeastWalk(error, 4 * kGroups);
}

}  // namespace

// |cb|^2 - 2 cb . target of every row in blocks of 32 rows, their cross
// sums in eight four-lane registers over the elements: each lane
// multiplies, then adds, element after element as FirstStageCrossSums does
// (AVX alone has no fused multiply-add), so the doubles are the same.
// count: a multiple of kFirstStageBlock.
VQF_TARGET_AVX void FirstStageErrorsAvx(const LspSearchTables &search, int count, const float *target, int order,
                                        double *error) {
  constexpr int kRegisters = kFirstStageBlock / 4;
  for (int c = 0; c < count; c += kFirstStageBlock) {
    __m256d cross[kRegisters];
    for (int v = 0; v < kRegisters; ++v) cross[v] = _mm256_setzero_pd();
    for (int i = 0; i < order; ++i) {
      const __m256d t = _mm256_set1_pd(target[i]);
      const double *element = search.first_by_element[i] + c;
      for (int v = 0; v < kRegisters; ++v)
        cross[v] = _mm256_add_pd(cross[v], _mm256_mul_pd(_mm256_loadu_pd(element + 4 * v), t));
    }
    const __m256d two = _mm256_set1_pd(2.0);
    for (int v = 0; v < kRegisters; ++v) {
      const __m256d energy = _mm256_loadu_pd(search.first_energy + c + 4 * v);
      _mm256_storeu_pd(error + c + 4 * v, _mm256_sub_pd(energy, _mm256_mul_pd(two, cross[v])));
    }
  }
}

// count: 8 or 16.
VQF_TARGET_AVX int SplitBestAvx(const LspSearchTables &search, int count, const float *residual,
                                 const float *weights, int begin, int end) {
  static_assert(kMaxLspSecondStage == 16, "one or two octets of rows");
  return count == 8 ? SplitBestAvxOf<1>(search, residual, weights, begin, end)
                    : SplitBestAvxOf<2>(search, residual, weights, begin, end);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
