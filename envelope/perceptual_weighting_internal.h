// The weights from the envelope in a scalar, an SSE2 and an AVX form.
// Product, quotient and square root are exactly rounded operations, so the
// AVX form's eight lanes and the SSE2 form's four give the scalar loop's
// floats (a negative envelope gives the same default NaN either way).
#pragma once

namespace vqf {

#if defined(__x86_64__)
// weight[k] = sqrt(bark[k] amplitude[k] / normaliser) threshold_weight[k]
// for the whole groups of eight (AVX, from 0) or four (SSE2, from first);
// returns the first k left for the scalar loop. Only where Simd() has the
// set (AVX: avx2).
int ScaleBySquareRootEnvelopeAvx(const float *bark, const float *amplitude, float normaliser,
                                 const float *threshold_weight, int length, float *weight);
int ScaleBySquareRootEnvelopeSse2(const float *bark, const float *amplitude, float normaliser,
                                  const float *threshold_weight, int first, int length, float *weight);
#endif

}  // namespace vqf
