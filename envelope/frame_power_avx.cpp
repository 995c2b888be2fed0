// The division of a frame by its envelope and the energy of the quotients,
// eight at a time in AVX registers.

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"
#include "envelope/frame_power_internal.h"

namespace vqf {

// Eight quotients a step, their squares then added one by one in order
// (a float squared is exact in double): the same floats and the same sum as
// the scalar loops, with the divisions off the chain of additions.
VQF_TARGET_AVX double DivideAndSumSquaresAvx(float *x, const float *by, int n, int &done) {
  double energy = 0;
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 q = _mm256_div_ps(_mm256_loadu_ps(x + k), _mm256_loadu_ps(by + k));
    _mm256_storeu_ps(x + k, q);
    const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(q));
    const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(q, 1));
    double square[8];
    _mm256_storeu_pd(square, _mm256_mul_pd(low, low));
    _mm256_storeu_pd(square + 4, _mm256_mul_pd(high, high));
    for (const double v : square) energy += v;
  }
  done = k;
  return energy;
}

// The same for two channels, their squares added in alternation.
VQF_TARGET_AVX void DivideAndSumSquaresPairAvx(float *x0, const float *by0, float *x1,
                                                               const float *by1, int n, double *energy, int &done) {
  double energy0 = 0, energy1 = 0;
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 q0 = _mm256_div_ps(_mm256_loadu_ps(x0 + k), _mm256_loadu_ps(by0 + k));
    const __m256 q1 = _mm256_div_ps(_mm256_loadu_ps(x1 + k), _mm256_loadu_ps(by1 + k));
    _mm256_storeu_ps(x0 + k, q0);
    _mm256_storeu_ps(x1 + k, q1);
    double square0[8], square1[8];
    const __m256d low0 = _mm256_cvtps_pd(_mm256_castps256_ps128(q0));
    const __m256d high0 = _mm256_cvtps_pd(_mm256_extractf128_ps(q0, 1));
    const __m256d low1 = _mm256_cvtps_pd(_mm256_castps256_ps128(q1));
    const __m256d high1 = _mm256_cvtps_pd(_mm256_extractf128_ps(q1, 1));
    _mm256_storeu_pd(square0, _mm256_mul_pd(low0, low0));
    _mm256_storeu_pd(square0 + 4, _mm256_mul_pd(high0, high0));
    _mm256_storeu_pd(square1, _mm256_mul_pd(low1, low1));
    _mm256_storeu_pd(square1 + 4, _mm256_mul_pd(high1, high1));
    for (int i = 0; i < 8; ++i) {
      energy0 += square0[i];
      energy1 += square1[i];
    }
  }
  energy[0] = energy0;
  energy[1] = energy1;
  done = k;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
