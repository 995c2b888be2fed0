#include "vq/level_quantizer.h"

#include <cmath>

#include "analysis/dsp_helpers.h"

namespace vqf {
namespace {

double Clip(double v, double limit) { return v > limit ? limit : (v < -limit ? -limit : v); }

}  // namespace

double MuLawCompress(double v, double limit, double mu) {
  const double magnitude = std::fabs(Clip(v, limit));
  const double c = limit * std::log10(1.0 + mu * magnitude / limit) / std::log10(1.0 + mu);
  return v < 0 ? -c : c;
}

double MuLawExpand(double c, double limit, double mu) {
  const double magnitude = std::fabs(Clip(c, limit));
  const double v = limit * (std::pow(1.0 + mu, magnitude / limit) - 1.0) / mu;
  return c < 0 ? -v : v;
}

LevelRange FrameLevelRange(const ModeParameters &mode) { return {mode.PowerMax, mode.PowerStep, mode.LevelMu}; }

LevelRange SubLevelRange(const ModeParameters &mode) { return {mode.SubPowerMax, mode.SubStep, mode.LevelMu}; }

QuantizedLevel QuantizeLevel(double x, const LevelRange &range, NegativeLevel negative) {
  float compressed = static_cast<float>(MuLawCompress(x, range.limit, range.mu));
  // A NaN level (from damaged tables upstream) codes as silence.
  if (compressed != compressed || (negative == NegativeLevel::kRaiseToZero && compressed < 0.f)) compressed = 0.f;
  // compressed lies within +-limit for every other x, limit / step being
  // the top cell; the clamp keeps the conversion defined all the same.
  const int top = static_cast<int>(range.limit / range.step + 0.5f);
  return DecodeLevel(TruncateInRange(compressed / range.step, -top, top), range);
}

QuantizedLevel DecodeLevel(int32_t index, const LevelRange &range) {
  const double level = MuLawExpand((index + 0.5) * static_cast<double>(range.step), range.limit, range.mu);
  return {index, static_cast<float>(level / 1024.0), static_cast<float>(1024.0 / (level + 0.1))};
}

}  // namespace vqf
