// Small numeric routines shared by the analysis and envelope stages. Sums
// are carried in double precision and rounded to float when stored.
#pragma once

#include "modes/mode_params.h"

namespace vqf {

// trunc(v) clamped to [low, high], NaN giving low: a float-to-integer
// conversion that is defined for every input, where damaged tables can
// carry infinities and NaN into a quantizer.
inline int TruncateInRange(double v, int low, int high) {
  if (!(v > low)) return low;  // also NaN
  if (v >= high) return high;
  return static_cast<int>(v);
}

// destination[i] = source[i], i < n, the ranges apart; nothing for n <= 0.
void CopyFloats(int n, const float *source, float *destination);
// destination[i] = x[i] w[i], i < n; nothing for n <= 0.
void Product(int n, const float *x, const float *w, float *destination);
// destination[i] = x[i] w_last[-i], i < n (n >= 1): w read backwards from
// its last used element.
void ReversedProduct(int n, const float *x, const float *w_last, float *destination);
// sum x[i] y[i], 0 for n <= 0.
double DotProduct(int n, const float *x, const float *y);

// Forms of the lag sums behind Autocorrelation; all give the same doubles.
// kSse2 and kAvx2 run those instructions without asking: only where Simd()
// has the set (off x86-64 both act as kPortable).
enum class LagSumForm { kPortable, kSse2, kAvx2 };

// The fastest form Simd() allows (called once per stream, at its start).
LagSumForm FastestLagSumForm();

// DotProduct(n, x, x), the same double, by the lag sums of the form.
double SumOfSquares(int n, const float *x, LagSumForm form);

// r[k] = (sum_t x[t + k] x[t]) / (1e-35 + sum_t x[t]^2), k = 1 .. order;
// r[0] is not written. mean_power = (sum x^2) / n. order <= kMaxLspOrder.
void Autocorrelation(const float *x, int n, float &mean_power, double *r, int order,
                     LagSumForm form = LagSumForm::kSse2);

// Levinson-Durbin recursion on r[1 .. order] (r[0] = 1 by convention, not
// read). Writes a[1 .. order] of A(z) = 1 + sum a[j] z^-j and the reflection
// coefficients k[1 .. order]; returns the prediction error (1 for order <= 0).
// order <= kMaxLspOrder.
double LevinsonDurbin(int order, const double *r, float *a, float *k);

// Binomial lag window lag[0 .. order] for parameter x (all ones for x <= 0).
void LagWindow(double *lag, int order, double x);

// out[i] = std::log(v[i]) rounded to float, i < n.
void FloatLogs(int n, const double *v, float *out);
#if defined(__x86_64__)
// The same floats, eight at a time; only where Simd().avx2 and Simd().fma hold.
void FloatLogsAvx2Fma(int n, const double *v, float *out);
#endif

// w[i] = 0.54 - 0.46 cos(2 pi i / length).
void HammingWindow(float *w, int length);

// destination[i] = channel c's sample at time start + i, where time t lies
// in slot floor(t / N) counted from base (a slot start of the sample
// buffer) at index t mod N of channel c; start may be -N.
void Gather(const ModeParameters &mode, int start, int count, int channel, const float *base, float *destination);
// destination[i] = that sample times w[i]: Gather, then Product, without
// the copy between them.
void GatherProduct(const ModeParameters &mode, int start, int count, int channel, const float *base, const float *w,
                   float *destination);

}  // namespace vqf
