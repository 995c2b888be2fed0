// The natural logarithm both AVX2 and FMA kernels of the encoder build on
// (the logarithms rounded to float and the pitch search's power), four
// doubles to a register, for each to reduce its own input to and to round
// and check in its own way.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"

namespace vqf {

// ln m for m in [sqrt(1/2), sqrt(2)]: ln m = 2 atanh(s), s = (m - 1) /
// (m + 1), |s| <= 0.1716, = 2 s + 2 s q A(q), q = s^2, with A's
// coefficients 1 / (2i + 3), i = 0 .. 7 (through s^17; the first term
// left out, 2 s^19 / 19, is below 2^-46 of ln m). The polynomial runs on
// fused multiply-adds by powers q, q^2, q^4 (Estrin), for a short chain.
inline constexpr double kLogAtanhTerms[] = {1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,
                                            1.0 / 11, 1.0 / 13, 1.0 / 15, 1.0 / 17};

// kLogAtanhTerms[i] + kLogAtanhTerms[i + 1] x.
VQF_TARGET_AVX2_FMA inline __m256d LogTermPair(int i, __m256d x) {
  return _mm256_fmadd_pd(_mm256_set1_pd(kLogAtanhTerms[i + 1]), x, _mm256_set1_pd(kLogAtanhTerms[i]));
}

VQF_TARGET_AVX2_FMA inline __m256d LogOfReducedMantissa(__m256d m) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
  const __m256d q = _mm256_mul_pd(s, s);
  const __m256d q2 = _mm256_mul_pd(q, q), q4 = _mm256_mul_pd(q2, q2);
  const __m256d low = _mm256_fmadd_pd(LogTermPair(2, q), q2, LogTermPair(0, q));
  const __m256d high = _mm256_fmadd_pd(LogTermPair(6, q), q2, LogTermPair(4, q));
  const __m256d series = _mm256_fmadd_pd(high, q4, low);
  const __m256d twice_s = _mm256_add_pd(s, s);
  return _mm256_fmadd_pd(_mm256_mul_pd(twice_s, q), series, twice_s);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
