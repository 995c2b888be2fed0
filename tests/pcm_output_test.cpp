#include "decoder/pcm_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace vqf {
namespace {

float FromBits(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Nearest integer with halves away from zero (std::round), saturated to
// 16 bits; NaN gives 0.
short ExpectedPcm16(float value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(static_cast<double>(value));
  return static_cast<short>(r > 32767.0 ? 32767.0 : r < -32768.0 ? -32768.0 : r);
}

// Values where rounding can go wrong: signed zeros, infinities, NaNs,
// subnormals, the saturation edges, and every half-integer of the 16-bit
// range and a little beyond with its float neighbours; then random bit
// patterns.
std::vector<float> RoundingCorners() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.f, -0.f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), FromBits(0xffc00001u),
                          FromBits(1u), FromBits(0x80000001u), std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(), 32767.f, 32767.5f, 32768.f, -32768.f, -32768.5f,
                          -32769.f, 2147483648.f, -2147483904.f, 8388607.5f, 8388609.f};
  for (int k = -32770; k <= 32770; ++k) {
    const float half = k + 0.5f;
    v.push_back(half);
    v.push_back(std::nextafter(half, -inf));
    v.push_back(std::nextafter(half, inf));
    v.push_back(static_cast<float>(k));
  }
  std::mt19937 rng(2025);
  for (int i = 0; i < 200000; ++i) v.push_back(FromBits(static_cast<uint32_t>(rng())));
  return v;
}

TEST(PcmOutput, RoundsHalvesAwayFromZeroAndSaturates) {
  for (float value : RoundingCorners()) ASSERT_EQ(RoundToPcm16(value), ExpectedPcm16(value)) << value;
}

ModeParameters ChannelsOf(int channels, int frame_length) {
  ModeParameters mode{};
  mode.Channels = channels;
  mode.FrameLength = frame_length;
  return mode;
}

// The interleaving, vector lanes and scalar tails alike, against the
// formula one sample at a time: every block length from 1 to 40 and one
// of the modes', mono and stereo, floats and 16-bit.
TEST(PcmOutput, InterleavingMatchesTheFormulaAtEveryLength) {
  const std::vector<float> corners = RoundingCorners();
  std::size_t next = 0;
  std::vector<int> lengths;
  for (int n = 1; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(2048);
  for (int channels : {1, 2}) {
    for (int n : lengths) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << n << " samples");
      const ModeParameters mode = ChannelsOf(channels, n);
      std::vector<float> coder(static_cast<std::size_t>(channels) * n);
      for (float &v : coder) v = corners[next++ % corners.size()];
      std::vector<float> floats(coder.size());
      std::vector<short> shorts(coder.size());
      InterleaveChannels(mode, coder.data(), floats.data());
      InterleaveChannels(mode, coder.data(), shorts.data());
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) {
          float expected = coder[static_cast<std::size_t>(i)];
          if (channels == 2) {
            const double sum = coder[static_cast<std::size_t>(i)], difference = coder[static_cast<std::size_t>(n + i)];
            expected = static_cast<float>((c == 0 ? sum + difference : sum - difference) * 0.70710678118654752440);
          }
          const std::size_t at = static_cast<std::size_t>(channels * i + c);
          ASSERT_EQ(std::memcmp(&floats[at], &expected, sizeof expected), 0) << "sample " << i << " channel " << c;
          ASSERT_EQ(shorts[at], ExpectedPcm16(expected)) << "sample " << i << " channel " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vqf
