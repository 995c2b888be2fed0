// The level detector's sums in one loop: lags 0 and 1 of the weighted
// window, the energy span and the residual are each a chain of dependent
// additions whose order is fixed (so that every form gives the same
// doubles); run one after another, each waits out its own adds, while
// side by side they overlap. Every chain keeps the operations and order of
// its separate loop (DetectorSumsSeparate), with no fused multiply-add.
// Compiled for AVX2 function by function and run only where Simd()
// has it.
//
// The whole-frame forms go further: the sub-blocks of a frame are
// independent but for the residual's predictor, so four of them run side by
// side, one per lane. A 4 x 4 transpose of four windows' neighbouring
// entries gives vectors that hold one entry of each window; every sum is
// then a column of vertical operations, with no shuffle between lanes.

#if defined(__x86_64__)

#include <immintrin.h>

#include "analysis/window_decision.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

constexpr int kGroup = 4;

// (a0 b0 + a2 b2, a1 b1 + a3 b3) in double, as LagSums and DotProduct pair
// the products of a group of four.
VQF_TARGET_AVX2 inline __m128d GroupProducts(const float *a, const float *b) {
  const __m256d products = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a)), _mm256_cvtps_pd(_mm_loadu_ps(b)));
  return _mm_add_pd(_mm256_castpd256_pd128(products), _mm256_extractf128_pd(products, 1));
}

// One paired sum of a[i] b[i] over n values: a head of n mod 4 products in
// the first lane, then one group per step.
struct PairedChain {
  const float *a, *b;
  int head, groups;
  __m128d partial;
};

VQF_TARGET_AVX2 PairedChain StartChain(const float *a, const float *b, int n) {
  PairedChain c{a, b, n % kGroup, n / kGroup, _mm_setzero_pd()};
  double leading = 0.0;
  for (int i = 0; i < c.head; ++i) leading += static_cast<double>(a[i]) * b[i];
  c.partial = _mm_set_pd(0.0, leading);
  return c;
}

VQF_TARGET_AVX2 inline void StepChain(PairedChain &c, int g) {
  const int i = c.head + kGroup * g;
  c.partial = _mm_add_pd(c.partial, GroupProducts(c.a + i, c.b + i));
}

VQF_TARGET_AVX2 double EndChain(const PairedChain &c) {
  double lanes[2];
  _mm_storeu_pd(lanes, c.partial);
  return lanes[0] + lanes[1];
}

// Entries 4b .. 4b + 3 of four windows: v[k] holds entry 4b + k of
// window l in lane l.
VQF_TARGET_AVX2 inline void LoadTransposed(const float *const window[kGroup], int b, __m128 v[kGroup]) {
  for (int l = 0; l < kGroup; ++l) v[l] = _mm_loadu_ps(window[l] + kGroup * b);
  _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
}

// A paired sum in every lane: products 0 + 2 of a group into `even`, 1 + 3
// into `odd`; the result is even + odd.
struct LaneChain {
  __m256d even, odd;
};

VQF_TARGET_AVX2 inline void AddGroup(LaneChain &c, __m256d p0, __m256d p1, __m256d p2, __m256d p3) {
  c.even = _mm256_add_pd(c.even, _mm256_add_pd(p0, p2));
  c.odd = _mm256_add_pd(c.odd, _mm256_add_pd(p1, p3));
}

VQF_TARGET_AVX2 inline void StoreChain(const LaneChain &c, double out[kGroup]) {
  _mm256_storeu_pd(out, _mm256_add_pd(c.even, c.odd));
}

VQF_TARGET_AVX2 inline __m256d Square(__m256d a) { return _mm256_mul_pd(a, a); }

// Windows j .. j + 3 of the series.
void GroupWindows(const LevelDetectorParameters &detector, const float *series, int j, const float *window[kGroup]) {
  for (int l = 0; l < kGroup; ++l) window[l] = series + (j + l) * detector.sub_block_length;
}

// Lags 0 and 1 and the energy of four windows. x[i] = h[i + 1] w[i] takes
// entries 1 .. 3 of block b and entry 0 of block b + 1. Lag 1 has a head of
// three products (P - 1 = 3 mod 4): x1 x0, x2 x1, x3 x2 in block 0; after
// it each block b >= 1 completes the group of products i = 4b - 1 .. 4b + 2.
VQF_TARGET_AVX2 void GroupSums(const LevelDetectorParameters &detector, const float *const window[kGroup], const float *w,
                        double lag0_out[kGroup], double lag1_out[kGroup], double energy_out[kGroup]) {
  const int blocks = detector.analysis_length / kGroup;
  const int energy_block = (detector.analysis_length - detector.energy_length) / kGroup;
  const __m256d zero = _mm256_setzero_pd();
  LaneChain lag0{zero, zero}, lag1{zero, zero}, energy{zero, zero};
  __m128 h[kGroup], next[kGroup];
  LoadTransposed(window, 0, h);
  __m256d last_x = zero;  // x[4b - 1]
  for (int b = 0; b < blocks; ++b) {
    LoadTransposed(window, b + 1, next);
    __m256d x[kGroup];
    for (int k = 0; k < kGroup; ++k) {
      const __m128 entry = k + 1 < kGroup ? h[k + 1] : next[0];
      x[k] = _mm256_cvtps_pd(_mm_mul_ps(entry, _mm_broadcast_ss(w + kGroup * b + k)));
    }
    AddGroup(lag0, Square(x[0]), Square(x[1]), Square(x[2]), Square(x[3]));
    const __m256d l1 = _mm256_mul_pd(x[1], x[0]), l2 = _mm256_mul_pd(x[2], x[1]), l3 = _mm256_mul_pd(x[3], x[2]);
    if (b == 0) {
      lag1.even = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(zero, l1), l2), l3);
    } else {
      AddGroup(lag1, _mm256_mul_pd(x[0], last_x), l1, l2, l3);
    }
    if (b >= energy_block) {
      // Entry 0 of a window is the pad: 0 whatever the series holds there.
      const __m256d e0 = b == 0 ? zero : _mm256_cvtps_pd(h[0]);
      AddGroup(energy, Square(e0), Square(_mm256_cvtps_pd(h[1])), Square(_mm256_cvtps_pd(h[2])),
               Square(_mm256_cvtps_pd(h[3])));
    }
    last_x = x[3];
    for (int k = 0; k < kGroup; ++k) h[k] = next[k];
  }
  StoreChain(lag0, lag0_out);
  StoreChain(lag1, lag1_out);
  StoreChain(energy, energy_out);
}

// The residuals of `groups` (1 or 2) sets of four windows (window[4 s + l]
// for set s, lane l), each lane a chain of the (h[t] + a1 h[t - 1])^2 in
// order of t, from P - R on. Two sets side by side overlap their chains'
// additions.
VQF_TARGET_AVX2 void GroupResiduals(const LevelDetectorParameters &detector, const float *const *window, int groups,
                             const float *a1, double *out) {
  constexpr int kMaxSets = 2;
  const int p = detector.analysis_length;
  const int first_block = (p - detector.residual_length) / kGroup;
  __m256d a[kMaxSets], residual[kMaxSets], previous[kMaxSets];  // previous: h[t - 1]
  for (int set = 0; set < groups; ++set) {
    a[set] = _mm256_cvtps_pd(_mm_loadu_ps(a1 + kGroup * set));
    residual[set] = _mm256_setzero_pd();
    __m128 h[kGroup];
    LoadTransposed(window + kGroup * set, first_block - 1, h);
    previous[set] = _mm256_cvtps_pd(h[kGroup - 1]);
  }
  for (int b = first_block; b < p / kGroup; ++b) {
    for (int set = 0; set < groups; ++set) {
      __m128 h[kGroup];
      LoadTransposed(window + kGroup * set, b, h);
      for (int k = 0; k < kGroup; ++k) {
        const __m256d current = _mm256_cvtps_pd(h[k]);
        const __m256d e = _mm256_add_pd(current, _mm256_mul_pd(a[set], previous[set]));
        residual[set] = _mm256_add_pd(residual[set], Square(e));
        previous[set] = current;
      }
    }
  }
  for (int set = 0; set < groups; ++set) _mm256_storeu_pd(out + kGroup * set, residual[set]);
}

}  // namespace

VQF_TARGET_AVX2 void WholeFrameSumsAvx2(const LevelDetectorParameters &detector, const float *series, const float *w,
                                 int count, DetectorSums *sums) {
  for (int j = 0; j < count; j += kGroup) {
    const float *window[kGroup];
    GroupWindows(detector, series, j, window);
    double lag0[kGroup], lag1[kGroup], energy[kGroup];
    GroupSums(detector, window, w, lag0, lag1, energy);
    for (int l = 0; l < kGroup; ++l) {
      sums[j + l].lag0 = lag0[l];
      sums[j + l].lag1 = lag1[l];
      sums[j + l].energy = energy[l];
    }
  }
}

VQF_TARGET_AVX2 void WholeFrameResidualsAvx2(const LevelDetectorParameters &detector, const float *series, const float *a1,
                                      int count, DetectorSums *sums) {
  for (int j = 0; j < count;) {
    const int groups = count - j >= 2 * kGroup ? 2 : 1;
    const float *window[2 * kGroup];
    for (int set = 0; set < groups; ++set) GroupWindows(detector, series, j + kGroup * set, window + kGroup * set);
    double residual[2 * kGroup];
    GroupResiduals(detector, window, groups, a1 + j, residual);
    for (int l = 0; l < groups * kGroup; ++l) sums[j + l].residual = residual[l];
    j += groups * kGroup;
  }
}

VQF_TARGET_AVX2 DetectorSums DetectorSumsFusedAvx2(const LevelDetectorParameters &detector, const float *h, const float *w,
                                            float a1, float *x) {
  const int p = detector.analysis_length;
  int i = 0;
  for (; i + 8 <= p; i += 8)
    _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(h + 1 + i), _mm256_loadu_ps(w + i)));
  for (; i < p; ++i) x[i] = h[1 + i] * w[i];
  const float *energy_span = h + p - detector.energy_length;
  PairedChain lag0 = StartChain(x, x, p);
  PairedChain lag1 = StartChain(x + 1, x, p - 1);
  PairedChain energy = StartChain(energy_span, energy_span, detector.energy_length);
  const float *residual_span = h + p - detector.residual_length;
  const double a = a1;
  double residual = 0.0;
  const int steps = lag0.groups > detector.residual_length ? lag0.groups : detector.residual_length;
  for (int s = 0; s < steps; ++s) {
    if (s < lag0.groups) StepChain(lag0, s);
    if (s < lag1.groups) StepChain(lag1, s);
    if (s < energy.groups) StepChain(energy, s);
    if (s < detector.residual_length) {
      const double e = static_cast<double>(residual_span[s]) + a * residual_span[s - 1];
      residual += e * e;
    }
  }
  return {EndChain(lag0), EndChain(lag1), EndChain(energy), residual};
}

}  // namespace vqf

#endif  // defined(__x86_64__)
