#include "envelope/perceptual_weighting.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/cpu_features.h"
#include "envelope/perceptual_weighting_internal.h"

namespace vqf {
namespace {

// Zeroes all but the keep largest of block[0 .. length). The order key is
// the magnitude plus a floor (so zeros still rank), then the later index:
// one 64-bit integer, the magnitude's bits above the index, as a positive
// float's bits order as its value does; the selection then compares plain
// integers in one array instead of reading two through an index.
void KeepLargest(float *block, int length, int keep) {
  if (keep >= length) return;
  uint64_t key[kMaxFrameLength];
  for (int i = 0; i < length; ++i) {
    const float magnitude = std::fabs(block[i]) + 0.00001f;
    uint32_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    key[i] = static_cast<uint64_t>(bits) << 32 | static_cast<uint32_t>(i);
  }
  std::nth_element(key, key + keep, key + length, [](uint64_t a, uint64_t b) { return a > b; });
  for (int i = keep; i < length; ++i) block[static_cast<uint32_t>(key[i])] = 0.f;
}

float Power(float base, float exponent) { return std::pow(base, exponent); }

// Power of a run of equal bases, computed once per run: the bark envelope
// is constant over each band, and a power call costs more than the rest of
// a coefficient's weight. Bases are compared by their bits, so that -0 and
// +0 (or NaNs) never share a result they might not give.
class RunPower {
 public:
  explicit RunPower(float exponent) : exponent_(exponent) {}
  float operator()(float base) {
    uint32_t bits;
    std::memcpy(&bits, &base, sizeof bits);
    if (!valid_ || bits != bits_) {
      bits_ = bits;
      power_ = Power(base, exponent_);
      valid_ = true;
    }
    return power_;
  }

 private:
  float exponent_;
  bool valid_ = false;
  uint32_t bits_ = 0;
  float power_ = 0.f;
};

constexpr float kHalfSqrt2 = 0.70710678118654752f;  // the sum and difference channels back to left and right

// The power of block j's bins as heard: of the one channel in mono; in
// stereo of the left channel in power and of the right one in right_power,
// from the sum and difference channels.
void HeardBlockPowers(const ModeParameters &m, int j, int length, const float *spectrum, float *power,
                      float *right_power) {
  const float *sum = spectrum + j * length;
  if (m.Channels == 1) {
    for (int k = 0; k < length; ++k) power[k] = sum[k] * sum[k];
    return;
  }
  const float *difference = sum + m.FrameLength;
  for (int k = 0; k < length; ++k) {
    const float left = (sum[k] + difference[k]) * kHalfSqrt2;
    const float r = (sum[k] - difference[k]) * kHalfSqrt2;
    power[k] = left * left;
    right_power[k] = r * r;
  }
}

// T^-kMaskingExponent of block j, shared by the frame's channels: of the
// lower of the left and right thresholds in stereo. floor_from holds the
// floor of each side's threshold (left, right; 0 for the block's own).
void SharedBlockWeights(const ModeParameters &m, const MaskingTables &tables, BlockFamily family, int j, int length,
                        const float *spectrum, const double floor_from[2], float *weight) {
  float power[kMaxFrameLength];
  float right_power[kMaxFrameLength];
  HeardBlockPowers(m, j, length, spectrum, power, right_power);
  if (m.Channels == 1) {
    BlockMaskingWeights(tables, family, length, power, kMaskingExponent, weight, floor_from[0]);
    return;
  }
  float right[kMaxFrameLength];
  BlockMaskingWeightsPair(tables, family, length, power, right_power, kMaskingExponent, weight, right, floor_from);
  for (int k = 0; k < length; ++k) weight[k] = std::max(weight[k], right[k]);
}

// The share of a block's power (both sides) that its four strongest bins
// hold: near 1 for a tone (its main lobe), a few per cent for a click or a
// stroke's noise.
double StrongestBinsShare(int length, const float *power, const float *right_power, int channels) {
  double total = 0.0, strongest[4] = {};
  for (int k = 0; k < length; ++k) {
    double v = power[k] + (channels == 2 ? right_power[k] : 0.f);
    total += v;
    for (double &s : strongest)
      if (v > s) std::swap(v, s);
  }
  return total > 0.0 ? (strongest[0] + strongest[1] + strongest[2] + strongest[3]) / total : 0.0;
}

// A noise-like loudest block (kMaskingOnsetFloors): at most this share in
// its four strongest bins. Strokes and clicks measured 0.06 .. 0.42, tone
// bursts, struck bars and a drum's ring 0.9 .. 1.
constexpr double kNoiseLikeShare = 0.85;
// The floor of such a frame, kGroupThresholdRange x this: 30 dB below the
// loudest block's highest threshold instead of 50.
constexpr double kNoiseOnsetFloorRaise = 100.0;
// A tonal onset is steady where no block after the loudest falls more than
// 6 dB (in highest threshold) below it: a tone that starts and holds, not a
// drum's ring or a struck note that dies away.
constexpr double kSteadyRange = 0.25;
// A block this far (100 dB) below the loudest block's threshold is
// digitally silent.
constexpr double kSilentRange = 1e-10;

// The floor of each side (left, right) of every block of a short or medium
// frame: the highest threshold over the frame's blocks, which they share.
// Under kMaskingOnsetFloors it is raised where the loudest block is
// noise-like, and a digitally silent block ahead of a steady tonal onset
// keeps its own (0): its noise, some 60 dB below the tone at the lowest
// block level, is heard before the tone. A long frame's one block keeps
// its own.
void GroupFloors(const ModeParameters &m, const MaskingTables &tables, BlockFamily family, int blocks, int length,
                 const float *spectrum, double (*floor_from)[2]) {
  if (blocks == 1) {
    floor_from[0][0] = floor_from[0][1] = 0.0;
    return;
  }
  float power[kMaxFrameLength];
  float right_power[kMaxFrameLength];
  double highest[kMaxShortBlocksTotal][2];
  double shared[2] = {0.0, 0.0};
  int loudest = 0;
  for (int j = 0; j < blocks; ++j) {
    HeardBlockPowers(m, j, length, spectrum, power, right_power);
    highest[j][0] = HighestMaskingThreshold(tables, family, length, power);
    highest[j][1] = m.Channels == 2 ? HighestMaskingThreshold(tables, family, length, right_power) : 0.0;
    for (int s = 0; s < 2; ++s) shared[s] = std::max(shared[s], highest[j][s]);
    if (highest[j][0] + highest[j][1] > highest[loudest][0] + highest[loudest][1]) loudest = j;
  }
  for (int j = 0; j < blocks; ++j) floor_from[j][0] = shared[0], floor_from[j][1] = shared[1];
  if (m.choices.weights != WeightChoice::kMaskingOnsetFloors) return;
  HeardBlockPowers(m, loudest, length, spectrum, power, right_power);
  if (StrongestBinsShare(length, power, right_power, m.Channels) <= kNoiseLikeShare) {
    for (int j = 0; j < blocks; ++j)
      for (int s = 0; s < 2; ++s) floor_from[j][s] *= kNoiseOnsetFloorRaise;
    return;
  }
  const double top = highest[loudest][0] + highest[loudest][1];
  for (int j = loudest + 1; j < blocks; ++j)
    if (highest[j][0] + highest[j][1] < kSteadyRange * top) return;
  for (int j = 0; j < blocks; ++j)
    for (int s = 0; s < 2; ++s)
      if (highest[j][s] <= shared[s] * kSilentRange) floor_from[j][s] = 0.0;
}

// The gains the quantizer scales by, from the decoded levels: long frames
// the channel level, short and medium frames frame level x block level.
void PassBlockGains(const ModeParameters &m, BlockFamily family, const float *levels, float *gains) {
  if (family == BlockFamily::kLong) {
    for (int ch = 0; ch < m.Channels; ++ch) gains[ch] = levels[ch];
    return;
  }
  const int blocks = family == BlockFamily::kShort ? m.ShortBlocks : m.MediumBlocks;
  for (int ch = 0; ch < m.Channels; ++ch)
    for (int j = 0; j < blocks; ++j) gains[ch * blocks + j] = levels[ch * (blocks + 1)] * levels[ch * (blocks + 1) + 1 + j];
}

// How far a relief r < 1 lowers a weight under the choice: r, r^0.75 or
// r^0.5 (square roots, exactly rounded, for the fractional powers).
float ReliefFactor(float relief, PeakReliefChoice choice) {
  switch (choice) {
    case PeakReliefChoice::kThreeQuarters: {
      const float root = std::sqrt(relief);
      return root * std::sqrt(root);
    }
    case PeakReliefChoice::kHalf:
      return std::sqrt(relief);
    case PeakReliefChoice::kFull:
      break;
  }
  return relief;
}

void LongWeights(const ModeParameters &m, int weighting_flag, const WeightingInput &in, float *w) {
  const float beta = weighting_flag ? 0.6f : 0.5f;
  const float gamma = weighting_flag ? 0.72f : 0.6f;
  for (int ch = 0; ch < m.Channels; ++ch) {
    const int base = ch * m.FrameLength;
    const float level = in.levels[ch];
    // Where the peak component already explains a coefficient, the
    // residual matters less: scale by the energy the peak leaves. The
    // ratios come first, in a loop of exactly rounded float operations the
    // compiler may run several coefficients at a time.
    float relief[kMaxFrameLength];
    for (int k = 0; k < m.FrameLength; ++k) {
      const float c = in.spectrum[base + k] * in.inverse_envelope[base + k];
      const float d = c - in.peak[base + k];
      relief[k] = (d * d + 10.001f) / (c * c + 10.001f);
    }
    RunPower bark_power(gamma);
    for (int k = 0; k < m.FrameLength; ++k) {
      float weight =
          Power(in.amplitude_envelope[base + k], beta) * bark_power(in.bark_envelope[base + k]) * (level + 0.1f);
      if (relief[k] < 1.f) weight *= ReliefFactor(relief[k], m.choices.peak_relief);
      w[base + k] = weight;
    }
  }
}

void BlockWeights(const ModeParameters &m, int blocks, int block_length, float beta, float gamma,
                  const WeightingInput &in, float *w) {
  for (int ch = 0; ch < m.Channels; ++ch) {
    const float *levels = in.levels + ch * (blocks + 1);
    for (int j = 0; j < blocks; ++j) {
      const float scale = levels[0] * Power(levels[1 + j], beta);
      const int start = ch * m.FrameLength + j * block_length;
      for (int k = start; k < start + block_length; ++k)
        w[k] = scale * Power(in.amplitude_envelope[k] * in.bark_envelope[k], gamma);
    }
  }
}

// weight[k] = sqrt(bark[k] amplitude[k] / normaliser) threshold_weight[k],
// the same floats in every form.
void ScaleBySquareRootEnvelope(const float *bark, const float *amplitude, float normaliser,
                               const float *threshold_weight, int length, float *weight) {
  int k = 0;
#if defined(__x86_64__)
  if (Simd().avx2) k = ScaleBySquareRootEnvelopeAvx(bark, amplitude, normaliser, threshold_weight, length, weight);
  if (Simd().sse2) k = ScaleBySquareRootEnvelopeSse2(bark, amplitude, normaliser, threshold_weight, k, length, weight);
#endif
  for (; k < length; ++k) weight[k] = std::sqrt(bark[k] * amplitude[k] / normaliser) * threshold_weight[k];
}

}  // namespace

void ComputeMaskingWeights(const ModeParameters &m, int window_type, const MaskingTables &tables,
                           const WeightingInput &in, float *weights, float *block_gains) {
  const BlockFamily family = FamilyOf(window_type);
  const int blocks = family == BlockFamily::kLong ? 1 : family == BlockFamily::kShort ? m.ShortBlocks : m.MediumBlocks;
  const int length = m.FrameLength / blocks;
  float threshold_weight[kMaxFrameLength];
  double floor_from[kMaxShortBlocksTotal][2];
  GroupFloors(m, tables, family, blocks, length, in.spectrum, floor_from);
  for (int j = 0; j < blocks; ++j) {
    SharedBlockWeights(m, tables, family, j, length, in.spectrum, floor_from[j], threshold_weight);
    for (int ch = 0; ch < m.Channels; ++ch) {
      const int start = ch * m.FrameLength + j * length;
      ScaleBySquareRootEnvelope(in.bark_envelope + start, in.amplitude_envelope + start,
                                in.normaliser[ch * blocks + j], threshold_weight, length, weights + start);
    }
  }
  PassBlockGains(m, family, in.levels, block_gains);
}

void SelectStrongestCoefficients(const ModeParameters &m, int window_type, int selection_flag, float *spectrum) {
  const BlockFamily family = FamilyOf(window_type);
  if (!selection_flag || family == BlockFamily::kShort) return;
  const int blocks = family == BlockFamily::kLong ? 1 : m.MediumBlocks;
  const int length = m.FrameLength / blocks;
  const int keep = static_cast<int>(0.7 * length);
  for (int ch = 0; ch < m.Channels; ++ch)
    for (int j = 0; j < blocks; ++j) KeepLargest(spectrum + ch * m.FrameLength + j * length, length, keep);
}

void ComputeWeights(const ModeParameters &m, int window_type, int weighting_flag, const WeightingInput &in,
                    float *weights, float *block_gains) {
  switch (FamilyOf(window_type)) {
    case BlockFamily::kLong:
      LongWeights(m, weighting_flag, in, weights);
      break;
    case BlockFamily::kShort:
      BlockWeights(m, m.ShortBlocks, m.ShortLength, weighting_flag ? 0.35f : 0.5f, weighting_flag ? 0.72f : 0.6f, in,
                   weights);
      break;
    case BlockFamily::kMedium:
      BlockWeights(m, m.MediumBlocks, m.MediumLength, 0.5f, 0.6f, in, weights);
      break;
  }
  PassBlockGains(m, FamilyOf(window_type), in.levels, block_gains);
}

}  // namespace vqf
