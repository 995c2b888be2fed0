// SSE2 lag sums: up to four lags run in one loop, each in its own pair of
// double lanes (lane 0 its head and products 0 + 2 of each group, lane 1
// products 1 + 3), each lag with its own head of n - k mod 4 products.
// Every lane adds the portable form's values in its order, with no fused
// multiply-add, so the sums equal LagSumsPortable's bit for bit; the gain
// is up to four independent dependency chains instead of one.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "analysis/dsp_helpers_internal.h"

namespace vqf {
namespace {

constexpr int kGroup = 4;
constexpr int kLagsAtOnce = 4;

// (a0 b0 + a2 b2, a1 b1 + a3 b3) in double.
inline __m128d GroupProducts(const float *a, const float *b) {
  const __m128 av = _mm_loadu_ps(a), bv = _mm_loadu_ps(b);
  const __m128d low = _mm_mul_pd(_mm_cvtps_pd(av), _mm_cvtps_pd(bv));
  const __m128d high = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(av, av)), _mm_cvtps_pd(_mm_movehl_ps(bv, bv)));
  return _mm_add_pd(low, high);
}

// Whole groups of four after the head of lag k.
int GroupsOf(int n, int lag) { return (n - lag) / kGroup; }

// sums[first + j] for the Count lags first .. first + Count - 1, all < n.
template <int Count>
void SumLags(const float *x, int n, int first, double *sums) {
  int head[Count];
  __m128d partial[Count];
  for (int j = 0; j < Count; ++j) {
    head[j] = (n - first - j) % kGroup;
    double leading = 0.0;
    for (int i = 0; i < head[j]; ++i) leading += static_cast<double>(x[i + first + j]) * x[i];
    partial[j] = _mm_set_pd(0.0, leading);
  }
  // Groups fall with the lag: the last lag has the fewest.
  const int common = GroupsOf(n, first + Count - 1);
  for (int g = 0; g < common; ++g) {
    for (int j = 0; j < Count; ++j) {
      const int i = head[j] + kGroup * g;
      partial[j] = _mm_add_pd(partial[j], GroupProducts(x + i + first + j, x + i));
    }
  }
  for (int j = 0; j < Count; ++j) {
    for (int g = common; g < GroupsOf(n, first + j); ++g) {
      const int i = head[j] + kGroup * g;
      partial[j] = _mm_add_pd(partial[j], GroupProducts(x + i + first + j, x + i));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, partial[j]);
    sums[first + j] = lanes[0] + lanes[1];
  }
}

}  // namespace

void LagSumsSse2(const float *x, int n, int order, double *sums) {
  for (int k = 0; k <= order; ++k) sums[k] = 0.0;
  const int last = order < n - 1 ? order : n - 1;  // lags from n on stay 0
  for (int first = 0; first <= last; first += kLagsAtOnce) {
    switch (last - first + 1) {
      case 1: SumLags<1>(x, n, first, sums); break;
      case 2: SumLags<2>(x, n, first, sums); break;
      case 3: SumLags<3>(x, n, first, sums); break;
      default: SumLags<4>(x, n, first, sums); break;
    }
  }
}

}  // namespace vqf

#endif  // defined(__x86_64__)
