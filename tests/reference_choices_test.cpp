// Both choice sets pinned by the digest of what every mode writes for a
// fixed clock and the bootstrap tables. The reference choices are the
// encoder as first built: every mode still writes the very bytes it wrote
// before the tuned choices existed (digests taken from that encoder). The
// tuned choices are the default; their digests change only with a commit
// that means to change what they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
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

constexpr int kModes = 18;

// In the order of test::AllModeCases(): each mode record mono, then stereo.
constexpr uint64_t kReferenceDigests[kModes] = {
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

constexpr uint64_t kTunedDigests[kModes] = {
    0x482df00e8b879d96ull, 0xc37cf13da297e4b5ull,
    0x388888fa83788983ull, 0xd68abbd27a80262aull,
    0xcb9b785cdf8163a0ull, 0xf7dffa4cd9c920e4ull,
    0x0935dbff7efbd777ull, 0xa2b6953551586a59ull,
    0xdb2c2cc675854872ull, 0x2c18d8698cfe0de9ull,
    0xa72861e6fc0dc07eull, 0xe5885a0a2832cea2ull,
    0xd84f307da7cb5f3cull, 0x5c7c70ae1eafe082ull,
    0xd460ee28e2ed3f10ull, 0x88e36afe0f197b47ull,
    0x3b36315c0a863fe0ull, 0x91e94107eb40e82cull
};

// The tuned choices on attacks out of silence (the synthetic music has
// none): what the window decision's rise and fall tests and the weights of
// short frames decide.
constexpr uint64_t kTunedAttackDigests[kModes] = {
    0x44f6fb0b776f7b39ull, 0xaf7d59c93997a646ull,
    0x8c68d961a9f19549ull, 0xb125aced0e19c33dull,
    0x12bb669897de6aa3ull, 0x8ef6fe6ac3559159ull,
    0x8f8aebdd875f8fb3ull, 0x3dcb863f00b11421ull,
    0x7f7accb48d1b846aull, 0xb0e9fa5285bbebf1ull,
    0x0595365b4ef6d41cull, 0x3a10763ce84034cfull,
    0xba75bcf2c63daabbull, 0xedcbb636e1c56af6ull,
    0x67887fa536947beeull, 0x4ef44f2bad3a044bull,
    0x84d663888f0cfb36ull, 0x287d9a0f114b2300ull
};

// Attacks out of digital silence, 1.2 s: clicks 0.12 .. 0.2 s apart (the
// level detector's memory still holds the one before), then castanet-like
// strokes (4 ms of decaying noise and a second shell 9 ms later) whose
// rattle stops in the frame after their short run. The channels differ.
std::vector<short> AttacksAfterSilence(int rate, int channels) {
  std::mt19937 rng(41);
  std::normal_distribution<double> noise(0.0, 9000.0);
  std::vector<short> out(static_cast<std::size_t>(1.2 * rate) * channels, 0);
  auto put = [&](std::size_t i, int c, double v) {
    out[i * channels + c] = static_cast<short>(std::clamp(v, -32768.0, 32767.0));
  };
  for (double t : {0.15, 0.3, 0.42, 0.62}) {
    const std::size_t i = static_cast<std::size_t>(t * rate);
    for (int c = 0; c < channels; ++c) {
      put(i, c, 20000.0 / (c + 1));
      put(i + 1, c, -12000.0 / (c + 1));
    }
  }
  for (double t : {0.8, 1.0}) {
    for (double shell : {0.0, 0.009}) {
      const std::size_t start = static_cast<std::size_t>((t + shell) * rate);
      const int length = static_cast<int>(0.004 * rate) * (shell > 0 ? 3 : 1);
      for (int n = 0; n < length; ++n)
        for (int c = 0; c < channels; ++c)
          put(start + n, c, noise(rng) * std::exp(-3.0 * n / length) * (c == 0 ? 1.0 : 0.7));
    }
  }
  return out;
}

struct ChoiceSet {
  const char *name;
  bool tuned;
  const uint64_t *digests;
};

constexpr ChoiceSet kChoiceSets[] = {
    {"reference", false, kReferenceDigests},
    {"tuned", true, kTunedDigests},
};

TEST(ChoiceDigests, EveryModeOfBothChoiceSetsWritesItsPinnedBytes) {
  const std::vector<test::ModeCase> cases = test::AllModeCases();
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(kModes));
  for (const ChoiceSet &set : kChoiceSets) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const test::ModeCase &c = cases[i];
      const ModeRecord &r = ModeRecordAt(c.record);
      const int channels = c.channel_mode + 1;
      const std::vector<short> clip =
          test::SyntheticMusic(static_cast<int>(r.SamplingFrequency), channels, 3.0, 29);
      // The coder's bytes, without the chunk that names the tables.
      const test::Encoding encoding =
          test::EncodeClip(c.record, c.channel_mode, clip, false, VQF_TEST_CODEBOOK, set.tuned, false);
      ASSERT_GT(encoding.block, 0);
      const uint64_t digest = Fnv1a(encoding.file);
      EXPECT_EQ(digest, set.digests[i]) << set.name << " " << test::ModeCaseName(c) << ": 0x" << std::hex
                                        << digest;
    }
  }
}

TEST(ChoiceDigests, EveryModeOfTheTunedChoicesWritesItsPinnedBytesForAttacks) {
  const std::vector<test::ModeCase> cases = test::AllModeCases();
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(kModes));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const test::ModeCase &c = cases[i];
    const ModeRecord &r = ModeRecordAt(c.record);
    const std::vector<short> clip = AttacksAfterSilence(static_cast<int>(r.SamplingFrequency), c.channel_mode + 1);
    const test::Encoding encoding =
        test::EncodeClip(c.record, c.channel_mode, clip, false, VQF_TEST_CODEBOOK, true, false);
    ASSERT_GT(encoding.block, 0);
    const uint64_t digest = Fnv1a(encoding.file);
    EXPECT_EQ(digest, kTunedAttackDigests[i]) << test::ModeCaseName(c) << ": 0x" << std::hex << digest;
  }
}

}  // namespace
}  // namespace vqf
