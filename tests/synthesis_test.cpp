/*
 * Checks the inverse transform in three ways: against its defining sum in double precision, the
 * SSE2 form against the portable one bit for bit, and as the second half of an analysis and
 * synthesis round trip. The first two run on each block length by picking a mode and a block
 * family and using the tables built for it. The round trip runs noise through ConvertBlock,
 * MdctStage and SynthesizeFrame with a forced sequence of window types, and compares the output
 * with the converted input a fixed number of frames earlier. Forcing the types covers transitions
 * that noise alone might not bring about.
 */
#include "decoder/imdct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/mdct.h"
#include "decoder/imdct_internal.h"
#include "input/sample_conversion.h"
#include "tests/test_support.h"
#include "tests/transform_test_support.h"

namespace vqf {
namespace {

using test::LengthCase;
using test::MakeFftTables;

class ImdctAgainstFormula : public testing::TestWithParam<LengthCase> {};

// y[n] = (2 / sqrt(2L)) sum_k X[k] cos(pi (2n + 1 + L)(2k + 1) / 4L), in double.
TEST_P(ImdctAgainstFormula, MatchesDirectSum) {
  const LengthCase c = GetParam();
  test::ModeSetup s(0, c.rate_code, c.bitrate_per_channel);
  auto fft = MakeFftTables(s.mode.FrameLength);
  auto state = std::make_unique<ImdctState>();
  BuildImdctState(s.mode, *state);
  const ImdctTables &tables = TablesOf(*state, c.family);
  // The block length comes from the tables and not from the mode, since short and medium families
  // have blocks shorter than the frame.
  const int l = tables.rotation.length;

  // Adding the length to the seed gives each length its own data while a failure stays repeatable.
  std::mt19937 rng(31u + l);
  std::uniform_real_distribution<float> value(-30000.f, 30000.f);
  std::vector<float> x(l), y(2 * l);
  for (float &v : x) v = value(rng);
  Status status;
  auto scratch = std::make_unique<MdctScratch>();
  Imdct(status, *fft, tables, *scratch, x.data(), y.data());

  // The angle pi * m / 4L equals 2 pi * m / 8L, so the cosine repeats after 8L steps; for L = 64
  // that is a table of 512 values. Reducing the integer product by this period keeps large angles
  // exact and avoids a cosine call for each term.
  const int period = 8 * l;
  std::vector<double> cosine(period);
  for (int i = 0; i < period; ++i) cosine[i] = std::cos(2.0 * M_PI * i / period);
  std::vector<double> expected(2 * l);
  double energy = 0.0;
  for (int n = 0; n < 2 * l; ++n) {
    double sum = 0.0;
    for (int k = 0; k < l; ++k) sum += x[k] * cosine[(long{2 * n + 1 + l} * (2 * k + 1)) % period];
    expected[n] = 2.0 / std::sqrt(2.0 * l) * sum;
    energy += expected[n] * expected[n];
  }
  // The tolerance follows the RMS of the expected output, because single-precision rounding error
  // grows with the signal's level and a fixed limit would not suit every length.
  const double bound = 4e-6 * std::sqrt(energy / (2 * l));
  for (int n = 0; n < 2 * l; ++n) ASSERT_NEAR(y[n], expected[n], bound) << "sample " << n;
}

// Every block length in use: 64 to 2048.
INSTANTIATE_TEST_SUITE_P(Lengths, ImdctAgainstFormula, test::AllBlockLengths(), test::LengthName);

class ImdctForms : public testing::TestWithParam<LengthCase> {};

// The SSE2 form against the portable one, bit for bit (signed zeros
// included), on every block length: the lanes and the scalar tails must
// place every sample where the portable unfold does.
TEST_P(ImdctForms, Sse2EqualsPortable) {
#if defined(__x86_64__)
  const LengthCase c = GetParam();
  test::ModeSetup s(0, c.rate_code, c.bitrate_per_channel);
  auto fft = MakeFftTables(s.mode.FrameLength);
  auto state = std::make_unique<ImdctState>();
  BuildImdctState(s.mode, *state);
  const ImdctTables &tables = TablesOf(*state, c.family);
  const int l = tables.rotation.length;
  std::mt19937 rng(57u + l);
  std::uniform_real_distribution<float> value(-30000.f, 30000.f);
  std::vector<float> x(l);
  // Every seventh input is a zero with alternating sign: k = 0 gives +0, k = 7 gives -0, k = 14
  // gives +0. Random values alone would hardly ever test how signs of zero are carried.
  for (int k = 0; k < l; ++k) x[k] = k % 7 == 0 ? (k % 2 ? -0.f : 0.f) : value(rng);
  std::vector<float> portable(2 * l), sse2(2 * l);
  auto scratch = std::make_unique<MdctScratch>();
  Status status;
  ImdctPortable(status, *fft, tables, *scratch, x.data(), portable.data());
  ImdctSse2(status, *fft, tables, *scratch, x.data(), sse2.data());
  // Compared as bytes because == treats -0 and +0 as equal.
  EXPECT_EQ(std::memcmp(portable.data(), sse2.data(), portable.size() * sizeof(float)), 0);
#else
  GTEST_SKIP() << "no SSE2 form off x86-64";
#endif
}

INSTANTIATE_TEST_SUITE_P(Lengths, ImdctForms, test::AllBlockLengths(), test::LengthName);

// Next types the window-type decision allows after each type.
const std::vector<int> kAllowedNext[9] = {{0, 1, 6}, {2},    {2, 3, 4}, {0, 1, 6}, {7, 8},
                                          {0, 1, 6}, {7, 8}, {2},       {5, 7, 8}};
// The sum of the list sizes above: 3 + 1 + 3 + 3 + 2 + 3 + 2 + 1 + 3. It has to change together
// with the lists.
constexpr int kAllowedTransitions = 21;

// From type 0 (the decision's initial state), through every allowed
// transition at least once, back to 0.
const std::vector<int> kTypeSequence = {0, 1, 2, 2, 3, 0, 6, 7, 2, 4, 7, 2, 3, 1, 2, 3, 6, 8, 8,
                                        7, 2, 4, 8, 5, 0, 6, 8, 5, 1, 2, 4, 8, 5, 6, 7, 2, 3, 0};

// One mode of the round trip; channel_mode is 0 for mono and 1 for stereo, as ModeSetup takes it.
struct ReconstructionCase {
  int rate_code;
  int bitrate_per_channel;
  int channel_mode;
};

std::string ReconstructionName(const testing::TestParamInfo<ReconstructionCase> &info) {
  return std::to_string(info.param.rate_code) + "k" + std::to_string(info.param.bitrate_per_channel) +
         (info.param.channel_mode ? "stereo" : "mono");
}

class PerfectReconstruction : public testing::TestWithParam<ReconstructionCase> {};

// Analysis as the frame driver runs it, then synthesis: every sample of the
// coder channels comes back kSynthesisDelayFrames frames later.
TEST_P(PerfectReconstruction, EveryTransitionRebuildsTheInput) {
  // Checks the sequence itself before it is used: each step must be allowed, and the set must end
  // up holding every allowed pair. Without this, an edit to the sequence could quietly reduce what
  // the test covers.
  std::set<std::pair<int, int>> transitions;
  // Starting from 0 makes the first entry count as the transition 0 -> 0, which occurs nowhere
  // else in the sequence.
  int previous = 0;
  for (int type : kTypeSequence) {
    bool allowed = false;
    for (int next : kAllowedNext[previous]) allowed = allowed || next == type;
    ASSERT_TRUE(allowed) << previous << " -> " << type;
    transitions.insert({previous, type});
    previous = type;
  }
  ASSERT_EQ(transitions.size(), static_cast<size_t>(kAllowedTransitions));

  const ReconstructionCase c = GetParam();
  test::ModeSetup s(c.channel_mode, c.rate_code, c.bitrate_per_channel);
  const ModeParameters &mode = s.mode;
  const int total = mode.TotalFrameLength;
  auto fft = MakeFftTables(mode.FrameLength);
  auto analysis = std::make_unique<MdctState>();
  BuildMdctState(mode, *analysis);
  auto inverse = std::make_unique<ImdctState>();
  BuildImdctState(mode, *inverse);
  auto synthesis = std::make_unique<SynthesisState>();
  ClearSynthesis(*synthesis);
  auto scratch = std::make_unique<ImdctScratch>();
  auto buffer = std::make_unique<SampleBuffer>();
  // The first frame's window reaches back before the first block, so the history must be silence
  // for the output to match.
  ClearSampleHistory(mode, *buffer);

  const unsigned seed = 4242u + c.rate_code + c.channel_mode;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pcm(-32768, 32767);
  const int noise_frames = static_cast<int>(kTypeSequence.size());
  // The extra frames push the last noise blocks through the synthesis delay, so those are compared
  // too.
  const int frames = noise_frames + kSynthesisDelayFrames;
  std::vector<std::vector<float>> converted;  // what each call put into the newest slot
  std::vector<short> block(total);
  std::vector<float> spectrum(total), output(total);
  double worst = 0.0;
  for (int k = 0; k < frames; ++k) {
    for (short &v : block) v = static_cast<short>(pcm(rng));
    // After the noise a count of 0 makes ConvertBlock fill the newest slot with zeros; the random
    // block is then ignored.
    ConvertBlock(mode, block.data(), k < noise_frames ? total : 0, *buffer);
    const float *newest = SampleSlot(*buffer, mode, 2);
    // The reference is what was converted and not the 16-bit input, because in stereo the coder
    // channels are sum and difference.
    converted.emplace_back(newest, newest + total);

    const int type = k < noise_frames ? kTypeSequence[k] : 0;
    Status status;
    // Analysis works on the middle slot, one block behind the newest, since the overlapping window
    // also needs the samples that follow.
    MdctStage(status, mode, *s.tables, *fft, *analysis, SampleSlot(*buffer, mode, 1), type, spectrum.data());
    SynthesizeFrame(status, mode, *s.tables, *fft, *inverse, *scratch, *synthesis, spectrum.data(), type,
                    output.data());
    ASSERT_EQ(status.ErrorFlag, 0);
    // Sliding comes after the analysis; done earlier, slot 1 would already hold the next block.
    SlideSampleBuffer(mode, *buffer);

    const int source = k - kSynthesisDelayFrames;
    for (int i = 0; i < total; ++i) {
      // Until the first block has come through the delay, the output must be the silence of the
      // cleared history.
      const float expected = source < 0 ? 0.f : converted[source][i];
      worst = std::max(worst, static_cast<double>(std::abs(output[i] - expected)));
    }
  }
  // About 0.33 of one 16-bit step, checked once over all frames so that a failure reports the
  // largest error.
  EXPECT_LE(worst, 1e-5 * 32768.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PerfectReconstruction,
                         testing::Values(ReconstructionCase{44, 48, 0}, ReconstructionCase{44, 48, 1},
                                         ReconstructionCase{8, 8, 0}, ReconstructionCase{8, 8, 1},
                                         ReconstructionCase{22, 32, 0}, ReconstructionCase{22, 32, 1}),
                         ReconstructionName);

}  // namespace
}  // namespace vqf
