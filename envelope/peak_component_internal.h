// The pitch search's differences and maxima in scalar and SSE2 forms that
// give the same values.
#pragma once

namespace vqf {

#if defined(__x86_64__)
// Only where Simd() has SSE2. out[i] = high[i] - low[i] two at a time;
// returns the first i left.
int DifferencesSse2(const double *high, const double *low, int count, double *out);
// largest = max(largest, the scores of the whole blocks of sixteen), NaN
// scores left out; returns the first score left.
int LargestScoreLanesSse2(const float *score, int count, float &largest);
// The first t < count with score[t] == value (== as the scalar walk
// compares: -0 matches +0, no NaN matches); value must be among them.
int FirstEqualScoreSse2(const float *score, int count, float value);
#endif

}  // namespace vqf
