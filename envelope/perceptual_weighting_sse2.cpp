// The weights from the envelope four coefficients at a time.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "envelope/perceptual_weighting_internal.h"

namespace vqf {

int ScaleBySquareRootEnvelopeSse2(const float *bark, const float *amplitude, float normaliser,
                                  const float *threshold_weight, int first, int length, float *weight) {
  const __m128 divisor = _mm_set1_ps(normaliser);
  int k = first;
  // After the AVX form at most seven coefficients remain, so this runs at most once: with first 8
  // and length 15 it does 8 .. 11 and leaves 12 .. 14 to the scalar loop.
  for (; k + 4 <= length; k += 4) {
    // The product is taken before the quotient, as in the scalar loop; another order could round
    // differently.
    const __m128 envelope = _mm_div_ps(_mm_mul_ps(_mm_loadu_ps(bark + k), _mm_loadu_ps(amplitude + k)), divisor);
    _mm_storeu_ps(weight + k, _mm_mul_ps(_mm_sqrt_ps(envelope), _mm_loadu_ps(threshold_weight + k)));
  }
  return k;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
