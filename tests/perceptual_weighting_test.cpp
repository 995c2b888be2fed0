#include "envelope/perceptual_weighting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "envelope/masking_threshold.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

int NonZero(const float *x, int n) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += x[i] != 0.f;
  return count;
}

TEST(CoefficientSelection, KeepsSeventyPercentOfEachLongOrMediumBlock) {
  test::ModeSetup s(1, 44, 48);
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.f, 100.f);
  struct Case {
    int window_type, selection_flag, blocks;
  } cases[] = {{0, 1, 1}, {5, 1, 1}, {8, 1, 4}, {4, 1, 4}, {2, 1, 0}, {0, 0, 0}, {8, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.window_type << " flag " << c.selection_flag);
    std::vector<float> x(static_cast<std::size_t>(s.mode.TotalFrameLength));
    for (float &v : x) v = noise(rng);
    const std::vector<float> original = x;
    SelectStrongestCoefficients(s.mode, c.window_type, c.selection_flag, x.data());
    if (c.blocks == 0) {
      EXPECT_EQ(x, original);
      continue;
    }
    const int length = s.mode.FrameLength / c.blocks;
    for (int b = 0; b < 2 * c.blocks; ++b) {
      const float *block = x.data() + b * length;
      EXPECT_EQ(NonZero(block, length), static_cast<int>(0.7 * length));
      // Every kept value is at least as large as every dropped one.
      float smallest_kept = 1e30f, largest_dropped = 0.f;
      for (int i = 0; i < length; ++i) {
        const float v = std::fabs(original[static_cast<std::size_t>(b * length + i)]);
        if (block[i] != 0.f) {
          EXPECT_EQ(block[i], original[static_cast<std::size_t>(b * length + i)]);
          smallest_kept = std::min(smallest_kept, v);
        } else {
          largest_dropped = std::max(largest_dropped, v);
        }
      }
      EXPECT_GE(smallest_kept, largest_dropped);
    }
  }
}

TEST(CoefficientSelection, AmongEqualMagnitudesTheLaterIsKept) {
  test::ModeSetup s(0, 8, 8);
  std::vector<float> x(512, 0.f);  // all equal: the last 358 positions survive
  for (float &v : x) v = 1.f;
  SelectStrongestCoefficients(s.mode, 0, 1, x.data());
  const int keep = static_cast<int>(0.7 * 512);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(x[static_cast<std::size_t>(i)], i >= 512 - keep ? 1.f : 0.f) << i;
}

// The relief r of a coefficient the peak component explains, raised to
// the choice's power; a peak of the other sign, or none, leaves the weight.
TEST(Weights, PeakReliefOnlyWherePeaksExplainTheCoefficient) {
  test::ModeSetup s(0, 8, 8);
  const int n = 512;
  std::vector<float> a(n, 2.f), v(n, 1.5f), x(n, 40.f), e(n, 0.5f), y(n, 0.f), w(n), gains(2);
  std::vector<float> levels = {3.f};
  y[10] = 20.f;   // explains the coefficient fully (c = 20)
  y[11] = -20.f;  // points the other way: no relief
  y[12] = 10.f;   // halfway: d = 10
  const WeightingInput in{a.data(), v.data(), x.data(), e.data(), y.data(), levels.data()};
  const float plain = std::pow(2.f, 0.5f) * std::pow(1.5f, 0.6f) * 3.1f;
  const double full = 10.001 / (400.0 + 10.001), half = (100.0 + 10.001) / (400.0 + 10.001);
  const struct {
    PeakReliefChoice choice;
    double power;
  } cases[] = {{PeakReliefChoice::kFull, 1.0}, {PeakReliefChoice::kThreeQuarters, 0.75}, {PeakReliefChoice::kHalf, 0.5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.power);
    s.mode.choices.peak_relief = c.choice;
    ComputeWeights(s.mode, 0, 0, in, w.data(), gains.data());
    EXPECT_FLOAT_EQ(w[0], plain);
    EXPECT_FLOAT_EQ(w[10], plain * static_cast<float>(std::pow(full, c.power)));
    EXPECT_FLOAT_EQ(w[11], plain);
    EXPECT_FLOAT_EQ(w[12], plain * static_cast<float>(std::pow(half, c.power)));
    EXPECT_EQ(gains[0], 3.f);
  }
}

TEST(Weights, BlockFamiliesScaleByFrameAndBlockLevels) {
  test::ModeSetup s(1, 22, 32);  // 4 short blocks of 128, 2 medium of 256
  const int total = s.mode.TotalFrameLength;
  std::vector<float> a(total, 4.f), v(total, 0.25f), x(total, 1.f), e(total, 1.f), y(total, 0.f), w(total);
  // Short frames: per channel the frame level, then 4 block levels.
  std::vector<float> levels = {2.f, 0.5f, 1.5f, 2.5f, 3.5f, 3.f, 0.5f, 1.5f, 2.5f, 3.5f}, gains(8);
  const WeightingInput in{a.data(), v.data(), x.data(), e.data(), y.data(), levels.data()};
  ComputeWeights(s.mode, 2, 1, in, w.data(), gains.data());
  // Short, flagged: G0 Gj^0.35 (A V)^0.72 with A V = 1.
  EXPECT_FLOAT_EQ(w[512 + 3 * 128 + 5], 3.f * std::pow(3.5f, 0.35f));
  EXPECT_FLOAT_EQ(gains[4 + 3], 3.f * 3.5f);
  // Medium frames: 2 block levels per channel; the flag is ignored: G0 Gj^0.5.
  const std::vector<float> medium_levels = {2.f, 0.5f, 1.5f, 3.f, 2.5f, 4.f};
  WeightingInput medium = in;
  medium.levels = medium_levels.data();
  ComputeWeights(s.mode, 8, 1, medium, w.data(), gains.data());
  EXPECT_FLOAT_EQ(w[256 + 7], 2.f * std::pow(1.5f, 0.5f));
  EXPECT_FLOAT_EQ(w[512 + 256 + 7], 3.f * std::pow(4.f, 0.5f));
  EXPECT_FLOAT_EQ(gains[2 + 1], 3.f * 4.f);
}

// Mono masking weights are sqrt(bark x amplitude / normaliser) times the
// block's threshold weight, float for float, whichever SIMD form runs (the
// eight-lane and four-lane steps and the scalar tail), in long and short
// frames.
TEST(Weights, MaskingWeightsScaleThresholdWeightsBySquareRootEnvelope) {
  test::ModeSetup s(0, 22, 32);
  MaskingTables tables;
  BuildMaskingTables(s.mode, tables);
  const int n = s.mode.FrameLength;
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> unit(0.1f, 10.f);
  std::vector<float> a(n), v(n), x(n), e(n, 1.f), y(n, 0.f), w(n), gains(8), threshold(n), power(n);
  for (int k = 0; k < n; ++k) {
    a[k] = unit(rng);
    v[k] = unit(rng);
    x[k] = unit(rng) - 5.f;
  }
  const std::vector<float> levels = {2.f, 0.5f, 1.5f, 2.5f, 3.5f};
  const std::vector<float> normaliser = {0.7f, 1.3f, 0.9f, 2.1f};
  for (const int window_type : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "window type " << window_type);
    const WeightingInput in{a.data(), v.data(), x.data(), e.data(), y.data(), levels.data(), normaliser.data()};
    ComputeMaskingWeights(s.mode, window_type, tables, in, w.data(), gains.data());
    const BlockFamily family = FamilyOf(window_type);
    const int blocks = family == BlockFamily::kLong ? 1 : s.mode.ShortBlocks;
    const int length = n / blocks;
    for (int j = 0; j < blocks; ++j) {
      for (int k = 0; k < length; ++k) power[k] = x[j * length + k] * x[j * length + k];
      BlockMaskingWeights(tables, family, length, power.data(), kMaskingExponent, threshold.data());
      for (int k = 0; k < length; ++k) {
        const int at = j * length + k;
        ASSERT_EQ(w[at], std::sqrt(v[at] * a[at] / normaliser[j]) * threshold[k]) << "at " << at;
      }
    }
  }
}

// In a short or medium frame, blocks that are silent (or nearly) take the
// floor of the frame's loudest block: none weighs more than 50 dB of
// threshold above the loud block's least weighted bin, where a block held
// only at the power guard weighed some hundred times more and drew the
// frame's bits to the silence. A quieter block well above that floor
// keeps its own weights.
TEST(Weights, QuietBlocksOfAGroupedFrameShareTheLoudestBlocksFloor) {
  const struct {
    int channel_mode, rate_code, bitrate, window_type;
  } cases[] = {{0, 44, 48, 2}, {0, 44, 48, 8}, {1, 22, 32, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.channel_mode << " " << c.rate_code << "/" << c.bitrate << " type "
                                    << c.window_type);
    test::ModeSetup s(c.channel_mode, c.rate_code, c.bitrate);
    MaskingTables tables;
    BuildMaskingTables(s.mode, tables);
    const BlockFamily family = FamilyOf(c.window_type);
    const int blocks = family == BlockFamily::kShort ? s.mode.ShortBlocks : s.mode.MediumBlocks;
    const int length = s.mode.FrameLength / blocks;
    const int n = s.mode.Channels * s.mode.FrameLength;
    constexpr int kLoud = 1, kQuiet = 2;  // the other blocks are silent but for a trace
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.f, 1.f);
    std::vector<float> x(n, 0.f), ones(n, 1.f), zeros(n, 0.f), w(n), gains(2 * (blocks + 1));
    for (int ch = 0; ch < s.mode.Channels; ++ch)
      for (int j = 0; j < blocks; ++j) {
        const float scale = j == kLoud ? 1000.f : j == kQuiet ? 316.f : j % 2 ? 1e-3f : 0.f;
        for (int k = 0; k < length; ++k) x[ch * s.mode.FrameLength + j * length + k] = scale * noise(rng) / (ch + 1);
      }
    const std::vector<float> levels(2 * (blocks + 1), 1.f), normaliser(2 * blocks, 1.f);
    const WeightingInput in{ones.data(), ones.data(), x.data(), zeros.data(), zeros.data(), levels.data(),
                            normaliser.data()};
    ComputeMaskingWeights(s.mode, c.window_type, tables, in, w.data(), gains.data());
    const float *loud = w.data() + kLoud * length;
    const float least_loud = *std::min_element(loud, loud + length);
    const float bound = least_loud * static_cast<float>(std::pow(1e5, kMaskingExponent)) * 1.0001f;
    for (int j = 0; j < blocks; ++j) {
      if (j == kLoud || j == kQuiet) continue;
      for (int k = 0; k < length; ++k) ASSERT_LE(w[j * length + k], bound) << "block " << j << " bin " << k;
    }
    if (s.mode.Channels == 1) {
      std::vector<float> power(length), own(length);
      for (int k = 0; k < length; ++k) power[k] = x[kQuiet * length + k] * x[kQuiet * length + k];
      BlockMaskingWeights(tables, family, length, power.data(), kMaskingExponent, own.data());
      for (int k = 0; k < length; ++k) ASSERT_EQ(w[kQuiet * length + k], own[k]) << "bin " << k;
    }
  }
}

// Under kMaskingOnsetFloors a grouped frame whose loudest block is
// noise-like (a stroke, a click) holds its silent blocks 30 dB below that
// block's highest threshold; a tone that dies away within the frame keeps
// the 50 dB floor, as every frame does under kMasking; a tone that starts
// and holds leaves the silent blocks before it their own thresholds (the
// power guard alone).
TEST(Weights, TheOnsetSetsTheSharedFloorOfAGroupedFrame) {
  enum Loud { kNoise, kDyingTone, kHeldTone };
  enum Floor { k30dB, k50dB, kOwn };
  const struct {
    int channel_mode;
    WeightChoice choice;
    Loud loud;
    Floor floor;
  } cases[] = {{0, WeightChoice::kMaskingOnsetFloors, kNoise, k30dB},
               {1, WeightChoice::kMaskingOnsetFloors, kNoise, k30dB},
               {0, WeightChoice::kMaskingOnsetFloors, kDyingTone, k50dB},
               {1, WeightChoice::kMaskingOnsetFloors, kDyingTone, k50dB},
               {0, WeightChoice::kMaskingOnsetFloors, kHeldTone, kOwn},
               {1, WeightChoice::kMaskingOnsetFloors, kHeldTone, kOwn},
               {0, WeightChoice::kMasking, kNoise, k50dB},
               {0, WeightChoice::kMasking, kHeldTone, k50dB}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "channel mode " << c.channel_mode << " loud " << c.loud << " choice "
                                    << static_cast<int>(c.choice));
    test::ModeSetup s(c.channel_mode, 44, 48);
    s.mode.choices.weights = c.choice;
    MaskingTables tables;
    BuildMaskingTables(s.mode, tables);
    const int blocks = s.mode.ShortBlocks;
    const int length = s.mode.FrameLength / blocks;
    const int n = s.mode.Channels * s.mode.FrameLength;
    constexpr int kLoud = 3;  // the blocks before it are silent
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.f, 1000.f);
    std::vector<float> x(n, 0.f), ones(n, 1.f), zeros(n, 0.f), w(n), gains(2 * (blocks + 1));
    for (int ch = 0; ch < s.mode.Channels; ++ch)
      for (int j = kLoud; j < (c.loud == kHeldTone ? blocks : kLoud + 1); ++j) {
        float *loud = x.data() + ch * s.mode.FrameLength + j * length;
        if (c.loud == kNoise) {
          for (int k = 0; k < length; ++k) loud[k] = noise(rng) / (ch + 1);
        } else {
          loud[20] = 3000.f / (ch + 1);  // a tone's main lobe; both sides heard
          loud[19] = loud[21] = -1200.f / (ch + 1);
        }
      }
    constexpr int kFaint = 1;  // 60 dB below the tone: quiet, not silent
    for (int ch = 0; ch < s.mode.Channels; ++ch) x[ch * s.mode.FrameLength + kFaint * length + 20] = 3.f / (ch + 1);
    const std::vector<float> levels(2 * (blocks + 1), 1.f), normaliser(2 * blocks, 1.f);
    const WeightingInput in{ones.data(), ones.data(), x.data(), zeros.data(), zeros.data(), levels.data(),
                            normaliser.data()};
    ComputeMaskingWeights(s.mode, 2, tables, in, w.data(), gains.data());
    const float *loud = w.data() + kLoud * length;
    const float least_loud = *std::min_element(loud, loud + length);
    const float *faint = w.data() + kFaint * length;
    // Under every rule a faint block weighs at most what the 50 dB floor gives.
    EXPECT_LE(*std::max_element(faint, faint + length) / least_loud, std::pow(1e5f, kMaskingExponent) * 1.0001f);
    // The loud block's least weighted bin sits at its highest threshold: a
    // silent block weighs 1000^0.15 times that under the 30 dB floor,
    // 1e5^0.15 times under the 50 dB one, far more at its own.
    const float ratio = w[0] / least_loud;
    switch (c.floor) {
      case k30dB:
        EXPECT_LE(ratio, std::pow(1e3f, kMaskingExponent) * 1.0001f);
        break;
      case k50dB:
        EXPECT_GT(ratio, std::pow(1e4f, kMaskingExponent));
        EXPECT_LE(ratio, std::pow(1e5f, kMaskingExponent) * 1.0001f);
        break;
      case kOwn:
        EXPECT_GT(ratio, std::pow(1e7f, kMaskingExponent));
        break;
    }
  }
}

// Two blocks' masking weights side by side are each block's own, bit for
// bit, in every family, for blocks of different spectra and a silent one.
TEST(Weights, PairedMaskingWeightsEqualSingleBlocks) {
  test::ModeSetup s(1, 22, 32);
  MaskingTables tables;
  BuildMaskingTables(s.mode, tables);
  std::mt19937 rng(31);
  std::exponential_distribution<float> spread(0.01f);
  const int n = s.mode.FrameLength;
  std::vector<float> loud(n), quiet(n), silent(n, 0.f);
  for (int k = 0; k < n; ++k) {
    loud[k] = spread(rng) / (1.f + 0.01f * k);
    quiet[k] = 1e-6f * spread(rng);
  }
  const std::vector<float> *pairs[][2] = {{&loud, &quiet}, {&quiet, &silent}};
  const struct {
    BlockFamily family;
    int length;
  } families[] = {{BlockFamily::kLong, n}, {BlockFamily::kShort, s.mode.ShortLength},
                  {BlockFamily::kMedium, s.mode.MediumLength}};
  for (const auto &f : families) {
    for (const auto &pair : pairs) {
      std::vector<float> single0(n), single1(n), both0(n), both1(n);
      BlockMaskingWeights(tables, f.family, f.length, pair[0]->data(), kMaskingExponent, single0.data());
      BlockMaskingWeights(tables, f.family, f.length, pair[1]->data(), kMaskingExponent, single1.data());
      BlockMaskingWeightsPair(tables, f.family, f.length, pair[0]->data(), pair[1]->data(), kMaskingExponent,
                              both0.data(), both1.data());
      for (int k = 0; k < f.length; ++k) {
        ASSERT_EQ(std::memcmp(&both0[k], &single0[k], sizeof(float)), 0) << "family " << static_cast<int>(f.family);
        ASSERT_EQ(std::memcmp(&both1[k], &single1[k], sizeof(float)), 0) << "family " << static_cast<int>(f.family);
      }
    }
  }
}

}  // namespace
}  // namespace vqf
