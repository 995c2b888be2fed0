// The SSE2 post-filter: eight coefficients at a time as two groups of four,
// the scalar form's operations lane by lane.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "decoder/postfilter_internal.h"

namespace vqf {
namespace {

__m128 Log2RatioLanes(__m128 v, __m128 e) {
  const __m128 one = _mm_set1_ps(1.f);
  const __m128 y = _mm_min_ps(_mm_max_ps(_mm_div_ps(_mm_max_ps(v, _mm_set1_ps(kEnvelopeFloor)), e),
                                         _mm_set1_ps(kSmallestRatio)),
                              _mm_set1_ps(kLargestRatio));
  const __m128i bits = _mm_castps_si128(y);
  const __m128i exponent = _mm_srai_epi32(_mm_sub_epi32(bits, _mm_set1_epi32(static_cast<int>(kSqrtHalfBits))), 23);
  const __m128 m = _mm_castsi128_ps(_mm_sub_epi32(bits, _mm_slli_epi32(exponent, 23)));
  const __m128 t = _mm_div_ps(_mm_sub_ps(m, one), _mm_add_ps(m, one)), t2 = _mm_mul_ps(t, t);
  __m128 series = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kLog2T7), t2), _mm_set1_ps(kLog2T5));
  series = _mm_add_ps(_mm_mul_ps(series, t2), _mm_set1_ps(kLog2T3));
  series = _mm_add_ps(_mm_mul_ps(series, t2), _mm_set1_ps(kLog2T1));
  return _mm_add_ps(_mm_cvtepi32_ps(exponent), _mm_mul_ps(series, t));
}

__m128 FactorLanes(__m128 log_envelope, __m128 mean, const FactorRule &rule) {
  const __m128 x = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_set1_ps(rule.exponent), _mm_sub_ps(log_envelope, mean)),
                                         _mm_set1_ps(rule.lowest)),
                              _mm_set1_ps(rule.highest));
  const __m128i n =
      _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(x, _mm_set1_ps(kRoundingShift))), _mm_set1_epi32(kShiftInteger));
  const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(n));
  __m128 p = _mm_set1_ps(kExp2F[kExp2Terms - 1]);
  for (int j = kExp2Terms - 2; j >= 0; --j) p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kExp2F[j]));
  return _mm_mul_ps(p, _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23)));
}

// Eight double lanes in four registers, two lanes each.
struct Sse2Lanes {
  __m128d pair[kPostFilterLanes / 2] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  void Store(PostFilterLanes &lanes) const {
    for (int i = 0; i < kPostFilterLanes / 2; ++i) _mm_storeu_pd(lanes + 2 * i, pair[i]);
  }
};
// Adds the four floats of group g (0 or 1), widened, to lanes 4g .. 4g + 3.
void AddWidened(__m128 x, int g, Sse2Lanes &lanes) {
  lanes.pair[2 * g] = _mm_add_pd(lanes.pair[2 * g], _mm_cvtps_pd(x));
  lanes.pair[2 * g + 1] = _mm_add_pd(lanes.pair[2 * g + 1], _mm_cvtps_pd(_mm_movehl_ps(x, x)));
}
void AddSquares(__m128 x, int g, Sse2Lanes &lanes) {
  const __m128d a = _mm_cvtps_pd(x), b = _mm_cvtps_pd(_mm_movehl_ps(x, x));
  lanes.pair[2 * g] = _mm_add_pd(lanes.pair[2 * g], _mm_mul_pd(a, a));
  lanes.pair[2 * g + 1] = _mm_add_pd(lanes.pair[2 * g + 1], _mm_mul_pd(b, b));
}

void LogEnvelopeGroupsSse2(int whole, const float *v, const float *e, float *log_envelope, PostFilterLanes &sum) {
  Sse2Lanes lanes;
  for (int k = 0; k < whole; k += kPostFilterLanes)
    for (int g = 0; g < 2; ++g) {
      const int i = k + 4 * g;
      const __m128 l = Log2RatioLanes(_mm_loadu_ps(v + i), _mm_loadu_ps(e + i));
      _mm_storeu_ps(log_envelope + i, l);
      AddWidened(l, g, lanes);
    }
  lanes.Store(sum);
}

void TiltGroupsSse2(int whole, const float *log_envelope, float mean, const FactorRule &rule, float *x,
                    PostFilterLanes &before, PostFilterLanes &after) {
  const __m128 mean_lanes = _mm_set1_ps(mean);
  Sse2Lanes before_lanes, after_lanes;
  for (int k = 0; k < whole; k += kPostFilterLanes)
    for (int g = 0; g < 2; ++g) {
      const int i = k + 4 * g;
      const __m128 input = _mm_loadu_ps(x + i);
      const __m128 output = _mm_mul_ps(input, FactorLanes(_mm_loadu_ps(log_envelope + i), mean_lanes, rule));
      AddSquares(input, g, before_lanes);
      AddSquares(output, g, after_lanes);
      _mm_storeu_ps(x + i, output);
    }
  before_lanes.Store(before);
  after_lanes.Store(after);
}

}  // namespace

void PostFilterBlocksSse2(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                          PostFilterScratch &scratch) {
  static constexpr GroupPasses kSse2 = {LogEnvelopeGroupsSse2, TiltGroupsSse2};
  FilterBlocks(exponent, blocks, block_length, parts, spectrum, scratch, &kSse2);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
