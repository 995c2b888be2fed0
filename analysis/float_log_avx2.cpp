// AVX2 logarithms rounded to float, eight at a time, equal to FloatLogs'.
// Each lane approximates ln v in double far inside the float's precision
// (error below 2^-44 relative: the series of analysis/avx2_log.h and the
// reduction below) and
// keeps its float only when no boundary between two floats lies within
// 2^-40 relative of the approximation, a reach that covers its own error
// and std::log's together: then both round to the same float. A lane
// with a boundary that near, or whose input is not a positive normal
// double, takes std::log itself. The series runs on fused multiply-adds,
// which only round less than a product and a sum; the floats do not
// depend on how the approximation is rounded inside its error. Compiled
// for AVX2 and FMA function by function and run only where Simd()
// has both.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "analysis/avx2_log.h"
#include "analysis/dsp_helpers.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

constexpr int kLanes = 4;

// ln 2 in two parts: the high one with 21 trailing zero bits, so that it
// times any exponent is exact.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kSqrt2 = 1.41421356237309504880;
// ln m of LogOfReducedMantissa errs by less than 2^-46 of ln m. Where the
// exponent is not 0, |ln v| >= ln(2) / 2 >= |ln m|, so that the error is no
// larger a fraction of ln v.
// The approximation's error and std::log's together stay below this
// fraction of ln v.
constexpr double kAllowance = 0x1p-40;

VQF_TARGET_AVX2_FMA inline __m256d Abs(__m256d a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }

// ln v in every lane, for positive normal v; the mask of the lanes whose
// exponent field says so.
VQF_TARGET_AVX2_FMA inline __m256d ApproximateLog(__m256d v, __m256d &normal) {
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

  const __m256d log_m = LogOfReducedMantissa(m);
  return _mm256_fmadd_pd(e, _mm256_set1_pd(kLn2High), _mm256_fmadd_pd(e, _mm256_set1_pd(kLn2Low), log_m));
}

// The floats of the lanes of y (ln of the lanes of v) that keep them, in
// out; a lane keeps its float when both ends of y -+ kAllowance |y| round
// to it (rounding is monotonic, so every value between them, std::log's
// among them, rounds to it too). Returns the mask of the lanes kept.
VQF_TARGET_AVX2_FMA inline int KeptFloats(__m256d y, __m256d normal, float *out) {
  const __m256d reach = _mm256_mul_pd(Abs(y), _mm256_set1_pd(kAllowance));
  const __m128 low = _mm256_cvtpd_ps(_mm256_sub_pd(y, reach)), high = _mm256_cvtpd_ps(_mm256_add_pd(y, reach));
  const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(low), _mm_castps_si128(high));
  _mm_storeu_ps(out, low);
  return _mm256_movemask_pd(normal) & _mm_movemask_ps(_mm_castsi128_ps(same));
}

// std::log for the lanes of v[0 .. 3] not in kept.
inline void LogsNotKept(int kept, const double *v, float *out) {
  for (int l = 0; l < kLanes; ++l)
    if ((kept >> l & 1) == 0) out[l] = static_cast<float>(std::log(v[l]));
}

// out[0 .. 7] for v[0 .. 7]: two groups of four, whose chains overlap.
VQF_TARGET_AVX2_FMA inline void LogOctet(const double *v, float *out) {
  __m256d normal_low, normal_high;
  const __m256d y_low = ApproximateLog(_mm256_loadu_pd(v), normal_low);
  const __m256d y_high = ApproximateLog(_mm256_loadu_pd(v + kLanes), normal_high);
  const int kept = KeptFloats(y_low, normal_low, out) | KeptFloats(y_high, normal_high, out + kLanes) << kLanes;
  if (kept == (1 << 2 * kLanes) - 1) return;
  LogsNotKept(kept, v, out);
  LogsNotKept(kept >> kLanes, v + kLanes, out + kLanes);
}

}  // namespace

VQF_TARGET_AVX2_FMA void FloatLogsAvx2Fma(int n, const double *v, float *out) {
  int i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) LogOctet(v + i, out + i);
  if (i + kLanes <= n) {
    __m256d normal;
    const __m256d y = ApproximateLog(_mm256_loadu_pd(v + i), normal);
    const int kept = KeptFloats(y, normal, out + i);
    if (kept != (1 << kLanes) - 1) LogsNotKept(kept, v + i, out + i);
    i += kLanes;
  }
  for (; i < n; ++i) out[i] = static_cast<float>(std::log(v[i]));
}

}  // namespace vqf

#endif  // defined(__x86_64__)
