// The reference choices are the encoder as first built: for a fixed clock
// and the bootstrap tables, every mode still writes the very bytes it wrote
// before the tuned choices existed (digests taken from that encoder).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/decoder_test_support.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

uint64_t Fnv1a(const std::vector<uint8_t> &bytes) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// In the order of test::AllModeCases(): each mode record mono, then stereo.
constexpr uint64_t kReferenceDigests[] = {
    0x21d73502ca8deabcull, 0x63be325ffb259cabull,
    0x3fa2996fabf50910ull, 0x3e22b33e071f5602ull,
    0x7ec1ef7f4afb29bbull, 0x0a78a2d7f5b9484dull,
    0xbab3f15b8e42d66eull, 0xd68cdae2c06f31fdull,
    0x93478697d763c331ull, 0xfe46031745784d69ull,
    0x2c88967a9d780ae5ull, 0x0f78633936a575c3ull,
    0xc95ba3ce7342fa89ull, 0xe2cd1d0ac128e775ull,
    0x5a7157ab17b5d68eull, 0x3004382a7939656full,
    0xda3c41418dd22074ull, 0x8b5652b7b8f30932ull,
};

TEST(ReferenceChoices, EveryModeWritesTheBytesOfTheFirstEncoder) {
  const std::vector<test::ModeCase> cases = test::AllModeCases();
  ASSERT_EQ(cases.size(), sizeof kReferenceDigests / sizeof kReferenceDigests[0]);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const test::ModeCase &c = cases[i];
    const ModeRecord &r = ModeRecordAt(c.record);
    const int channels = c.channel_mode + 1;
    const std::vector<short> clip =
        test::SyntheticMusic(static_cast<int>(r.SamplingFrequency), channels, 3.0, 29);
    const test::Encoding encoding = test::EncodeClip(c.record, c.channel_mode, clip, false, VQF_TEST_CODEBOOK,
                                                     false, false);
    ASSERT_GT(encoding.block, 0);
    const uint64_t digest = Fnv1a(encoding.file);
    EXPECT_EQ(digest, kReferenceDigests[i]) << test::ModeCaseName(c) << ": 0x" << std::hex << digest;
  }
}

}  // namespace
}  // namespace vqf
