// AVX2 lag sums, equal to LagSumsPortable's bit for bit. Each lag's sum is
// a head of (n - k) mod 4 products, then groups of four whose products
// 0 + 2 go into one partial sum and 1 + 3 into another; the groups of every
// lag end at the last sample, so group t from the end takes x[n - 4t + m]
// (m < 4) times x[n - 4t + m - k]. With lags in the lanes, the first factor
// is one broadcast for all of them and the second, read from a copy of x
// widened to double and reversed, four neighbouring entries; every lane
// then does its lag's operations in its order (no fused multiply-add), and
// a lag with one group fewer than its neighbours adds an exact zero in the
// first step. Inputs longer than the copy take the lags four at a time,
// each group's products paired by halves. Compiled for AVX2 function by
// function and run only where Simd() has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include "analysis/dsp_helpers_internal.h"
#include "base/cpu_features.h"
#include "modes/mode_params.h"

// The shared code compiled for AVX2.
#include "base/avx2_region_begin.h"
#include "analysis/sse2_lag_sums.h"
#include "base/avx2_region_end.h"

namespace vqf {
namespace {

constexpr int kGroup = kLagGroup;

// Inputs up to this length are widened into the reversed copy (widening is
// exact, so the products are the same).
constexpr int kWidenedLength = 2 * kMaxFrameLength;
// Lags per pass over the copy: three lanes of four.
constexpr int kLaneGroups = 3;
// Entries of the copy past n that lanes beyond the last lag read (zero).
constexpr int kCopySlack = kGroup * kLaneGroups + kGroup;

// (a0 b0 + a2 b2, a1 b1 + a3 b3) in double, the four products in one
// multiply.
struct Avx2Products {
  VQF_TARGET_AVX2 static __m128d Of(const float *a, const float *b) {
    const __m256d products = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a)), _mm256_cvtps_pd(_mm_loadu_ps(b)));
    return _mm_add_pd(_mm256_castpd256_pd128(products), _mm256_extractf128_pd(products, 1));
  }
};

// Group t from the end of lags first + l in lane l of block l / 4; Masked:
// only lanes whose lag has at least t groups (count) take it.
template <int Groups, bool Masked>
VQF_TARGET_AVX2 inline void LaneStep(const double *y, int t, int first, const __m256d count[Groups], __m256d even[Groups],
                              __m256d odd[Groups]) {
  const double *column = y + kGroup * t - 1;  // column[-m] = x[n - 4t + m]
  __m256d factor[kGroup];
  for (int m = 0; m < kGroup; ++m) factor[m] = _mm256_broadcast_sd(column - m);
  for (int b = 0; b < Groups; ++b) {
    __m256d p[kGroup];
    for (int m = 0; m < kGroup; ++m) p[m] = _mm256_mul_pd(factor[m], _mm256_loadu_pd(column - m + first + kGroup * b));
    __m256d pair_even = _mm256_add_pd(p[0], p[2]), pair_odd = _mm256_add_pd(p[1], p[3]);
    if (Masked) {
      const __m256d live = _mm256_cmp_pd(count[b], _mm256_set1_pd(t), _CMP_GE_OQ);
      pair_even = _mm256_and_pd(pair_even, live);
      pair_odd = _mm256_and_pd(pair_odd, live);
    }
    even[b] = _mm256_add_pd(even[b], pair_even);
    odd[b] = _mm256_add_pd(odd[b], pair_odd);
  }
}

// Lags first .. first + 4 Groups - 1 from the reversed copy y[q] = x[n - 1 - q]
// (zero past n), those up to last into sums.
template <int Groups>
VQF_TARGET_AVX2 void SumLaneLags(const float *x, const double *y, int n, int first, int last, double *sums) {
  constexpr int kLanes = kGroup * Groups;
  alignas(32) double leading[kLanes], groups[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    const int k = first + l;
    double sum = 0.0;
    if (k <= last) {
      for (int i = 0; i < (n - k) % kGroup; ++i) sum += static_cast<double>(x[i + k]) * x[i];
    }
    leading[l] = sum;
    groups[l] = k <= last ? (n - k) / kGroup : (n - first) / kGroup;
  }
  __m256d even[Groups], odd[Groups], count[Groups];
  for (int b = 0; b < Groups; ++b) {
    even[b] = _mm256_load_pd(leading + kGroup * b);
    odd[b] = _mm256_setzero_pd();
    count[b] = _mm256_load_pd(groups + kGroup * b);
  }
  const int most = (n - first) / kGroup;
  const int fewest = (n - (last < first + kLanes - 1 ? last : first + kLanes - 1)) / kGroup;
  int t = most;
  for (; t > fewest; --t) LaneStep<Groups, true>(y, t, first, count, even, odd);
  for (; t >= 1; --t) LaneStep<Groups, false>(y, t, first, count, even, odd);
  alignas(32) double total[kLanes];
  for (int b = 0; b < Groups; ++b) _mm256_store_pd(total + kGroup * b, _mm256_add_pd(even[b], odd[b]));
  for (int l = 0; l < kLanes && first + l <= last; ++l) sums[first + l] = total[l];
}

}  // namespace

VQF_TARGET_AVX2 void ProductAvx2(int n, const float *x, const float *w, float *destination) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(destination + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i)));
  for (; i < n; ++i) destination[i] = x[i] * w[i];
}

VQF_TARGET_AVX2 void ReversedProductAvx2(int n, const float *x, const float *w_last, float *destination) {
  const __m256i reversed = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    // w_last[-i - 7 .. -i], lanes reversed: w_last[-i - l] in lane l.
    const __m256 w = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w_last - i - 7), reversed);
    _mm256_storeu_ps(destination + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), w));
  }
  for (; i < n; ++i) destination[i] = x[i] * w_last[-i];
}

VQF_TARGET_AVX2 void LagSumsAvx2(const float *x, int n, int order, double *sums) {
  if (n > kWidenedLength) {
    SumAllLags<Avx2Products>(x, n, order, sums);
    return;
  }
  for (int k = 0; k <= order; ++k) sums[k] = 0.0;
  const int last = order < n - 1 ? order : n - 1;
  if (last < 0) return;
  alignas(32) double reversed[kWidenedLength + kCopySlack];
  int q = 0;
  for (; q + kGroup <= n; q += kGroup) {
    const __m256d widened = _mm256_cvtps_pd(_mm_loadu_ps(x + n - kGroup - q));
    _mm256_store_pd(reversed + q, _mm256_permute4x64_pd(widened, 0x1B));
  }
  for (; q < n; ++q) reversed[q] = x[n - 1 - q];
  for (int i = 0; i < kCopySlack; ++i) reversed[n + i] = 0.0;
  for (int first = 0; first <= last; first += kGroup * kLaneGroups) {
    switch ((last - first) / kGroup) {
      case 0: SumLaneLags<1>(x, reversed, n, first, last, sums); break;
      case 1: SumLaneLags<2>(x, reversed, n, first, last, sums); break;
      default: SumLaneLags<3>(x, reversed, n, first, last, sums); break;
    }
  }
}

}  // namespace vqf

#endif  // defined(__x86_64__)
