// The bark envelope's codeword distortions four codewords to an AVX2
// register.

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"
#include "envelope/bark_envelope_internal.h"

namespace vqf {
namespace {

// by_element[j] holds element j of successive codewords side by side, so one load at first + 4h
// fetches it for four of them. Lane i of sum[h] ends as the distortion of codeword first + 4h + i.
VQF_TARGET_AVX2 void BlockDistortionsAvx2(const double (*by_element)[kCodebookEntries], int first,
                                          const double *target, const float *weight, int length, double *distortion) {
  __m256d sum[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  for (int j = 0; j < length; ++j) {
    const __m256d t = _mm256_set1_pd(target[j]), w = _mm256_set1_pd(weight[j]);
    const double *element = by_element[j] + first;
    for (int h = 0; h < 2; ++h) {
      const __m256d d = _mm256_sub_pd(t, _mm256_loadu_pd(element + 4 * h));
      // Square first, then weight, then add, as separate operations: fusing or regrouping them
      // would round differently from the scalar form.
      sum[h] = _mm256_add_pd(sum[h], _mm256_mul_pd(_mm256_mul_pd(d, d), w));
    }
  }
  for (int h = 0; h < 2; ++h) _mm256_storeu_pd(distortion + 4 * h, sum[h]);
}

}  // namespace

VQF_TARGET_AVX2 void DistortionsAvx2(const double (*by_element)[kCodebookEntries], int entries, const double *target,
                                     const float *weight, int length, double *distortion) {
  // The count rounds up to whole blocks: entries = 20 runs blocks at 0, 8 and 16 and writes 24
  // values, so distortion needs room for them.
  for (int first = 0; first < entries; first += kEntryBlock)
    BlockDistortionsAvx2(by_element, first, target, weight, length, distortion + first);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
