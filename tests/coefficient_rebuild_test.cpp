#include "decoder/coefficient_rebuild.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vq/vq_family_layout.h"

namespace vqf {
namespace {

// The decoder's one-pass rebuild against the quantizer's decoded spectrum
// followed by the shared rebuild, bit for bit, for the block layouts of
// long, medium and short frames in mono and stereo (each block its own
// gain, so that a block taking its neighbour's gain shows).
TEST(CoefficientRebuild, BlockGainsGiveTheQuantizersSpectrum) {
  struct Layout {
    int blocks;
    int block_length;
  };
  const Layout layouts[] = {{1, 2048}, {2, 2048}, {4, 512}, {8, 512}, {8, 256}, {16, 128}, {2, 256}, {16, 32}};
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> signed_value(-3.f, 3.f), positive(0.01f, 40.f);
  for (const Layout &l : layouts) {
    SCOPED_TRACE(testing::Message() << l.blocks << " blocks of " << l.block_length);
    FamilyLayout layout{};
    layout.blocks = l.blocks;
    layout.block_length = l.block_length;
    const int count = l.blocks * l.block_length;
    auto reconstruction = std::make_unique<VqReconstruction>();
    for (int p = 0; p < count; ++p) reconstruction->shape[p] = signed_value(rng);
    for (int b = 0; b < l.blocks; ++b) reconstruction->gain[b] = positive(rng) * (b + 1);
    std::vector<float> bark(count), peak(count), envelope(count), normalised(count);
    for (int p = 0; p < count; ++p) {
      bark[p] = positive(rng);
      peak[p] = p % 3 == 0 ? 0.f : signed_value(rng);
      envelope[p] = positive(rng);
    }
    DecodedSpectrum(layout, *reconstruction, normalised.data());
    std::vector<float> expected(count), rebuilt(count);
    RebuildSpectrum(count, SpectrumParts{normalised.data(), bark.data(), peak.data(), envelope.data()},
                    expected.data());
    RebuildBlockSpectrum(l.blocks, l.block_length, reconstruction->shape, reconstruction->gain,
                         SpectrumParts{nullptr, bark.data(), peak.data(), envelope.data()}, rebuilt.data());
    EXPECT_EQ(std::memcmp(expected.data(), rebuilt.data(), count * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace vqf
