#include "envelope/frame_power.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/test_support.h"
#include "vq/level_quantizer.h"

namespace vqf {
namespace {

using test::ModeSetup;

int BlocksOf(const ModeParameters &m, int window_type) {
  const BlockFamily f = FamilyOf(window_type);
  return f == BlockFamily::kShort ? m.ShortBlocks : f == BlockFamily::kMedium ? m.MediumBlocks : 1;
}

// The words of the power field that a frame of this type uses.
int PowerWords(const ModeParameters &m, int window_type) {
  const int blocks = BlocksOf(m, window_type);
  return FamilyOf(window_type) == BlockFamily::kLong ? m.Channels : m.Channels * (blocks + 1);
}

struct Frame {
  std::vector<float> flat, envelope;
  FrameIndices indices{};
  FramePowerLevels levels{};
};

// Block j of channel ch has an amplitude of about amplitude(ch, j), over a
// positive bark envelope in [0.5, 2].
template <typename Amplitude>
Frame MakeFrame(const ModeParameters &m, int window_type, uint32_t seed, Amplitude amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.f, 1.f), envelope(0.5f, 2.f);
  Frame f;
  f.flat.resize(m.TotalFrameLength);
  f.envelope.resize(m.TotalFrameLength);
  const int length = m.FrameLength / BlocksOf(m, window_type);
  for (int k = 0; k < m.TotalFrameLength; ++k) {
    f.envelope[k] = envelope(rng);
    f.flat[k] = f.envelope[k] * amplitude(k / m.FrameLength, k % m.FrameLength / length) * unit(rng);
  }
  return f;
}

struct Case {
  int record, channel_mode, window_type;
};
// Long, short and medium frames, mono and stereo, with 1 to 16 blocks.
const Case kCases[] = {{0, 0, 0}, {1, 1, 6}, {7, 1, 3}, {3, 0, 2}, {6, 1, 2},
                       {8, 1, 2}, {2, 1, 4}, {6, 0, 7}, {7, 1, 8}, {4, 0, 8}};

// The decoder's levels are the encoder's; dividing the normalised spectrum
// by its block's normaliser and multiplying by the envelope gives back the
// input; and each block comes out at about 1024 rms (within the quantizer's
// cells: 2 % for the frame level, 16 % for block levels).
TEST(FramePower, RoundTripsAndNormalisesEveryBlock) {
  for (const Case &c : kCases) {
    ModeSetup s(c.channel_mode, ModeRecordAt(c.record).SamplingRateCode, ModeRecordAt(c.record).BitratePerChannel);
    const ModeParameters &m = s.mode;
    SCOPED_TRACE(testing::Message() << "mode " << c.record << " x" << m.Channels << " type " << c.window_type);
    Frame f =
        MakeFrame(m, c.window_type, 7u + c.record, [](int ch, int j) { return 300.f * (1 + ch) * (1 + 0.2f * j); });
    const std::vector<float> input = f.flat;
    QuantizeFramePower(m, c.window_type, f.envelope.data(), f.flat.data(), f.indices, f.levels);

    FramePowerLevels decoded{};
    DecodeFramePower(m, c.window_type, f.indices, decoded);
    for (int w = 0; w < PowerWords(m, c.window_type); ++w) {
      EXPECT_EQ(decoded.level[w], f.levels.level[w]) << "word " << w;
      EXPECT_EQ(decoded.scale[w], f.levels.scale[w]) << "word " << w;
    }
    const int blocks = BlocksOf(m, c.window_type);
    const int length = m.FrameLength / blocks;
    // The frame level is the channel's rms after the envelope is divided out.
    for (int ch = 0; ch < m.Channels; ++ch) {
      double energy = 0;
      for (int k = ch * m.FrameLength; k < (ch + 1) * m.FrameLength; ++k) {
        const double x = input[k] / f.envelope[k];
        energy += x * x;
      }
      const int word = blocks == 1 ? ch : ch * (blocks + 1);
      EXPECT_NEAR(decoded.level[word] * 1024 / std::sqrt(energy / m.FrameLength), 1.0, 0.02) << "channel " << ch;
    }
    // Long frames exactly: the float quotients, their squares summed in
    // double in bin order, that rms quantized, the quotients scaled by it.
    for (int ch = 0; blocks == 1 && ch < m.Channels; ++ch) {
      double energy = 0;
      for (int k = ch * m.FrameLength; k < (ch + 1) * m.FrameLength; ++k) {
        const float x = input[k] / f.envelope[k];
        energy += static_cast<double>(x) * x;
      }
      const QuantizedLevel q =
          QuantizeLevel(std::sqrt(energy / m.FrameLength), FrameLevelRange(m), NegativeLevel::kRaiseToZero);
      EXPECT_EQ(f.indices.power[ch], q.index) << "channel " << ch;
      for (int k = ch * m.FrameLength; k < (ch + 1) * m.FrameLength; ++k)
        ASSERT_EQ(f.flat[k], input[k] / f.envelope[k] * q.scale) << "bin " << k;
    }
    const double tolerance = blocks == 1 ? 0.02 : 0.16;
    for (int b = 0; b < m.Channels * blocks; ++b) {
      EXPECT_EQ(decoded.normaliser[b], f.levels.normaliser[b]) << "block " << b;
      double energy = 0;
      for (int k = b * length; k < (b + 1) * length; ++k) {
        energy += double{f.flat[k]} * f.flat[k];
        ASSERT_NEAR(f.flat[k] / decoded.normaliser[b] * f.envelope[k], input[k], 1e-4 * std::fabs(input[k]) + 1e-3);
      }
      EXPECT_NEAR(std::sqrt(energy / length) / 1024, 1.0, tolerance) << "block " << b;
    }
  }
}

TEST(FramePower, SilentLongFrameTakesLevelZero) {
  ModeSetup s(1, 22, 24);
  Frame f = MakeFrame(s.mode, 0, 1, [](int, int) { return 0.f; });
  QuantizeFramePower(s.mode, 0, f.envelope.data(), f.flat.data(), f.indices, f.levels);
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(f.indices.power[ch], 0);
    EXPECT_EQ(f.levels.level[ch], DecodeLevel(0, FrameLevelRange(s.mode)).decoded);
  }
}

// A frame far above the frame range clips to the top frame index; a block
// far above the rest of its frame clips to the top block index; silent
// blocks keep a nonzero block level (the 0.1 added to every block energy).
TEST(FramePower, LevelsClipToTheTopIndexAndSilentBlocksStayAboveZero) {
  ModeSetup s(0, 11, 10);
  const ModeParameters &m = s.mode;

  Frame loud = MakeFrame(m, 1, 2, [](int, int) { return 1e7f; });
  QuantizeFramePower(m, 1, loud.envelope.data(), loud.flat.data(), loud.indices, loud.levels);
  EXPECT_EQ(loud.indices.power[0], 255);

  Frame one_block = MakeFrame(m, 2, 3, [](int, int j) { return j == 5 ? 1e6f : 0.f; });
  QuantizeFramePower(m, 2, one_block.envelope.data(), one_block.flat.data(), one_block.indices, one_block.levels);
  EXPECT_EQ(one_block.indices.power[0], 255);
  EXPECT_EQ(one_block.indices.power[1 + 5], 31);

  Frame silent = MakeFrame(m, 4, 4, [](int, int) { return 0.f; });
  QuantizeFramePower(m, 4, silent.envelope.data(), silent.flat.data(), silent.indices, silent.levels);
  EXPECT_EQ(silent.indices.power[0], 0);
  for (int j = 0; j < m.MediumBlocks; ++j) EXPECT_GT(silent.indices.power[1 + j], 0) << "block " << j;
}

}  // namespace
}  // namespace vqf
