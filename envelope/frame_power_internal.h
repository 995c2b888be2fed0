// The division by the envelope in a scalar and an AVX form that give the
// same floats and sums.
#pragma once

namespace vqf {

#if defined(__x86_64__)
// x[k] /= by[k] for the whole groups of eight, k < done (which it sets);
// returns the sum of the quotients' squares in double, added in order.
// Only where Simd() has AVX2.
double DivideAndSumSquaresAvx(float *x, const float *by, int n, int &done);
// The same for two channels, each sum in its own order: energy[0], energy[1].
void DivideAndSumSquaresPairAvx(float *x0, const float *by0, float *x1, const float *by1, int n, double *energy,
                                int &done);
#endif

}  // namespace vqf
