// The post-filter on one frame of two blocks, against the properties that
// make it safe: each block keeps its energy, the relative factor of two
// coefficients follows their envelopes' ratio to the chosen power within
// the bounds, a block's level does not matter, and silence stays silent.
#include "decoder/postfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace vqf {
namespace {

double BlockEnergy(const std::vector<float> &x, int at, int length) {
  double sum = 0;
  for (int k = at; k < at + length; ++k) sum += static_cast<double>(x[k]) * x[k];
  return sum;
}

TEST(PostFilter, KeepsBlockEnergyAndFollowsTheEnvelope) {
  struct Case {
    const char *name;
    float envelope_span;  // ln of the largest over the smallest envelope, spread over the block
    float level;          // of block 1's envelope against block 0's
  } cases[] = {
      {"gentle slope", 4.0f, 1.0f},
      {"steep slope, bounds reached", 60.0f, 1.0f},
      {"same shape at another level", 4.0f, 1e4f},
  };
  constexpr int kLength = 256, kBlocks = 2;
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> value(-1000.f, 1000.f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> bark(kBlocks * kLength, 1.f), peak(kBlocks * kLength, 0.f), inverse(kBlocks * kLength);
    std::vector<float> x(kBlocks * kLength);
    for (int b = 0; b < kBlocks; ++b)
      for (int k = 0; k < kLength; ++k) {
        // Env = V / E falls from high to low across the block.
        inverse[b * kLength + k] = std::exp(c.envelope_span * k / (kLength - 1)) / (b == 1 ? c.level : 1.f);
        x[b * kLength + k] = b == 0 ? value(rng) : x[k];  // the same values in both blocks
      }
    const std::vector<float> input = x;
    auto scratch = std::make_unique<PostFilterScratch>();
    PostFilterBlocks(kPostFilterExponent, kBlocks, kLength, SpectrumParts{nullptr, bark.data(), peak.data(), inverse.data()}, x.data(),
                     *scratch);
    for (int b = 0; b < kBlocks; ++b)
      EXPECT_NEAR(BlockEnergy(x, b * kLength, kLength) / BlockEnergy(input, b * kLength, kLength), 1.0, 1e-5);
    // The factor of the weakest coefficient over that of the strongest.
    const double expected = std::min(std::exp(-static_cast<double>(kPostFilterExponent) * c.envelope_span),
                                     static_cast<double>(kPostFilterHighest) / kPostFilterLowest);
    for (int b = 0; b < kBlocks; ++b) {
      const int first = b * kLength, last = first + kLength - 1;
      EXPECT_NEAR((x[last] / input[last]) / (x[first] / input[first]), expected, 1e-4 * expected) << "block " << b;
    }
    if (c.level != 1.f) {
      for (int k = 0; k < kLength; ++k)
        EXPECT_NEAR(x[kLength + k] / input[kLength + k], x[k] / input[k], 1e-5) << "value " << k;
    }
  }

  std::vector<float> ones(64, 1.f), zeros(64, 0.f), silent(64, 0.f);
  auto scratch = std::make_unique<PostFilterScratch>();
  PostFilterBlocks(kPostFilterExponent, 1, 64, SpectrumParts{nullptr, ones.data(), zeros.data(), ones.data()}, silent.data(), *scratch);
  for (float v : silent) EXPECT_EQ(v, 0.f);
}

}  // namespace
}  // namespace vqf
