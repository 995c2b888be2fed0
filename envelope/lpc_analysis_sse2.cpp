// The series of the root search four points at a time in two two-lane
// registers.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "envelope/lpc_analysis_internal.h"

namespace vqf {
namespace {

// CosineSeriesBlock's points in two two-lane registers: each lane's
// operations in the same order and precision (no fused multiply-add), so
// the doubles are the same.
void CosineSeriesBlockSse2(const double *x, int h, const LspSeriesCosine &series, int c, double *v) {
  static_assert(kLspPointBlock == 4, "two lanes of two points");
  __m128d low = _mm_set1_pd(0.5 * x[0]), high = low;
  for (int m = 1; m <= h; ++m) {
    const __m128 cosine = _mm_loadu_ps(series.value[m - 1] + c);
    const __m128d term = _mm_set1_pd(x[m]);
    low = _mm_add_pd(low, _mm_mul_pd(term, _mm_cvtps_pd(cosine)));
    high = _mm_add_pd(high, _mm_mul_pd(term, _mm_cvtps_pd(_mm_movehl_ps(cosine, cosine))));
  }
  _mm_storeu_pd(v, low);
  _mm_storeu_pd(v + 2, high);
}

}  // namespace

void EvaluateSeriesGridSse2(const double *sum_poly, const double *difference_poly, int h,
                            const LspSeriesCosine &series, SeriesGrid &grid) {
  for (int c = 0; c < kLspSeriesPoints; c += kLspPointBlock) {
    CosineSeriesBlockSse2(sum_poly, h, series, c, grid.value[0] + c);
    CosineSeriesBlockSse2(difference_poly, h, series, c, grid.value[1] + c);
  }
  MarkSignChanges(grid);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
