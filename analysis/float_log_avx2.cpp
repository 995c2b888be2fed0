// AVX2 logarithms rounded to float, four at a time, equal to FloatLogs'.
// Each lane approximates ln v in double far inside the float's precision
// (error below 2^-46 relative, the series and the reduction below), rounds
// it to float and keeps that float only when the approximation lies
// further from every rounding boundary than its own error and std::log's
// together (2^-40 relative): then both round to the same float. A lane
// that lies closer, or whose input is not a positive normal double, takes
// std::log itself. Compiled for AVX2 function by function (without FMA)
// and run only where the processor has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "analysis/dsp_helpers.h"

#define VQF_AVX2 __attribute__((target("avx2")))

namespace vqf {
namespace {

constexpr int kLanes = 4;

// ln 2 in two parts: the high one with 21 trailing zero bits, so that it
// times any exponent is exact.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kSqrt2 = 1.41421356237309504880;
// ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.1716 for m in
// [sqrt(1/2), sqrt(2)]: 2 s + s^3 sum_k c_k s^(2k - 2); the terms past
// 2 s^19 / 19 weigh less than 2^-55 of the whole.
constexpr double kSeries[] = {2.0 / 3, 2.0 / 5, 2.0 / 7, 2.0 / 9, 2.0 / 11, 2.0 / 13, 2.0 / 15, 2.0 / 17, 2.0 / 19};
constexpr int kSeriesTerms = sizeof kSeries / sizeof kSeries[0];
// A float f of exponent E lies 2^(E - 23) from its neighbours, but
// 2^(E - 24) from the one below a power of two; half of that is the
// furthest a double that rounds to f can lie. The error allowance comes
// off it.
constexpr double kHalfStep = 0x1p-24;
constexpr double kAllowance = 0x1p-40;

VQF_AVX2 inline __m256d Abs(__m256d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }

// Half the distance from f to its nearer neighbour (f normal, as a double).
VQF_AVX2 inline __m256d HalfStep(__m256d f) {
  const __m256d power = _mm256_and_pd(f, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff0000000000000LL)));
  const __m256d step = _mm256_mul_pd(power, _mm256_set1_pd(kHalfStep));
  const __m256d at_power = _mm256_cmp_pd(Abs(f), power, _CMP_EQ_OQ);
  return _mm256_blendv_pd(step, _mm256_mul_pd(step, _mm256_set1_pd(0.5)), at_power);
}

// ln v in every lane, for positive normal v; the mask of the lanes whose
// exponent field says so.
VQF_AVX2 inline __m256d ApproximateLog(__m256d v, __m256d &normal) {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i field = _mm256_srli_epi64(bits, 52);  // with the sign bit on top
  normal = _mm256_castsi256_pd(_mm256_and_si256(_mm256_cmpgt_epi64(field, _mm256_setzero_si256()),
                                                _mm256_cmpgt_epi64(_mm256_set1_epi64x(2047), field)));
  const __m256i mantissa_bits = _mm256_set1_epi64x(0x000fffffffffffffLL);
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, mantissa_bits), _mm256_castpd_si256(one)));
  const __m256d above = _mm256_cmp_pd(m, _mm256_set1_pd(kSqrt2), _CMP_GT_OQ);
  m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), above);
  // The exponent field as a double: its bits under those of 2^52.
  const __m256d two52 = _mm256_set1_pd(0x1p52);
  const __m256d field_value =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(field, _mm256_castpd_si256(two52))), two52);
  const __m256d e = _mm256_add_pd(_mm256_sub_pd(field_value, _mm256_set1_pd(1023.0)), _mm256_and_pd(above, one));

  const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
  const __m256d z = _mm256_mul_pd(s, s);
  __m256d series = _mm256_set1_pd(kSeries[kSeriesTerms - 1]);
  for (int k = kSeriesTerms - 2; k >= 0; --k)
    series = _mm256_add_pd(_mm256_mul_pd(series, z), _mm256_set1_pd(kSeries[k]));
  const __m256d log_m = _mm256_add_pd(_mm256_add_pd(s, s), _mm256_mul_pd(_mm256_mul_pd(s, z), series));
  return _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2High)),
                       _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2Low)), log_m));
}

}  // namespace

VQF_AVX2 void FloatLogsAvx2(int n, const double *v, float *out) {
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    __m256d normal;
    const __m256d y = ApproximateLog(_mm256_loadu_pd(v + i), normal);
    const __m128 f = _mm256_cvtpd_ps(y);
    const __m256d back = _mm256_cvtps_pd(f);
    const __m256d limit = _mm256_sub_pd(HalfStep(back), _mm256_mul_pd(Abs(y), _mm256_set1_pd(kAllowance)));
    const __m256d settled = _mm256_and_pd(normal, _mm256_cmp_pd(Abs(_mm256_sub_pd(y, back)), limit, _CMP_LT_OQ));
    _mm_storeu_ps(out + i, f);
    const int kept = _mm256_movemask_pd(settled);
    if (kept == (1 << kLanes) - 1) continue;
    for (int l = 0; l < kLanes; ++l)
      if ((kept >> l & 1) == 0) out[i + l] = static_cast<float>(std::log(v[i + l]));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(std::log(v[i]));
}

}  // namespace vqf

#endif  // defined(__x86_64__)
