#include "analysis/dsp_helpers.h"

#include <cmath>
#include <cstring>

#include "analysis/dsp_helpers_internal.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;

// sum x[i] y[i] with two partial sums (elements 0 and 2 of each group of
// four in one, 1 and 3 in the other) after a head of n mod 4 elements.
double PairedDot(int n, const float *x, const float *y) {
  double even = 0.0, odd = 0.0;
  const int head = n % 4;
  for (int i = 0; i < head; ++i) even += static_cast<double>(x[i]) * y[i];
  for (int i = head; i < n; i += 4) {
    even += static_cast<double>(x[i]) * y[i] + static_cast<double>(x[i + 2]) * y[i + 2];
    odd += static_cast<double>(x[i + 1]) * y[i + 1] + static_cast<double>(x[i + 3]) * y[i + 3];
  }
  return even + odd;
}

}  // namespace

void CopyFloats(int n, const float *source, float *destination) {
  // The library's copy runs the widest moves this processor has.
  if (n > 0) std::memcpy(destination, source, sizeof(float) * n);
}

void Product(int n, const float *x, const float *w, float *destination) {
#if defined(__x86_64__)
  if (Simd().avx2) {
    ProductAvx2(n, x, w, destination);
    return;
  }
#endif
  ProductPortable(n, x, w, destination);
}

void ReversedProduct(int n, const float *x, const float *w_last, float *destination) {
#if defined(__x86_64__)
  if (Simd().avx2) {
    ReversedProductAvx2(n, x, w_last, destination);
    return;
  }
#endif
  ReversedProductPortable(n, x, w_last, destination);
}

void ProductPortable(int n, const float *x, const float *w, float *destination) {
  if (n <= 0) return;
  const int head = n % 4;
  for (int i = 0; i < head; ++i) destination[i] = x[i] * w[i];
  for (int i = head; i < n; i += 4) {
    destination[i] = x[i] * w[i];
    destination[i + 1] = x[i + 1] * w[i + 1];
    destination[i + 2] = x[i + 2] * w[i + 2];
    destination[i + 3] = x[i + 3] * w[i + 3];
  }
}

void ReversedProductPortable(int n, const float *x, const float *w_last, float *destination) {
  for (int i = 0; i < n; ++i) destination[i] = x[i] * w_last[-i];
}

double DotProduct(int n, const float *x, const float *y) {
  if (n <= 0) return 0.0;
  return PairedDot(n, x, y);
}

void LagSumsPortable(const float *x, int n, int order, double *sums) {
  for (int k = 0; k <= order; ++k) sums[k] = k < n ? PairedDot(n - k, x + k, x) : 0.0;
}

LagSums SelectLagSums(LagSumForm form) {
#if defined(__x86_64__)
  if (form == LagSumForm::kAvx2) return LagSumsAvx2;
  if (form == LagSumForm::kSse2) return LagSumsSse2;
#else
  (void)form;
#endif
  return LagSumsPortable;
}

LagSumForm FastestLagSumForm() {
  if (Simd().avx2) return LagSumForm::kAvx2;
  return Simd().sse2 ? LagSumForm::kSse2 : LagSumForm::kPortable;
}

double SumOfSquares(int n, const float *x, LagSumForm form) {
  if (n <= 0) return 0.0;
  double sum = 0.0;
  SelectLagSums(form)(x, n, 0, &sum);
  return sum;
}

void Autocorrelation(const float *x, int n, float &mean_power, double *r, int order, LagSumForm form) {
  double sums[kMaxLspOrder + 1];
  SelectLagSums(form)(x, n, order, sums);
  const double energy = sums[0];
  mean_power = static_cast<float>(energy / n);
  // The floor keeps a silent block at r = 0 instead of 0 / 0.
  const double scale = 1.0 / (1e-35 + energy);
  for (int k = 1; k <= order; ++k) r[k] = sums[k] * scale;
}

double LevinsonDurbin(int order, const double *r, float *a, float *k) {
  if (order <= 0) return 1.0;
  double work[kMaxLspOrder + 1];
  work[1] = -r[1];
  k[1] = static_cast<float>(r[1]);
  double error = (1.0 + r[1]) * (1.0 - r[1]);
  for (int i = 2; i <= order; ++i) {
    double sum = r[i];
    for (int j = 1; j < i; ++j) sum += work[j] * r[i - j];
    const double e = sum / error;
    k[i] = static_cast<float>(e);
    work[i] = -e;
    for (int j = 1; j < i - j; ++j) {
      const double low = work[j], high = work[i - j];
      work[j] = low - e * high;
      work[i - j] = high - e * low;
    }
    if (i % 2 == 0) work[i / 2] -= e * work[i / 2];
    error *= (1.0 + e) * (1.0 - e);
  }
  for (int j = 1; j <= order; ++j) a[j] = static_cast<float>(work[j]);
  return error;
}

void LagWindow(double *lag, int order, double x) {
  if (x <= 0.0) {
    for (int i = 0; i <= order; ++i) lag[i] = 1.0;
    return;
  }
  // C is the exponent at which cos(x pi / 2)^C falls to 1/sqrt 2.
  const double c = std::trunc((std::log(0.5) / 2.0) / std::log(std::cos(x * kPi / 2.0)));
  lag[0] = 1.0;
  for (int i = 1; i <= order; ++i) lag[i] = lag[i - 1] * (c - i + 1.0) / (c + i);
}

void FloatLogs(int n, const double *v, float *out) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(std::log(v[i]));
}

void HammingWindow(float *w, int length) {
  // The definition takes the cosine in extended precision; in double it
  // rounds to the same floats at every length the format uses (the tests
  // hold it to that) at a fraction of the cost, and a length divisible by 4
  // needs the cosines of one quarter only: cos(2 pi (L/2 - i) / L) = -c and
  // the window is even about L/2.
  const double step = static_cast<double>(2.0L * kPi / length);
  if (length % 4 != 0) {
    for (int i = 0; i < length; ++i) w[i] = static_cast<float>(0.54 - 0.46 * std::cos(i * step));
    return;
  }
  const int half = length / 2;
  for (int i = 0; i <= length / 4; ++i) {
    const double c = std::cos(i * step);
    const float near = static_cast<float>(0.54 - 0.46 * c), far = static_cast<float>(0.54 + 0.46 * c);
    w[i] = near;
    w[half - i] = far;
    if (i == 0) continue;
    w[length - i] = near;
    w[half + i] = far;
  }
}

namespace {

// Calls take(source, count, offset) for each run of channel c's samples at
// times start .. start + count - 1 that lie in one slot: the run's samples
// from source, offset samples into the span.
template <typename Take>
void WalkSlots(const ModeParameters &mode, int start, int count, int channel, const float *base, Take take) {
  const int n = mode.FrameLength;
  // Floor division: start = -N lies at the start of the slot before base.
  int slot = start >= 0 ? start / n : -((-start + n - 1) / n);
  int index = start - slot * n;
  int offset = 0;
  while (count > 0) {
    const int run = count < n - index ? count : n - index;
    take(base + slot * mode.TotalFrameLength + channel * n + index, run, offset);
    offset += run;
    count -= run;
    ++slot;
    index = 0;
  }
}

}  // namespace

void Gather(const ModeParameters &mode, int start, int count, int channel, const float *base, float *destination) {
  WalkSlots(mode, start, count, channel, base,
            [destination](const float *source, int run, int offset) { CopyFloats(run, source, destination + offset); });
}

void GatherProduct(const ModeParameters &mode, int start, int count, int channel, const float *base, const float *w,
                   float *destination) {
  WalkSlots(mode, start, count, channel, base, [w, destination](const float *source, int run, int offset) {
    Product(run, source, w + offset, destination + offset);
  });
}

}  // namespace vqf
