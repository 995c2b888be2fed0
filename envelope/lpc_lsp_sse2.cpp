// The inverse envelope four bins at a time in SSE2 registers.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "envelope/lpc_lsp_internal.h"

namespace vqf {
namespace {

// Four bins i .. i + 3 and their mirrors in two-lane doubles: eight
// independent chains, enough to keep the multiplier busy, in the SSE2
// registers without spills. Each lane does EnvelopeBinPair's operations in
// its order (SSE2 has no fused multiply-add), so the floats are the same.
constexpr int kBinGroup = 4;

__m128 EnvelopeOfLanes(__m128d rising, __m128d p, __m128d falling, __m128d q) {
  return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(rising, p), p), _mm_mul_pd(_mm_mul_pd(falling, q), q)));
}

void EnvelopeBinGroup(const EnvelopeBins &bins, int i, float *envelope) {
  const float *c = bins.bin_cosine;
  const int s = bins.stride;
  __m128d x[2], sum[2], difference[2], sum_mirror[2], difference_mirror[2], two_x[2];
  for (int h = 0; h < 2; ++h) {
    const int at = s * (2 * (i + 2 * h) + 1);
    x[h] = _mm_setr_pd(c[at], c[at + 2 * s]);
    two_x[h] = _mm_mul_pd(_mm_set1_pd(2.0), x[h]);
    sum[h] = difference[h] = sum_mirror[h] = difference_mirror[h] = _mm_set1_pd(1.0);
  }
  for (int j = 0; j < bins.order; j += 2) {
    const __m128d even = _mm_set1_pd(bins.twice_cos[j]), odd = _mm_set1_pd(bins.twice_cos[j + 1]);
    for (int h = 0; h < 2; ++h) {
      sum[h] = _mm_mul_pd(sum[h], _mm_sub_pd(two_x[h], even));
      difference[h] = _mm_mul_pd(difference[h], _mm_sub_pd(two_x[h], odd));
      sum_mirror[h] = _mm_mul_pd(sum_mirror[h], _mm_add_pd(two_x[h], even));
      difference_mirror[h] = _mm_mul_pd(difference_mirror[h], _mm_add_pd(two_x[h], odd));
    }
  }
  const __m128d one = _mm_set1_pd(1.0);
  __m128 low[2], high[2];
  for (int h = 0; h < 2; ++h) {
    const __m128d rising = _mm_add_pd(one, x[h]), falling = _mm_sub_pd(one, x[h]);
    low[h] = EnvelopeOfLanes(rising, sum[h], falling, difference[h]);
    high[h] = EnvelopeOfLanes(falling, sum_mirror[h], rising, difference_mirror[h]);
  }
  _mm_storeu_ps(envelope + i, _mm_movelh_ps(low[0], low[1]));
  // Mirrors of i .. i + 3 are M - 1 - i down to M - 4 - i.
  const __m128 mirrors = _mm_movelh_ps(high[0], high[1]);
  _mm_storeu_ps(envelope + bins.length - 4 - i, _mm_shuffle_ps(mirrors, mirrors, _MM_SHUFFLE(0, 1, 2, 3)));
}


}  // namespace

int EnvelopeBinGroupsSse2(const EnvelopeBins &bins, int first, float *envelope) {
  const int half = bins.length / 2;
  int i = first;
  for (; i + kBinGroup <= half; i += kBinGroup) EnvelopeBinGroup(bins, i, envelope);
  return i;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
