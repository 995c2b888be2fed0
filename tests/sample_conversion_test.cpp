/*
 * Feeds small hand-made blocks of 16-bit samples through ConvertBlock and checks the floats that
 * land in slot 2 of a SampleBuffer, the newest of its three slots. One test then slides the buffer
 * down by a frame, and the last goes the opposite way, from a float to a 16-bit sample.
 */
#include "input/sample_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/test_support.h"

namespace vqf {
namespace {

TEST(SampleConversion, StereoBecomesSumAndDifferenceWithoutWrapping) {
  test::ModeSetup s(1, 8, 8);
  auto buffer = std::make_unique<SampleBuffer>();
  std::vector<short> block = {32767, 32767, -32768, 32767, 100, -100, 5};  // odd trailing value ignored
  ConvertBlock(s.mode, block.data(), static_cast<int>(block.size()), *buffer);
  const float *sum = SampleSlot(*buffer, s.mode, 2);
  const float *difference = sum + s.mode.FrameLength;
  // (32767 + 32767) * 0.7071 = 46339.54, a sum that would have wrapped in 16 bits.
  EXPECT_FLOAT_EQ(sum[0], 46339.54f);
  EXPECT_FLOAT_EQ(difference[0], 0.f);
  EXPECT_FLOAT_EQ(sum[1], static_cast<float>(-1 * 0.7071067811865476));
  EXPECT_FLOAT_EQ(difference[1], static_cast<float>(-65535 * 0.7071067811865476));
  EXPECT_FLOAT_EQ(difference[2], static_cast<float>(200 * 0.7071067811865476));
  // Three whole pairs fill entries 0 to 2. Had the trailing 5 been taken as a left sample, entry 3
  // would not add up to zero.
  for (int i = 3; i < s.mode.FrameLength; ++i) ASSERT_EQ(sum[i] + difference[i], 0.f) << i;
}

TEST(SampleConversion, ShortMonoBlockIsZeroPadded) {
  test::ModeSetup s(0, 8, 8);
  auto buffer = std::make_unique<SampleBuffer>();
  // Old contents of 9 would show through wherever the padding missed an entry.
  std::fill(std::begin(buffer->samples), std::end(buffer->samples), 9.f);
  std::vector<short> block(100, -3);
  ConvertBlock(s.mode, block.data(), 100, *buffer);
  const float *newest = SampleSlot(*buffer, s.mode, 2);
  EXPECT_EQ(newest[99], -3.f);
  for (int i = 100; i < 512; ++i) ASSERT_EQ(newest[i], 0.f) << i;
}

TEST(SampleConversion, SlideMovesCurrentAndNewestDown) {
  test::ModeSetup s(0, 8, 8);
  auto buffer = std::make_unique<SampleBuffer>();
  for (int i = 0; i < 3 * 512; ++i) buffer->samples[i] = static_cast<float>(i);
  SlideSampleBuffer(s.mode, *buffer);
  // A slot is 512 samples here, so old entry 512 moves to 0 and old entry 1535 to 1023.
  EXPECT_EQ(buffer->samples[0], 512.f);
  EXPECT_EQ(buffer->samples[1023], 1535.f);
}

// Full scale at +-1.0; the corners are the clip at both ends (32768 does
// not fit), rounding to nearest and NaN.
TEST(SampleConversion, FloatSamplesRoundAndClipToSixteenBits) {
  const struct {
    float in;
    short out;
  } cases[] = {
      {0.f, 0},       {0.5f, 16384},  {-0.5f, -16384}, {1.f, 32767},         {-1.f, -32768},
      {3.f, 32767},   {-3.f, -32768}, {1e30f, 32767},  {-INFINITY, -32768}, {1.4f / 32768, 1},
      {-1.6f / 32768, -2}, {100.4f / 32768, 100}, {NAN, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(SampleFromFloat(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vqf
