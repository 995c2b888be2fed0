// The post-filter on one frame of two blocks, against the properties that
// make it safe: each block keeps its energy, the relative factor of two
// coefficients follows their envelopes' ratio to the chosen power within
// the bounds, a block's level does not matter, and silence stays silent;
// its polynomials against the formula in double, and its forms against
// each other.
#include "base/cpu_features.h"
#include "decoder/postfilter.h"
#include "decoder/postfilter_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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
    PostFilterBlocks(kPostFilterExponent, kBlocks, kLength,
                     SpectrumParts{nullptr, bark.data(), peak.data(), inverse.data()}, x.data(), *scratch);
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
  PostFilterBlocks(kPostFilterExponent, 1, 64, SpectrumParts{nullptr, ones.data(), zeros.data(), ones.data()},
                   silent.data(), *scratch);
  for (float v : silent) EXPECT_EQ(v, 0.f);
}

// Envelopes over the whole range a decoded frame can bring, a bark value of
// 0 in every seventh place, and block lengths with and without a rest past
// the last group of four.
struct FilterInput {
  std::vector<float> bark, peak, inverse, x;
};
FilterInput RandomInput(int blocks, int length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> log_level(-30.f, 30.f), value(-30000.f, 30000.f);
  FilterInput in;
  const int n = blocks * length;
  in.peak.assign(n, 0.f);
  for (int k = 0; k < n; ++k) {
    in.bark.push_back(k % 7 == 3 ? 0.f : std::exp(log_level(rng)));
    in.inverse.push_back(std::exp(log_level(rng)));
    in.x.push_back(value(rng));
  }
  return in;
}

// The definition in double: factor (Env / G)^alpha bounded, then the
// energy restored.
std::vector<double> FilteredInDouble(float exponent, int blocks, int length, const FilterInput &in) {
  std::vector<double> out(in.x.begin(), in.x.end());
  for (int b = 0; b < blocks; ++b) {
    const int at = b * length;
    std::vector<double> log_envelope(length);
    double mean = 0, before = 0, after = 0;
    for (int k = 0; k < length; ++k) {
      log_envelope[k] = std::log(std::max(in.bark[at + k], 1e-20f) / static_cast<double>(in.inverse[at + k]));
      mean += log_envelope[k] / length;
    }
    for (int k = 0; k < length; ++k) {
      const double factor = std::clamp(std::exp(exponent * (log_envelope[k] - mean)),
                                       static_cast<double>(kPostFilterLowest), static_cast<double>(kPostFilterHighest));
      before += out[at + k] * out[at + k];
      out[at + k] *= factor;
      after += out[at + k] * out[at + k];
    }
    for (int k = 0; k < length; ++k) out[at + k] *= std::sqrt(before / after);
  }
  return out;
}

// The SSE2 and (where the processor has it) AVX2 forms give the portable
// form's floats, bit for bit.
void ExpectFormsEqual(float exponent, int blocks, int length, const SpectrumParts &parts,
                      const std::vector<float> &input, const std::vector<float> &portable) {
#if defined(__x86_64__)
  auto scratch = std::make_unique<PostFilterScratch>();
  std::vector<float> sse2 = input;
  PostFilterBlocksSse2(exponent, blocks, length, parts, sse2.data(), *scratch);
  EXPECT_EQ(std::memcmp(portable.data(), sse2.data(), portable.size() * sizeof(float)), 0);
  if (!ProcessorSimd().avx2) return;
  std::vector<float> avx2 = input;
  PostFilterBlocksAvx2(exponent, blocks, length, parts, avx2.data(), *scratch);
  EXPECT_EQ(std::memcmp(portable.data(), avx2.data(), portable.size() * sizeof(float)), 0);
#else
  (void)exponent, (void)blocks, (void)length, (void)parts, (void)input, (void)portable;
#endif
}

TEST(PostFilter, FollowsTheFormulaInEveryForm) {
  for (const float exponent : {kPostFilterExponent, kGentlePostFilterExponent})
    for (const int length : {16, 37, 44, 256, 2048}) {
      SCOPED_TRACE(testing::Message() << "exponent " << exponent << ", length " << length);
      constexpr int kBlocks = 2;
      FilterInput in = RandomInput(kBlocks, length, 77u + length);
      const std::vector<double> expected = FilteredInDouble(exponent, kBlocks, length, in);
      const SpectrumParts parts{nullptr, in.bark.data(), in.peak.data(), in.inverse.data()};
      auto scratch = std::make_unique<PostFilterScratch>();
      std::vector<float> portable = in.x;
      PostFilterBlocksPortable(exponent, kBlocks, length, parts, portable.data(), *scratch);
      for (int k = 0; k < kBlocks * length; ++k)
        EXPECT_NEAR(portable[k], expected[k], 2e-6 * std::abs(expected[k]) + 1e-3) << "value " << k;
      ExpectFormsEqual(exponent, kBlocks, length, parts, in.x, portable);
    }
}

// An inverse envelope of 0, infinity or NaN (a damaged frame) bounds its
// factor and leaves every output finite, in every form alike.
TEST(PostFilter, BoundsEnvelopesOutsideTheFloats) {
  constexpr int kLength = 24;
  FilterInput in = RandomInput(1, kLength, 5);
  in.inverse[2] = 0.f;
  in.inverse[9] = std::numeric_limits<float>::infinity();
  in.inverse[21] = std::numeric_limits<float>::quiet_NaN();
  const SpectrumParts parts{nullptr, in.bark.data(), in.peak.data(), in.inverse.data()};
  auto scratch = std::make_unique<PostFilterScratch>();
  std::vector<float> portable = in.x;
  PostFilterBlocksPortable(kPostFilterExponent, 1, kLength, parts, portable.data(), *scratch);
  for (float v : portable) EXPECT_TRUE(std::isfinite(v));
  ExpectFormsEqual(kPostFilterExponent, 1, kLength, parts, in.x, portable);
}

}  // namespace
}  // namespace vqf
