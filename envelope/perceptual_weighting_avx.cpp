// The weights from the envelope eight coefficients at a time in AVX
// registers.

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"
#include "envelope/perceptual_weighting_internal.h"

namespace vqf {

// Eight coefficients a step where AVX runs: the divider and the square
// root take eight lanes at the rate of four.
VQF_TARGET_AVX int ScaleBySquareRootEnvelopeAvx(const float *bark, const float *amplitude, float normaliser,
                                                 const float *threshold_weight, int length, float *weight) {
  const __m256 divisor = _mm256_set1_ps(normaliser);
  int k = 0;
  for (; k + 8 <= length; k += 8) {
    const __m256 envelope =
        _mm256_div_ps(_mm256_mul_ps(_mm256_loadu_ps(bark + k), _mm256_loadu_ps(amplitude + k)), divisor);
    _mm256_storeu_ps(weight + k, _mm256_mul_ps(_mm256_sqrt_ps(envelope), _mm256_loadu_ps(threshold_weight + k)));
  }
  return k;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
