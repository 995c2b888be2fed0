// The pitch search's differences, maxima and first match in SSE2 registers.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "envelope/peak_component_internal.h"

namespace vqf {

void PieceSumsSse2(PeakState &state) {
  for (int g = 0; g < state.segments; ++g) {
    const double *low = state.prefix + state.segment_start[g];
    const double *high = low + state.segment_width[g];
    double *out = state.piece_sum + state.segment_slot[g];
    const int count = state.segment_slot[g + 1] - state.segment_slot[g];
    int i = 0;
    for (; i + 2 <= count; i += 2) _mm_storeu_pd(out + i, _mm_sub_pd(_mm_loadu_pd(high + i), _mm_loadu_pd(low + i)));
    for (; i < count; ++i) out[i] = high[i] - low[i];
  }
}

// Four lanes of four running maxima.
int LargestScoreLanesSse2(const float *score, int count, float &largest) {
  constexpr int kLanes = 16;
  const float floor = largest;
  __m128 m[4] = {_mm_set1_ps(floor), _mm_set1_ps(floor), _mm_set1_ps(floor), _mm_set1_ps(floor)};
  // maxps(x, m) returns m when x is NaN.
  int t = 0;
  for (; t + kLanes <= count; t += kLanes)
    for (int h = 0; h < 4; ++h) m[h] = _mm_max_ps(_mm_loadu_ps(score + t + 4 * h), m[h]);
  float lanes[kLanes];
  for (int h = 0; h < 4; ++h) _mm_storeu_ps(lanes + 4 * h, m[h]);
  for (const float lane : lanes) largest = lane > largest ? lane : largest;
  return t;
}

// Four compares a step, then the walk over the tail.
int FirstEqualScoreSse2(const float *score, int count, float value) {
  const __m128 target = _mm_set1_ps(value);
  int t = 0;
  for (; t + 4 <= count; t += 4) {
    const int equal = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(score + t), target));
    if (equal != 0) return t + __builtin_ctz(static_cast<unsigned>(equal));
  }
  while (score[t] != value) ++t;
  return t;
}

}  // namespace vqf

#endif  // defined(__x86_64__)
