// Register transposes shared by the AVX2 transforms (FFT and MDCT).
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"

namespace vqf {

// Transposes four 4 x 4 blocks, one in each 128-bit half of v[0 .. 3].
VQF_TARGET_AVX2 inline void TransposeQuarters(__m256 v[4]) {
  const __m256 a = _mm256_unpacklo_ps(v[0], v[1]), b = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 c = _mm256_unpacklo_ps(v[2], v[3]), d = _mm256_unpackhi_ps(v[2], v[3]);
  v[0] = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0));
  v[1] = _mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 2, 3, 2));
  v[2] = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(1, 0, 1, 0));
  v[3] = _mm256_shuffle_ps(b, d, _MM_SHUFFLE(3, 2, 3, 2));
}

}  // namespace vqf

#endif  // defined(__x86_64__)
