// The lag sums behind Autocorrelation, in a portable and an SSE2 form that
// give the same doubles, and their one dispatch point.
#pragma once

#include "analysis/dsp_helpers.h"

namespace vqf {

// sums[k] = sum_{t < n - k} x[t + k] x[t] for k = 0 .. order (0 for k >= n),
// each as DotProduct forms it: products and sums in double, the n - k mod 4
// leading products into one partial sum, then per group of four elements
// the products 0 + 2 into that sum and 1 + 3 into a second; the result is
// the first partial sum plus the second.
using LagSums = void (*)(const float *x, int n, int order, double *sums);
void LagSumsPortable(const float *x, int n, int order, double *sums);
#if defined(__x86_64__)
// Four lags at once, one double lane pair per lag holding its two partial
// sums.
void LagSumsSse2(const float *x, int n, int order, double *sums);
// The same lanes, each group's four products in one multiply; runs only
// where Simd().avx2 holds.
void LagSumsAvx2(const float *x, int n, int order, double *sums);
#endif

// The forms of Product and ReversedProduct, which takes the AVX2 one
// where Simd().avx2 holds: each element is one float product, so every form
// gives the same floats.
void ProductPortable(int n, const float *x, const float *w, float *destination);
void ReversedProductPortable(int n, const float *x, const float *w_last, float *destination);
#if defined(__x86_64__)
// Eight elements a time; only where Simd().avx2 holds.
void ProductAvx2(int n, const float *x, const float *w, float *destination);
void ReversedProductAvx2(int n, const float *x, const float *w_last, float *destination);
#endif

// The form's function; on x86-64 only (else the portable form).
LagSums SelectLagSums(LagSumForm form);

}  // namespace vqf
