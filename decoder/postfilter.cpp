#include "decoder/postfilter.h"

#include <algorithm>
#include <cmath>

namespace vqf {
namespace {

// Keeps the logarithm finite where the bark envelope is 0 (there the
// coefficient is Y / E alone, and the bound below holds its factor).
constexpr float kEnvelopeFloor = 1e-20f;

}  // namespace

float PostFilterExponent(const ModeParameters &mode) {
  const bool gentle = mode.SamplingRateCode == 44 || (mode.SamplingRateCode == 22 && mode.BitratePerChannel == 32);
  return gentle ? kGentlePostFilterExponent : kPostFilterExponent;
}

void PostFilterBlocks(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                      PostFilterScratch &scratch) {
  const float lowest = std::log(kPostFilterLowest), highest = std::log(kPostFilterHighest);
  float *log_envelope = scratch.log_envelope;
  for (int b = 0; b < blocks; ++b) {
    const int at = b * block_length;
    float *x = spectrum + at;
    const float *v = parts.bark_envelope + at, *e = parts.inverse_envelope + at;
    double sum = 0;
    for (int k = 0; k < block_length; ++k) {
      log_envelope[k] = std::log(std::max(v[k], kEnvelopeFloor) / e[k]);
      sum += log_envelope[k];
    }
    const auto mean = static_cast<float>(sum / block_length);
    // Energies in double: a block of 2048 values near full scale squared.
    double before = 0, after = 0;
    for (int k = 0; k < block_length; ++k) {
      const float factor = std::exp(std::clamp(exponent * (log_envelope[k] - mean), lowest, highest));
      before += static_cast<double>(x[k]) * x[k];
      x[k] *= factor;
      after += static_cast<double>(x[k]) * x[k];
    }
    if (after <= 0) continue;
    const auto restore = static_cast<float>(std::sqrt(before / after));
    for (int k = 0; k < block_length; ++k) x[k] *= restore;
  }
}

}  // namespace vqf
