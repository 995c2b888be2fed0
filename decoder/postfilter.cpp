/*
 * Filters each block in two passes and a final scaling. The first pass leaves every coefficient's
 * log2 envelope ratio in the scratch and sums them; the second turns each log's distance from the
 * block's mean into a bounded gain, applies it in place and sums the energy before and after. The
 * mean covers the whole block, so the first pass must be complete, remainder included, before the
 * second starts. PostFilterBlocks picks the form by CPU; the portable and AVX2 forms both run
 * FilterBlocks, with or without group passes.
 */
#include "decoder/postfilter.h"

#include <cmath>
#include <cstring>

#include "base/cpu_features.h"
#include "decoder/postfilter_internal.h"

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
  // The constant is the second operand each time, so a NaN in v becomes the floor and a NaN
  // quotient the smallest ratio.
  const float y = Smaller(Larger(Larger(v, kEnvelopeFloor) / e, kSmallestRatio), kLargestRatio);
  const uint32_t bits = BitsOfFloat(y);
  // The subtraction wraps and the signed shift rounds down, so ratios below sqrt(1/2) get a
  // negative exponent. For y = 3 the exponent is 2 and m = 0.75; for y = 0.5 they are -1 and 1.
  const auto exponent = static_cast<int32_t>(bits - kSqrtHalfBits) >> 23;
  const float m = FloatOfBits(bits - (static_cast<uint32_t>(exponent) << 23));
  const float t = (m - 1.f) / (m + 1.f), t2 = t * t;
  const float series = ((kLog2T7 * t2 + kLog2T5) * t2 + kLog2T3) * t2 + kLog2T1;
  return static_cast<float>(exponent) + series * t;
}

// 2^x for x in [log2 kPostFilterLowest, log2 kPostFilterHighest].
float Exp2Bounded(float x) {
  // For x = -1.737, x + 2.5 = 0.763 truncates to 0, giving n = -2 and f = 0.263.
  const int n = static_cast<int>(x + kRoundingShift) - kShiftInteger;
  const float f = x - static_cast<float>(n);
  float p = kExp2F[kExp2Terms - 1];
  for (int j = kExp2Terms - 2; j >= 0; --j) p = p * f + kExp2F[j];
  // Builds 2^n directly in the exponent field; the bounds on x keep n in -2 to 1, so the field
  // cannot overflow.
  return p * FloatOfBits(static_cast<uint32_t>(n + 127) << 23);
}

float Factor(float log_envelope, float mean, const FactorRule &rule) {
  // A power of a ratio is a product in the log domain. With exponent -0.05, a coefficient 4 above
  // the mean log gets 2^-0.2, about 0.87.
  return Exp2Bounded(Smaller(Larger(rule.exponent * (log_envelope - mean), rule.lowest), rule.highest));
}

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
    // Adds to what the lanes hold, so a tail that starts at a multiple of eight continues the
    // group pass's sums in the right lanes.
    sum[k % kPostFilterLanes] += log_envelope[k];
  }
}

void TiltFrom(int from, int length, const float *log_envelope, float mean, const FactorRule &rule, float *x,
              PostFilterLanes &before, PostFilterLanes &after) {
  for (int k = from; k < length; ++k) {
    const float factor = Factor(log_envelope[k], mean, rule);
    // Must precede the scaling, which overwrites x[k].
    before[k % kPostFilterLanes] += static_cast<double>(x[k]) * x[k];
    x[k] *= factor;
    after[k % kPostFilterLanes] += static_cast<double>(x[k]) * x[k];
  }
}

void RestoreEnergy(int length, const PostFilterLanes &before, const PostFilterLanes &after, float *x) {
  const double energy_before = LaneTotal(before), energy_after = LaneTotal(after);
  // Also avoids dividing by zero for an all-zero block.
  if (energy_after <= 0) return;
  const auto restore = static_cast<float>(std::sqrt(energy_before / energy_after));
  for (int k = 0; k < length; ++k) x[k] *= restore;
}

// The mean of the logs is the log of the geometric mean.
float MeanOf(const PostFilterLanes &sum, int length) { return static_cast<float>(LaneTotal(sum) / length); }

void FilterBlocks(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                  PostFilterScratch &scratch, const GroupPasses *groups) {
  const FactorRule rule = PostFilterFactorRule(exponent);
  // A block length of 100 gives 96 values to the group passes and 4 to the scalar code.
  const int whole = groups != nullptr ? block_length - block_length % kPostFilterLanes : 0;
  float *log_envelope = scratch.log_envelope;
  for (int b = 0; b < blocks; ++b) {
    const int at = b * block_length;
    float *x = spectrum + at;
    const float *v = parts.bark_envelope + at, *e = parts.inverse_envelope + at;
    PostFilterLanes sum = {}, before = {}, after = {};
    // The group pass has to come before the scalar one: the AVX2 form stores its totals over the
    // lanes, while LogEnvelopeFrom adds to them.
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


void PostFilterBlocks(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                      PostFilterScratch &scratch) {
#if defined(__x86_64__)
  if (Simd().avx2) return PostFilterBlocksAvx2(exponent, blocks, block_length, parts, spectrum, scratch);
  if (Simd().sse2) return PostFilterBlocksSse2(exponent, blocks, block_length, parts, spectrum, scratch);
#endif
  PostFilterBlocksPortable(exponent, blocks, block_length, parts, spectrum, scratch);
}

}  // namespace vqf
