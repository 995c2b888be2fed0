#include "vq/gain_update.h"

#include "vq/level_quantizer.h"

namespace vqf {
namespace {

// Keeps a silent block (den = 0) from dividing by zero.
constexpr double kRatioGuard = 1e-10;
// Levels are coded in units of 1 / 1024 of the amplitude.
constexpr double kLevelUnit = 1024.0;

double GainRatio(const GainSums &sums) { return sums.numerator / (sums.denominator + kRatioGuard); }

}  // namespace

double GainError(const GainSums &sums, double gain) {
  return sums.energy - 2.0 * gain * sums.numerator + gain * gain * sums.denominator;
}

float BlockGain(const ModeParameters &mode, int32_t power_index, int32_t subpower_index) {
  return DecodeLevel(power_index, FrameLevelRange(mode)).decoded *
         DecodeLevel(subpower_index, SubLevelRange(mode)).decoded;
}

float ChannelGain(const ModeParameters &mode, int32_t gain_index) {
  return DecodeLevel(gain_index, FrameLevelRange(mode)).decoded;
}

int32_t ChooseBlockLevel(const ModeParameters &mode, int32_t power_index, const GainSums &sums) {
  // The block level is relative to the frame level: divide by it through
  // the frame quantizer's own scale 1024 / (L + 0.1).
  const double frame_scale = DecodeLevel(power_index, FrameLevelRange(mode)).scale;
  const int32_t c0 =
      QuantizeLevel(GainRatio(sums) * frame_scale * kLevelUnit, SubLevelRange(mode), NegativeLevel::kRaiseToZero).index;
  int32_t chosen = c0;
  double best = GainError(sums, BlockGain(mode, power_index, c0));
  if (c0 + 1 < mode.SubPowerLevels) {
    const double above = GainError(sums, BlockGain(mode, power_index, c0 + 1));
    if (above < best) {
      chosen = c0 + 1;
      best = above;
    }
  }
  if (c0 > 0 && GainError(sums, BlockGain(mode, power_index, c0 - 1)) < best) chosen = c0 - 1;
  return chosen;
}

int32_t ChooseChannelLevel(const ModeParameters &mode, const GainSums &sums) {
  const int32_t c0 =
      QuantizeLevel(GainRatio(sums) * kLevelUnit, FrameLevelRange(mode), NegativeLevel::kRaiseToZero).index;
  const double at_c0 = GainError(sums, ChannelGain(mode, c0));
  if (c0 + 1 < mode.PowerLevels && GainError(sums, ChannelGain(mode, c0 + 1)) < at_c0) return c0 + 1;
  if (c0 > 0 && GainError(sums, ChannelGain(mode, c0 - 1)) < at_c0) return c0 - 1;
  return c0;
}

}  // namespace vqf
