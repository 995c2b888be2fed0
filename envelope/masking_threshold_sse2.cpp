// Two neighbouring runs of partition energies summed side by side.

#if defined(__x86_64__)

#include <emmintrin.h>

#include <algorithm>

#include "envelope/masking_threshold_internal.h"

namespace vqf {

void SumNeighbouringRunsSse2(const float *power, int start, int middle, int end, double &sum_p, double &sum_q) {
  // Runs of 3 and 5 bins take 3 paired steps, leaving 2 bins of the second.
  const int common = std::min(middle - start, end - middle);
  // Starting the lanes from the incoming sums, not zero, makes each addition round as in the
  // scalar loop.
  __m128d sums = _mm_setr_pd(sum_p, sum_q);
  for (int i = 0; i < common; ++i)
    sums = _mm_add_pd(sums, _mm_cvtps_pd(_mm_unpacklo_ps(_mm_load_ss(power + start + i), _mm_load_ss(power + middle + i))));
  double sum[2];
  _mm_storeu_pd(sum, sums);
  // At most one of these two loops has bins left, and it continues its own lane's total in bin
  // order.
  for (int i = start + common; i < middle; ++i) sum[0] += power[i];
  for (int i = middle + common; i < end; ++i) sum[1] += power[i];
  sum_p = sum[0];
  sum_q = sum[1];
}

}  // namespace vqf

#endif  // defined(__x86_64__)
