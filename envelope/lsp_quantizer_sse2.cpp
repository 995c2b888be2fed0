// The LSP quantizer's SSE2 forms: spacing tests, the least error and the
// second stage's errors, in the scalar code's order of operations.

#if defined(__x86_64__)

#include <cstdint>
#include <emmintrin.h>

#include "envelope/lsp_quantizer_internal.h"

namespace vqf {

bool AnyCloserThanSse2(const float *v, int n, float delta) {
  const __m128 step = _mm_set1_ps(delta);
  __m128 close = _mm_setzero_ps();
  int i = 1;
  for (; i + 4 <= n; i += 4)
    close = _mm_or_ps(close, _mm_cmplt_ps(_mm_sub_ps(_mm_loadu_ps(v + i), step), _mm_loadu_ps(v + i - 1)));
  bool any = _mm_movemask_ps(close) != 0;
  for (; i < n; ++i) any |= v[i] - delta < v[i - 1];
  return any;
}

// Without a NaN the least value is the same in any order of minima (the
// two zeros compare equal, and so do the indices they mark), so two-lane
// minima and a mask of the values equal to it give the first index without
// a loop exit for the branch predictor to guess.
int FirstLeastSse2(const double *value, int count) {
  static_assert(kMaxLspSecondStage <= 32, "one bit per row");
  if (count % 2 != 0) return -1;
  __m128d least = _mm_loadu_pd(value);
  __m128d unordered = _mm_cmpunord_pd(least, least);
  for (int c = 2; c < count; c += 2) {
    const __m128d v = _mm_loadu_pd(value + c);
    least = _mm_min_pd(v, least);
    unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(v, v));
  }
  if (_mm_movemask_pd(unordered) != 0) return -1;
  const __m128d all = _mm_min_pd(least, _mm_unpackhi_pd(least, least));
  const __m128d each = _mm_unpacklo_pd(all, all);
  uint32_t equal = 0;
  for (int c = 0; c < count; c += 2)
    equal |= static_cast<uint32_t>(_mm_movemask_pd(_mm_cmpeq_pd(_mm_loadu_pd(value + c), each))) << c;
  return __builtin_ctz(equal);
}

// Blocks of eight rows' sums in four two-lane registers over the elements,
// each lane doing the same operations in the same order (no fused
// multiply-add): the same doubles.
int SplitErrorsSse2(const LspSearchTables &search, int count, const float *residual, const float *weights, int begin,
                    int end, double *error) {
  constexpr int kBlock = 8;
  int k = 0;
  for (; k + kBlock <= count; k += kBlock) {
    __m128d sum[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    for (int i = begin; i < end; ++i) {
      const __m128d w = _mm_set1_pd(weights[i]);
      const __m128 r = _mm_set1_ps(residual[i]);
      const float *element = search.second_by_element[i] + k;
      for (int h = 0; h < 2; ++h) {
        const __m128 d = _mm_sub_ps(r, _mm_loadu_ps(element + 4 * h));
        const __m128d low = _mm_cvtps_pd(d), high = _mm_cvtps_pd(_mm_movehl_ps(d, d));
        sum[2 * h] = _mm_add_pd(sum[2 * h], _mm_mul_pd(_mm_mul_pd(w, low), low));
        sum[2 * h + 1] = _mm_add_pd(sum[2 * h + 1], _mm_mul_pd(_mm_mul_pd(w, high), high));
      }
    }
    for (int h = 0; h < 4; ++h) _mm_storeu_pd(error + k + 2 * h, sum[h]);
  }
  return k;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
