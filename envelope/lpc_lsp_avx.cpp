// The inverse envelope eight bins at a time in AVX registers.

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"
#include "envelope/lpc_lsp_internal.h"

namespace vqf {
namespace {

// Eight bins in four-lane doubles where AVX runs: the same
// chains, twice as wide. AVX alone brings no fused multiply-add, and the
// lanes keep EnvelopeBinPair's order, so the floats are again the same.
constexpr int kWideBinGroup = 8;

VQF_TARGET_AVX __m128 WideEnvelopeOfLanes(__m256d rising, __m256d p, __m256d falling, __m256d q) {
  return _mm256_cvtpd_ps(
      _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(rising, p), p), _mm256_mul_pd(_mm256_mul_pd(falling, q), q)));
}

VQF_TARGET_AVX void WideEnvelopeBinGroup(const EnvelopeBins &bins, int i, float *envelope) {
  const float *c = bins.bin_cosine;
  const int s = bins.stride;
  __m256d x[2], sum[2], difference[2], sum_mirror[2], difference_mirror[2], two_x[2];
  for (int h = 0; h < 2; ++h) {
    const int at = s * (2 * (i + 4 * h) + 1);
    x[h] = _mm256_setr_pd(c[at], c[at + 2 * s], c[at + 4 * s], c[at + 6 * s]);
    two_x[h] = _mm256_mul_pd(_mm256_set1_pd(2.0), x[h]);
    sum[h] = difference[h] = sum_mirror[h] = difference_mirror[h] = _mm256_set1_pd(1.0);
  }
  for (int j = 0; j < bins.order; j += 2) {
    const __m256d even = _mm256_set1_pd(bins.twice_cos[j]), odd = _mm256_set1_pd(bins.twice_cos[j + 1]);
    for (int h = 0; h < 2; ++h) {
      sum[h] = _mm256_mul_pd(sum[h], _mm256_sub_pd(two_x[h], even));
      difference[h] = _mm256_mul_pd(difference[h], _mm256_sub_pd(two_x[h], odd));
      sum_mirror[h] = _mm256_mul_pd(sum_mirror[h], _mm256_add_pd(two_x[h], even));
      difference_mirror[h] = _mm256_mul_pd(difference_mirror[h], _mm256_add_pd(two_x[h], odd));
    }
  }
  const __m256d one = _mm256_set1_pd(1.0);
  for (int h = 0; h < 2; ++h) {
    const __m256d rising = _mm256_add_pd(one, x[h]), falling = _mm256_sub_pd(one, x[h]);
    _mm_storeu_ps(envelope + i + 4 * h, WideEnvelopeOfLanes(rising, sum[h], falling, difference[h]));
    // Mirrors of i + 4h .. i + 4h + 3 are M - 1 - i - 4h down to M - 4 - i - 4h.
    const __m128 mirrors = WideEnvelopeOfLanes(falling, sum_mirror[h], rising, difference_mirror[h]);
    _mm_storeu_ps(envelope + bins.length - 4 - i - 4 * h, _mm_shuffle_ps(mirrors, mirrors, _MM_SHUFFLE(0, 1, 2, 3)));
  }
}


}  // namespace

VQF_TARGET_AVX int EnvelopeBinGroupsAvx(const EnvelopeBins &bins, int first, float *envelope) {
  const int half = bins.length / 2;
  int i = first;
  for (; i + kWideBinGroup <= half; i += kWideBinGroup) WideEnvelopeBinGroup(bins, i, envelope);
  return i;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
