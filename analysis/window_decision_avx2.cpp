// The level detector's sums in one loop: lags 0 and 1 of the weighted
// window, the energy span and the residual are each a chain of dependent
// additions whose order is fixed (so that every form gives the same
// doubles); run one after another, each waits out its own adds, while
// side by side they overlap. Every chain keeps the operations and order of
// its separate loop (DetectorSumsSeparate), with no fused multiply-add.
// Compiled for AVX2 function by function and run only where the processor
// has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include "analysis/window_decision.h"

#define VQF_AVX2 __attribute__((target("avx2")))

namespace vqf {
namespace {

constexpr int kGroup = 4;

// (a0 b0 + a2 b2, a1 b1 + a3 b3) in double, as LagSums and DotProduct pair
// the products of a group of four.
VQF_AVX2 inline __m128d GroupProducts(const float *a, const float *b) {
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

VQF_AVX2 PairedChain StartChain(const float *a, const float *b, int n) {
  PairedChain c{a, b, n % kGroup, n / kGroup, _mm_setzero_pd()};
  double leading = 0.0;
  for (int i = 0; i < c.head; ++i) leading += static_cast<double>(a[i]) * b[i];
  c.partial = _mm_set_pd(0.0, leading);
  return c;
}

VQF_AVX2 inline void StepChain(PairedChain &c, int g) {
  const int i = c.head + kGroup * g;
  c.partial = _mm_add_pd(c.partial, GroupProducts(c.a + i, c.b + i));
}

VQF_AVX2 double EndChain(const PairedChain &c) {
  double lanes[2];
  _mm_storeu_pd(lanes, c.partial);
  return lanes[0] + lanes[1];
}

}  // namespace

VQF_AVX2 DetectorSums DetectorSumsFusedAvx2(const LevelDetectorParameters &detector, const float *h, const float *w,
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
