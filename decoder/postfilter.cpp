#include "decoder/postfilter.h"

#include <cmath>
#include <cstring>

#include "base/cpu_features.h"
#include "decoder/postfilter_internal.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace vqf {
namespace {

float FloatOfBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
uint32_t BitsOfFloat(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
// As maxps and minps: the second operand where the comparison fails (NaN).
float Larger(float a, float b) { return a > b ? a : b; }
float Smaller(float a, float b) { return a < b ? a : b; }

// log2 of the envelope ratio max(v, floor) / e, bounded to normal floats.
float Log2Ratio(float v, float e) {
  const float y = Smaller(Larger(Larger(v, kEnvelopeFloor) / e, kSmallestRatio), kLargestRatio);
  const uint32_t bits = BitsOfFloat(y);
  const auto exponent = static_cast<int32_t>(bits - kSqrtHalfBits) >> 23;
  const float m = FloatOfBits(bits - (static_cast<uint32_t>(exponent) << 23));
  const float t = (m - 1.f) / (m + 1.f), t2 = t * t;
  const float series = ((kLog2T7 * t2 + kLog2T5) * t2 + kLog2T3) * t2 + kLog2T1;
  return static_cast<float>(exponent) + series * t;
}

// 2^x for x in [log2 kPostFilterLowest, log2 kPostFilterHighest].
float Exp2Bounded(float x) {
  const int n = static_cast<int>(x + kRoundingShift) - kShiftInteger;
  const float f = x - static_cast<float>(n);
  float p = kExp2F[kExp2Terms - 1];
  for (int j = kExp2Terms - 2; j >= 0; --j) p = p * f + kExp2F[j];
  return p * FloatOfBits(static_cast<uint32_t>(n + 127) << 23);
}

float Factor(float log_envelope, float mean, const FactorRule &rule) {
  return Exp2Bounded(Smaller(Larger(rule.exponent * (log_envelope - mean), rule.lowest), rule.highest));
}

#if defined(__x86_64__)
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
#endif

}  // namespace

float PostFilterExponent(const ModeParameters &mode) {
  const bool gentle = mode.SamplingRateCode == 44 || (mode.SamplingRateCode == 22 && mode.BitratePerChannel == 32);
  return gentle ? kGentlePostFilterExponent : kPostFilterExponent;
}

FactorRule PostFilterFactorRule(float exponent) {
  return {exponent, std::log2(kPostFilterLowest), std::log2(kPostFilterHighest)};
}

double LaneTotal(const PostFilterLanes &lanes) {
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

void LogEnvelopeFrom(int from, int length, const float *v, const float *e, float *log_envelope,
                     PostFilterLanes &sum) {
  for (int k = from; k < length; ++k) {
    log_envelope[k] = Log2Ratio(v[k], e[k]);
    sum[k % kPostFilterLanes] += log_envelope[k];
  }
}

void TiltFrom(int from, int length, const float *log_envelope, float mean, const FactorRule &rule, float *x,
              PostFilterLanes &before, PostFilterLanes &after) {
  for (int k = from; k < length; ++k) {
    const float factor = Factor(log_envelope[k], mean, rule);
    before[k % kPostFilterLanes] += static_cast<double>(x[k]) * x[k];
    x[k] *= factor;
    after[k % kPostFilterLanes] += static_cast<double>(x[k]) * x[k];
  }
}

void RestoreEnergy(int length, const PostFilterLanes &before, const PostFilterLanes &after, float *x) {
  const double energy_before = LaneTotal(before), energy_after = LaneTotal(after);
  if (energy_after <= 0) return;
  const auto restore = static_cast<float>(std::sqrt(energy_before / energy_after));
  for (int k = 0; k < length; ++k) x[k] *= restore;
}

float MeanOf(const PostFilterLanes &sum, int length) { return static_cast<float>(LaneTotal(sum) / length); }

void FilterBlocks(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                  PostFilterScratch &scratch, const GroupPasses *groups) {
  const FactorRule rule = PostFilterFactorRule(exponent);
  const int whole = groups != nullptr ? block_length - block_length % kPostFilterLanes : 0;
  float *log_envelope = scratch.log_envelope;
  for (int b = 0; b < blocks; ++b) {
    const int at = b * block_length;
    float *x = spectrum + at;
    const float *v = parts.bark_envelope + at, *e = parts.inverse_envelope + at;
    PostFilterLanes sum = {}, before = {}, after = {};
    if (groups != nullptr) groups->log_envelope(whole, v, e, log_envelope, sum);
    LogEnvelopeFrom(whole, block_length, v, e, log_envelope, sum);
    const float mean = MeanOf(sum, block_length);
    if (groups != nullptr) groups->tilt(whole, log_envelope, mean, rule, x, before, after);
    TiltFrom(whole, block_length, log_envelope, mean, rule, x, before, after);
    RestoreEnergy(block_length, before, after, x);
  }
}

void PostFilterBlocksPortable(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                              PostFilterScratch &scratch) {
  FilterBlocks(exponent, blocks, block_length, parts, spectrum, scratch, nullptr);
}

#if defined(__x86_64__)
namespace {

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
#endif

void PostFilterBlocks(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                      PostFilterScratch &scratch) {
#if defined(__x86_64__)
  // CPUID once: it is slow, and traps under some hypervisors.
  static const bool avx2 = HasAvx2();
  if (avx2)
    PostFilterBlocksAvx2(exponent, blocks, block_length, parts, spectrum, scratch);
  else
    PostFilterBlocksSse2(exponent, blocks, block_length, parts, spectrum, scratch);
#else
  PostFilterBlocksPortable(exponent, blocks, block_length, parts, spectrum, scratch);
#endif
}

}  // namespace vqf
