// SSE2 lag sums: up to four lags run in one loop (sse2_lag_sums.h), up to
// four independent dependency chains instead of one.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "analysis/dsp_helpers_internal.h"
#include "analysis/sse2_lag_sums.h"

namespace vqf {
namespace {

// (a0 b0 + a2 b2, a1 b1 + a3 b3) in double.
struct Sse2Products {
  static __m128d Of(const float *a, const float *b) {
    const __m128 av = _mm_loadu_ps(a), bv = _mm_loadu_ps(b);
    const __m128d low = _mm_mul_pd(_mm_cvtps_pd(av), _mm_cvtps_pd(bv));
    const __m128d high = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(av, av)), _mm_cvtps_pd(_mm_movehl_ps(bv, bv)));
    return _mm_add_pd(low, high);
  }
};

}  // namespace

void LagSumsSse2(const float *x, int n, int order, double *sums) { SumAllLags<Sse2Products>(x, n, order, sums); }

}  // namespace vqf

#endif  // defined(__x86_64__)
