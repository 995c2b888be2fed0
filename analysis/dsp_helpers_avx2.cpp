// AVX2 lag sums: LagSumsSse2's lanes with each group of four products
// formed in one 256-bit multiply, then its halves added, which gives the
// same (0 + 2, 1 + 3) pairs in the same order, with no fused multiply-add;
// the sums equal LagSumsPortable's bit for bit. The input is widened to
// double once up front (exact), so that the lags do not widen it again. Compiled for AVX2 function
// by function and run only where the processor has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include "analysis/dsp_helpers_internal.h"
#include "modes/mode_params.h"

#define VQF_AVX2 __attribute__((target("avx2")))

namespace vqf {
namespace {

constexpr int kGroup = 4;
constexpr int kLagsAtOnce = 4;

// Inputs up to this length are widened to double once, not once per lag
// and group (widening is exact, so the products are the same).
constexpr int kWidenedLength = 2 * kMaxFrameLength;

// (a0 b0 + a2 b2, a1 b1 + a3 b3) in double.
VQF_AVX2 inline __m128d Halves(__m256d products) {
  return _mm_add_pd(_mm256_castpd256_pd128(products), _mm256_extractf128_pd(products, 1));
}
VQF_AVX2 inline __m128d GroupProducts(const float *a, const float *b) {
  return Halves(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a)), _mm256_cvtps_pd(_mm_loadu_ps(b))));
}
VQF_AVX2 inline __m128d GroupProducts(const double *a, const double *b) {
  return Halves(_mm256_mul_pd(_mm256_loadu_pd(a), _mm256_loadu_pd(b)));
}

int GroupsOf(int n, int lag) { return (n - lag) / kGroup; }

// Value is float, or double for the widened copy.
template <int Count, typename Value>
VQF_AVX2 void SumLags(const Value *x, int n, int first, double *sums) {
  int head[Count];
  __m128d partial[Count];
  for (int j = 0; j < Count; ++j) {
    head[j] = (n - first - j) % kGroup;
    double leading = 0.0;
    for (int i = 0; i < head[j]; ++i) leading += static_cast<double>(x[i + first + j]) * x[i];
    partial[j] = _mm_set_pd(0.0, leading);
  }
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

template <typename Value>
VQF_AVX2 void SumAllLags(const Value *x, int n, int order, double *sums) {
  for (int k = 0; k <= order; ++k) sums[k] = 0.0;
  const int last = order < n - 1 ? order : n - 1;
  for (int first = 0; first <= last; first += kLagsAtOnce) {
    switch (last - first + 1) {
      case 1: SumLags<1>(x, n, first, sums); break;
      case 2: SumLags<2>(x, n, first, sums); break;
      case 3: SumLags<3>(x, n, first, sums); break;
      default: SumLags<4>(x, n, first, sums); break;
    }
  }
}

}  // namespace

VQF_AVX2 void LagSumsAvx2(const float *x, int n, int order, double *sums) {
  if (n > kWidenedLength) {
    SumAllLags(x, n, order, sums);
    return;
  }
  alignas(32) double widened[kWidenedLength];
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm256_store_pd(widened + i, _mm256_cvtps_pd(_mm_loadu_ps(x + i)));
  for (; i < n; ++i) widened[i] = x[i];
  SumAllLags(widened, n, order, sums);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
