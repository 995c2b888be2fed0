// The interleaving of decoded samples in a scalar and an SSE2 form that give
// the same samples.
#pragma once

namespace vqf {

constexpr double kInverseSqrt2 = 0.70710678118654752440;

#if defined(__x86_64__)
// Samples 0 .. 4 floor(n / 4) - 1 (for 16-bit mono, 8 at a time) of
// InterleaveChannels, four at a time; returns the first one left for the
// scalar code. Only where Simd() has SSE2.
int InterleaveLanesSse2(int n, const float *coder, float *out, int channels);
int InterleaveLanesSse2(int n, const float *coder, short *out, int channels);
#endif

}  // namespace vqf
