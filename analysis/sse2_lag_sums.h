// The lag sums both SIMD forms share, four lags at a time, each in its own
// pair of double lanes (lane 0 its head and products 0 + 2 of each group,
// lane 1 products 1 + 3), each lag with its own head of n - k mod 4
// products. Products::Of(a, b) gives (a0 b0 + a2 b2, a1 b1 + a3 b3) in
// double: SSE2 in two multiplies, AVX2 in one. Every lane adds the portable
// form's values in its order, with no fused multiply-add, so the sums
// equal LagSumsPortable's bit for bit. The AVX2 file includes this under
// its target pragma; the code is in an unnamed namespace so that each
// includer keeps its own copy, compiled for its own instruction set.
#pragma once

#if defined(__x86_64__)

#include <emmintrin.h>

namespace vqf {
namespace {

constexpr int kLagGroup = 4;
constexpr int kLagsAtOnce = 4;

// Whole groups of four after the head of lag k.
inline int GroupsOf(int n, int lag) { return (n - lag) / kLagGroup; }

// sums[first + j] for the Count lags first .. first + Count - 1, all < n.
template <int Count, typename Products>
void SumLags(const float *x, int n, int first, double *sums) {
  int head[Count];
  __m128d partial[Count];
  for (int j = 0; j < Count; ++j) {
    head[j] = (n - first - j) % kLagGroup;
    double leading = 0.0;
    for (int i = 0; i < head[j]; ++i) leading += static_cast<double>(x[i + first + j]) * x[i];
    partial[j] = _mm_set_pd(0.0, leading);
  }
  // Groups fall with the lag: the last lag has the fewest.
  const int common = GroupsOf(n, first + Count - 1);
  for (int g = 0; g < common; ++g) {
    for (int j = 0; j < Count; ++j) {
      const int i = head[j] + kLagGroup * g;
      partial[j] = _mm_add_pd(partial[j], Products::Of(x + i + first + j, x + i));
    }
  }
  for (int j = 0; j < Count; ++j) {
    for (int g = common; g < GroupsOf(n, first + j); ++g) {
      const int i = head[j] + kLagGroup * g;
      partial[j] = _mm_add_pd(partial[j], Products::Of(x + i + first + j, x + i));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, partial[j]);
    sums[first + j] = lanes[0] + lanes[1];
  }
}

// sums[k], k = 0 .. order (0 for k >= n), kLagsAtOnce lags a pass.
template <typename Products>
void SumAllLags(const float *x, int n, int order, double *sums) {
  for (int k = 0; k <= order; ++k) sums[k] = 0.0;
  const int last = order < n - 1 ? order : n - 1;  // lags from n on stay 0
  for (int first = 0; first <= last; first += kLagsAtOnce) {
    switch (last - first + 1) {
      case 1: SumLags<1, Products>(x, n, first, sums); break;
      case 2: SumLags<2, Products>(x, n, first, sums); break;
      case 3: SumLags<3, Products>(x, n, first, sums); break;
      default: SumLags<4, Products>(x, n, first, sums); break;
    }
  }
}

}  // namespace
}  // namespace vqf

#endif  // defined(__x86_64__)
