#include "decoder/postfilter.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "decoder/postfilter_internal.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace vqf {
namespace {

// Keeps the logarithm finite where the bark envelope is 0 (there the
// coefficient is Y / E alone, and the bound below holds its factor).
constexpr float kEnvelopeFloor = 1e-20f;
// The envelope ratio is held to normal floats, so that its exponent field
// is its binary exponent (an inverse envelope of 0, infinity or NaN has
// one too: the bound of its factor).
constexpr float kSmallestRatio = 1.17549435e-38f;  // 2^-126
constexpr float kLargestRatio = 1.70141183e38f;    // 2^127
// The bit pattern of sqrt(1/2): mantissas are taken to [sqrt(1/2), sqrt(2)).
constexpr uint32_t kSqrtHalfBits = 0x3f3504f3u;
// log2(m) = 2 / ln 2 (t + t^3 / 3 + t^5 / 5 + t^7 / 7 + ...), t = (m - 1) /
// (m + 1), |t| <= 0.1716: the first left-out term is below 4e-8, and an
// error d in the logarithm moves a factor by |alpha| ln 2 d, under 1e-8.
constexpr float kLog2T1 = 2.8853900817779268f;   // 2 / ln 2
constexpr float kLog2T3 = 0.9617966939259756f;   // 2 / (3 ln 2)
constexpr float kLog2T5 = 0.5770780163555854f;   // 2 / (5 ln 2)
constexpr float kLog2T7 = 0.4121985831111324f;   // 2 / (7 ln 2)
// 2^f = sum (f ln 2)^j / j! for |f| <= 1/2, to j = 7: the first left-out
// term is below 3e-10.
constexpr float kExp2F[8] = {1.0f,          0.6931471806f,  0.2402265070f,  0.0555041087f,
                             0.0096181291f, 0.0013333558f,  0.0001540353f,  0.0000152527f};
// Shifts the power's argument (at least log2 0.3 > -2) above 0, so that
// truncation rounds it to the nearest integer.
constexpr float kRoundingShift = 2.5f;
constexpr int kShiftInteger = 2;
constexpr int kLanes = 4;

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
  float p = kExp2F[7];
  for (int j = 6; j >= 0; --j) p = p * f + kExp2F[j];
  return p * FloatOfBits(static_cast<uint32_t>(n + 127) << 23);
}

struct FactorBounds {
  float lowest = std::log2(kPostFilterLowest), highest = std::log2(kPostFilterHighest);
};

float Factor(float log_envelope, float mean, const FactorBounds &bounds) {
  return Exp2Bounded(Smaller(Larger(kPostFilterExponent * (log_envelope - mean), bounds.lowest), bounds.highest));
}

double LaneTotal(const double (&lanes)[kLanes]) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

// Pass one from value `from` of a block on: the log envelope and its sum.
void LogEnvelopeFrom(int from, int length, const float *v, const float *e, float *log_envelope,
                     double (&sum)[kLanes]) {
  for (int k = from; k < length; ++k) {
    log_envelope[k] = Log2Ratio(v[k], e[k]);
    sum[k % kLanes] += log_envelope[k];
  }
}

// Pass two from value `from` on: the factors and the energies around them.
// Energies in double: a block of 2048 values near full scale squared.
void TiltFrom(int from, int length, const float *log_envelope, float mean, const FactorBounds &bounds, float *x,
              double (&before)[kLanes], double (&after)[kLanes]) {
  for (int k = from; k < length; ++k) {
    const float factor = Factor(log_envelope[k], mean, bounds);
    before[k % kLanes] += static_cast<double>(x[k]) * x[k];
    x[k] *= factor;
    after[k % kLanes] += static_cast<double>(x[k]) * x[k];
  }
}

// Scales the block back to the energy it had; a silent block stays silent.
void RestoreEnergy(int length, double before, double after, float *x) {
  if (after <= 0) return;
  const auto restore = static_cast<float>(std::sqrt(before / after));
  for (int k = 0; k < length; ++k) x[k] *= restore;
}

float MeanOf(const double (&sum)[kLanes], int length) { return static_cast<float>(LaneTotal(sum) / length); }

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

__m128 FactorLanes(__m128 log_envelope, __m128 mean, const FactorBounds &bounds) {
  const __m128 x = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_set1_ps(kPostFilterExponent), _mm_sub_ps(log_envelope, mean)),
                                         _mm_set1_ps(bounds.lowest)),
                              _mm_set1_ps(bounds.highest));
  const __m128i n =
      _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(x, _mm_set1_ps(kRoundingShift))), _mm_set1_epi32(kShiftInteger));
  const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(n));
  __m128 p = _mm_set1_ps(kExp2F[7]);
  for (int j = 6; j >= 0; --j) p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(kExp2F[j]));
  return _mm_mul_ps(p, _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23)));
}

// Adds the four floats, widened, to lanes 0-1 and 2-3.
void AddWidened(__m128 x, __m128d &low, __m128d &high) {
  low = _mm_add_pd(low, _mm_cvtps_pd(x));
  high = _mm_add_pd(high, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
}
void AddSquares(__m128 x, __m128d &low, __m128d &high) {
  const __m128d a = _mm_cvtps_pd(x), b = _mm_cvtps_pd(_mm_movehl_ps(x, x));
  low = _mm_add_pd(low, _mm_mul_pd(a, a));
  high = _mm_add_pd(high, _mm_mul_pd(b, b));
}
void StoreLanes(__m128d low, __m128d high, double (&lanes)[kLanes]) {
  _mm_storeu_pd(lanes, low);
  _mm_storeu_pd(lanes + 2, high);
}
#endif

}  // namespace

void PostFilterBlocksPortable(int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                              PostFilterScratch &scratch) {
  const FactorBounds bounds;
  for (int b = 0; b < blocks; ++b) {
    const int at = b * block_length;
    float *x = spectrum + at;
    double sum[kLanes] = {}, before[kLanes] = {}, after[kLanes] = {};
    LogEnvelopeFrom(0, block_length, parts.bark_envelope + at, parts.inverse_envelope + at, scratch.log_envelope,
                    sum);
    TiltFrom(0, block_length, scratch.log_envelope, MeanOf(sum, block_length), bounds, x, before, after);
    RestoreEnergy(block_length, LaneTotal(before), LaneTotal(after), x);
  }
}

#if defined(__x86_64__)
void PostFilterBlocksSse2(int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                          PostFilterScratch &scratch) {
  const FactorBounds bounds;
  const int whole = block_length - block_length % kLanes;
  float *log_envelope = scratch.log_envelope;
  for (int b = 0; b < blocks; ++b) {
    const int at = b * block_length;
    float *x = spectrum + at;
    const float *v = parts.bark_envelope + at, *e = parts.inverse_envelope + at;
    __m128d sum_low = _mm_setzero_pd(), sum_high = _mm_setzero_pd();
    for (int k = 0; k < whole; k += kLanes) {
      const __m128 l = Log2RatioLanes(_mm_loadu_ps(v + k), _mm_loadu_ps(e + k));
      _mm_storeu_ps(log_envelope + k, l);
      AddWidened(l, sum_low, sum_high);
    }
    double sum[kLanes], before[kLanes], after[kLanes];
    StoreLanes(sum_low, sum_high, sum);
    LogEnvelopeFrom(whole, block_length, v, e, log_envelope, sum);
    const float mean = MeanOf(sum, block_length);
    const __m128 mean_lanes = _mm_set1_ps(mean);
    __m128d before_low = _mm_setzero_pd(), before_high = _mm_setzero_pd();
    __m128d after_low = _mm_setzero_pd(), after_high = _mm_setzero_pd();
    for (int k = 0; k < whole; k += kLanes) {
      const __m128 input = _mm_loadu_ps(x + k);
      const __m128 output = _mm_mul_ps(input, FactorLanes(_mm_loadu_ps(log_envelope + k), mean_lanes, bounds));
      AddSquares(input, before_low, before_high);
      AddSquares(output, after_low, after_high);
      _mm_storeu_ps(x + k, output);
    }
    StoreLanes(before_low, before_high, before);
    StoreLanes(after_low, after_high, after);
    TiltFrom(whole, block_length, log_envelope, mean, bounds, x, before, after);
    RestoreEnergy(block_length, LaneTotal(before), LaneTotal(after), x);
  }
}
#endif

void PostFilterBlocks(int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                      PostFilterScratch &scratch) {
#if defined(__x86_64__)
  PostFilterBlocksSse2(blocks, block_length, parts, spectrum, scratch);
#else
  PostFilterBlocksPortable(blocks, block_length, parts, spectrum, scratch);
#endif
}

}  // namespace vqf
