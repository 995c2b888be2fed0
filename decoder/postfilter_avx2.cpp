// The AVX2 post-filter: the SSE2 form's operations on eight coefficients
// in one register, the eight double lanes in two; compiled for AVX2
// function by function (without FMA, so nothing fuses) and run only where
// the processor has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"
#include "decoder/postfilter_internal.h"

namespace vqf {
namespace {

VQF_TARGET_AVX2 __m256 Log2RatioLanes(__m256 v, __m256 e) {
  const __m256 one = _mm256_set1_ps(1.f);
  const __m256 y = _mm256_min_ps(
      _mm256_max_ps(_mm256_div_ps(_mm256_max_ps(v, _mm256_set1_ps(kEnvelopeFloor)), e), _mm256_set1_ps(kSmallestRatio)),
      _mm256_set1_ps(kLargestRatio));
  const __m256i bits = _mm256_castps_si256(y);
  const __m256i exponent =
      _mm256_srai_epi32(_mm256_sub_epi32(bits, _mm256_set1_epi32(static_cast<int>(kSqrtHalfBits))), 23);
  const __m256 m = _mm256_castsi256_ps(_mm256_sub_epi32(bits, _mm256_slli_epi32(exponent, 23)));
  const __m256 t = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one)), t2 = _mm256_mul_ps(t, t);
  __m256 series = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(kLog2T7), t2), _mm256_set1_ps(kLog2T5));
  series = _mm256_add_ps(_mm256_mul_ps(series, t2), _mm256_set1_ps(kLog2T3));
  series = _mm256_add_ps(_mm256_mul_ps(series, t2), _mm256_set1_ps(kLog2T1));
  return _mm256_add_ps(_mm256_cvtepi32_ps(exponent), _mm256_mul_ps(series, t));
}

VQF_TARGET_AVX2 __m256 FactorLanes(__m256 log_envelope, __m256 mean, const FactorRule &rule) {
  const __m256 x = _mm256_min_ps(
      _mm256_max_ps(_mm256_mul_ps(_mm256_set1_ps(rule.exponent), _mm256_sub_ps(log_envelope, mean)),
                    _mm256_set1_ps(rule.lowest)),
      _mm256_set1_ps(rule.highest));
  const __m256i n = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(x, _mm256_set1_ps(kRoundingShift))),
                                     _mm256_set1_epi32(kShiftInteger));
  const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(n));
  __m256 p = _mm256_set1_ps(kExp2F[kExp2Terms - 1]);
  for (int j = kExp2Terms - 2; j >= 0; --j) p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(kExp2F[j]));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23)));
}

// Lanes 0-3 and 4-7.
struct Avx2Lanes {
  __m256d low, high;
};
VQF_TARGET_AVX2 void Clear(Avx2Lanes &lanes) { lanes.low = lanes.high = _mm256_setzero_pd(); }
VQF_TARGET_AVX2 void Store(const Avx2Lanes &lanes, PostFilterLanes &out) {
  _mm256_storeu_pd(out, lanes.low);
  _mm256_storeu_pd(out + 4, lanes.high);
}
VQF_TARGET_AVX2 void AddWidened(__m256 x, Avx2Lanes &lanes) {
  lanes.low = _mm256_add_pd(lanes.low, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
  lanes.high = _mm256_add_pd(lanes.high, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
}
VQF_TARGET_AVX2 void AddSquares(__m256 x, Avx2Lanes &lanes) {
  const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(x)), b = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
  lanes.low = _mm256_add_pd(lanes.low, _mm256_mul_pd(a, a));
  lanes.high = _mm256_add_pd(lanes.high, _mm256_mul_pd(b, b));
}

// Pass one and two over the whole groups of eight, as the SSE2 form's.
VQF_TARGET_AVX2 void LogEnvelopeGroupsAvx2(int whole, const float *v, const float *e, float *log_envelope,
                                    PostFilterLanes &sum) {
  Avx2Lanes lanes;
  Clear(lanes);
  for (int k = 0; k < whole; k += kPostFilterLanes) {
    const __m256 l = Log2RatioLanes(_mm256_loadu_ps(v + k), _mm256_loadu_ps(e + k));
    _mm256_storeu_ps(log_envelope + k, l);
    AddWidened(l, lanes);
  }
  Store(lanes, sum);
}

VQF_TARGET_AVX2 void TiltGroupsAvx2(int whole, const float *log_envelope, float mean, const FactorRule &rule, float *x,
                             PostFilterLanes &before, PostFilterLanes &after) {
  const __m256 mean_lanes = _mm256_set1_ps(mean);
  Avx2Lanes before_lanes, after_lanes;
  Clear(before_lanes);
  Clear(after_lanes);
  for (int k = 0; k < whole; k += kPostFilterLanes) {
    const __m256 input = _mm256_loadu_ps(x + k);
    const __m256 output = _mm256_mul_ps(input, FactorLanes(_mm256_loadu_ps(log_envelope + k), mean_lanes, rule));
    AddSquares(input, before_lanes);
    AddSquares(output, after_lanes);
    _mm256_storeu_ps(x + k, output);
  }
  Store(before_lanes, before);
  Store(after_lanes, after);
}

}  // namespace

void PostFilterBlocksAvx2(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                          PostFilterScratch &scratch) {
  static constexpr GroupPasses kAvx2 = {LogEnvelopeGroupsAvx2, TiltGroupsAvx2};
  FilterBlocks(exponent, blocks, block_length, parts, spectrum, scratch, &kAvx2);
}

}  // namespace vqf

#endif
