// The pitch search's differences and maxima in scalar and SSE2 forms that
// give the same values.
#pragma once

#include "envelope/peak_component.h"

namespace vqf {

#if defined(__x86_64__)
// Only where state.sse2. The piece sums of every segment g, slots
// segment_slot[g] .. segment_slot[g + 1] - 1: prefix[b + width] - prefix[b]
// from b = segment_start[g] on, two at a time.
void PieceSumsSse2(PeakState &state);
// largest = max(largest, the scores of the whole blocks of sixteen), NaN
// scores left out; returns the first score left.
int LargestScoreLanesSse2(const float *score, int count, float &largest);
// The first t < count with score[t] == value (== as the scalar walk
// compares: -0 matches +0, no NaN matches); value must be among them.
int FirstEqualScoreSse2(const float *score, int count, float value);
#endif

}  // namespace vqf
