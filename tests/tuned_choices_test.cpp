// The tuned encoder choices: a masking threshold that spreads as it says,
// block switching at sharp attacks only, and a search without draws, so
// that the clock no longer changes the file.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "envelope/masking_threshold.h"
#include "session/session.h"
#include "tests/decoder_test_support.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

constexpr int kRecord44k48 = 8;
constexpr int kRecord22k32 = 6;
constexpr int kRecord22k20 = 4;
constexpr int kRecord16k16 = 3;
constexpr int kRecord8k8 = 0;

// Partition power sums of a threshold: threshold x bins, per partition.
std::vector<double> PartitionSums(const MaskingTables &tables, int length, const std::vector<float> &threshold) {
  std::vector<double> sums(kMaxMaskingPartitions, 0.0);
  for (int k = 0; k < length; ++k) sums[tables.partition[0][k]] += threshold[k];
  return sums;
}

TEST(MaskingThreshold, SpreadsTenDbPerBarkUpAndTwentyFiveDown) {
  test::ModeSetup setup(1, 44, 48);
  MaskingTables tables;
  BuildMaskingTables(setup.mode, tables);
  const int length = setup.mode.FrameLength;
  std::vector<float> power(length, 0.f), threshold(length);
  const int loud = 300;  // about 3.2 kHz, partition 33
  power[loud] = 1e8f;
  BlockMaskingThreshold(tables, BlockFamily::kLong, length, power.data(), threshold.data());
  const std::vector<double> sums = PartitionSums(tables, length, threshold);
  const int p = tables.partition[0][loud];
  EXPECT_NEAR(sums[p], 1e8, 1e2);
  // One partition is half a bark: 5 dB up, 12.5 dB down.
  EXPECT_NEAR(10 * std::log10(sums[p + 1] / sums[p]), -5.0, 1e-3);
  EXPECT_NEAR(10 * std::log10(sums[p - 1] / sums[p]), -12.5, 1e-3);
  // Far away the threshold rests 30 dB below the highest one.
  float highest = 0.f;
  for (float t : threshold) highest = std::max(highest, t);
  EXPECT_NEAR(10 * std::log10(threshold[0] / highest), -30.0, 1e-3);
  EXPECT_NEAR(10 * std::log10(threshold[length - 1] / highest), -30.0, 1e-3);
  // The weights are the same threshold to the power -e, bin by bin.
  std::vector<float> weight(length);
  BlockMaskingWeights(tables, BlockFamily::kLong, length, power.data(), 0.15, weight.data());
  for (int k = 0; k < length; ++k) EXPECT_FLOAT_EQ(weight[k], std::pow(threshold[k], -0.15f)) << "bin " << k;
}

TEST(MaskingThreshold, EveryBinOfEveryFamilyHasAPartition) {
  for (const test::ModeCase &c : test::AllModeCases()) {
    const ModeRecord &r = ModeRecordAt(c.record);
    test::ModeSetup setup(c.channel_mode, r.SamplingRateCode, r.BitratePerChannel);
    MaskingTables tables;
    BuildMaskingTables(setup.mode, tables);
    const int lengths[3] = {setup.mode.FrameLength, setup.mode.ShortLength, setup.mode.MediumLength};
    for (int f = 0; f < 3; ++f) {
      SCOPED_TRACE(test::ModeCaseName(c) + " family " + std::to_string(f));
      EXPECT_LE(tables.partitions[f], kMaxMaskingPartitions);
      for (int k = 1; k < lengths[f]; ++k) EXPECT_LE(tables.partition[f][k - 1], tables.partition[f][k]);
      EXPECT_EQ(tables.partition[f][lengths[f] - 1] + 1, tables.partitions[f]);
    }
  }
}

// A steady tone that steps up by a factor at 1 s and stops at 1.9 s, and a
// click track's sharp attack out of silence at 2 s.
std::vector<short> StepsAndAttack(int rate, double step, double level = 2000.0) {
  std::vector<short> out(static_cast<std::size_t>(3 * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    if (t < 1.9) v = (t < 1.0 ? level : level * step) * std::sin(2 * M_PI * 440 * t);
    if (t >= 2.0) v = 20000.0 * std::exp(-30 * (t - 2.0)) * std::sin(2 * M_PI * 1500 * t);
    out[i] = static_cast<short>(v);
  }
  return out;
}

// The window types of every frame of a mono signal, coded in mono or (the
// same signal in both channels) in stereo.
std::vector<int> WindowTypes(int record, bool tuned, const std::vector<short> &mono, int channels = 1) {
  const ModeRecord &r = ModeRecordAt(record);
  std::vector<short> signal;
  for (short v : mono) signal.insert(signal.end(), static_cast<std::size_t>(channels), v);
  auto state = std::make_unique<EncoderState>();
  test::TempFile out;
  VqfEncoderSettings settings =
      test::StartSettings(channels, r.SamplingRateCode, channels * r.BitratePerChannel, tuned);
  settings.effort = 16;
  const int block = StartSession(*state, settings, DescriptorSink(out.fd()));
  std::vector<int> types;
  if (block <= 0) return types;
  for (std::size_t at = 0; at + block <= signal.size(); at += static_cast<std::size_t>(block)) {
    EncodeBlock(*state, signal.data() + at, block);
    types.push_back(state->indices.WindowType);
  }
  FinishSession(*state, nullptr, 0);
  return types;
}

bool Has(const std::vector<int> &types, std::initializer_list<int> wanted) {
  for (int t : types)
    for (int w : wanted)
      if (t == w) return true;
  return false;
}

TEST(SharpAttackSwitching, OnlyShortBlocksAndOnlyAtSharpAttacks) {
  for (int record : {kRecord22k32, kRecord44k48}) {
    SCOPED_TRACE(record);
    const int rate = static_cast<int>(ModeRecordAt(record).SamplingFrequency);
    const std::vector<short> signal = StepsAndAttack(rate, 2.2);
    const std::vector<int> reference = WindowTypes(record, false, signal);
    const std::vector<int> tuned = WindowTypes(record, true, signal);
    ASSERT_EQ(tuned.size(), reference.size());
    EXPECT_TRUE(Has(reference, {4, 5, 6, 7, 8}));  // the detector's medium requests
    EXPECT_FALSE(Has(tuned, {4, 5, 6, 7, 8}));
    EXPECT_TRUE(Has(tuned, {2}));  // the attack out of silence
    // Around the step (0.5 .. 1.8 s) the tone stays in long blocks.
    const std::size_t frames_per_second = tuned.size() / 3;
    const std::vector<int> around_step(tuned.begin() + frames_per_second / 2,
                                       tuned.begin() + 18 * frames_per_second / 10);
    EXPECT_FALSE(Has(around_step, {1, 2, 3})) << ::testing::PrintToString(tuned);
  }
}

// The frames of types in [from, to) seconds.
std::vector<int> Between(const std::vector<int> &types, double from, double to, int frames_per_second) {
  return std::vector<int>(types.begin() + static_cast<std::ptrdiff_t>(from * frames_per_second),
                          types.begin() + static_cast<std::ptrdiff_t>(to * frames_per_second));
}

// The tone of StepsAndAttack stepping up by 16 (24 dB) at 1 s: past the
// detector's medium test at 1.3 times its threshold and short of the
// sharp-attack test, where the detector's own tests ask for short blocks.
// At 44 kHz stereo the step gets medium blocks; the stop at 1.9 s, which
// the detector's falling-level test answers with medium blocks, stays long;
// the click at 2 s still gets short blocks. Mono keeps the step long.
TEST(MediumStepSwitching, At44kHzStereoALevelStepGetsMediumBlocksAndAStopDoesNot) {
  const int rate = static_cast<int>(ModeRecordAt(kRecord44k48).SamplingFrequency);
  const std::vector<short> signal = StepsAndAttack(rate, 16.0, 500.0);
  const std::vector<int> stereo = WindowTypes(kRecord44k48, true, signal, 2);
  const std::vector<int> reference = WindowTypes(kRecord44k48, false, signal, 2);
  const std::vector<int> mono = WindowTypes(kRecord44k48, true, signal);
  const int frames_per_second = static_cast<int>(stereo.size() / 3);
  const std::vector<int> step = Between(stereo, 0.9, 1.2, frames_per_second);
  EXPECT_TRUE(Has(step, {6, 8})) << ::testing::PrintToString(step);
  EXPECT_FALSE(Has(step, {1, 2})) << ::testing::PrintToString(step);
  EXPECT_TRUE(Has(Between(reference, 1.8, 2.0, frames_per_second), {6, 8}));
  EXPECT_FALSE(Has(Between(stereo, 1.8, 2.0, frames_per_second), {4, 5, 6, 7, 8}));
  EXPECT_TRUE(Has(Between(stereo, 2.0, 2.2, frames_per_second), {2}));
  EXPECT_FALSE(Has(mono, {4, 5, 6, 7, 8}));
}

// Clicks out of silence at uneven gaps (0.1 .. 0.2 s), as a click track or
// castanet strokes come: one a gap after another.
std::vector<short> ClicksAfterGaps(int rate, const std::vector<double> &at) {
  std::vector<short> out(static_cast<std::size_t>(1.5 * rate), 0);
  for (double t : at) {
    const std::size_t i = static_cast<std::size_t>(t * rate);
    out[i] = 20000;
    out[i + 1] = -12000;
  }
  return out;
}

// Clicks that no short frame codes: a click in block k (of N samples) lies
// in the short blocks of frame k, k + 1 or k + 2 when it gets them (the
// encoder runs a block behind, and the short blocks of a frame start N/2
// and more into its block).
int ClicksInLongFrames(const std::vector<int> &types, const std::vector<double> &at, int rate, int n) {
  int missed = 0;
  for (double t : at) {
    const std::size_t k = static_cast<std::size_t>(t * rate) / static_cast<std::size_t>(n);
    bool coded_short = false;
    for (std::size_t i = k; i <= k + 2 && i < types.size(); ++i) coded_short |= types[i] == 2;
    missed += !coded_short;
  }
  return missed;
}

// The decaying peak level holds an earlier click for some 0.1 s, so a click
// that follows within it looked like no attack at all and its frame's noise
// spread into the silence before it (or, at 16 kHz, went into medium
// blocks); where the rise test runs (16, 22 and 44 kHz) every click gets
// short blocks.
TEST(RiseTest, EveryClickAfterAGapGetsShortBlocks) {
  const std::vector<double> at = {0.3, 0.45, 0.57, 0.77, 0.9};
  for (int record : {kRecord16k16, kRecord22k20, kRecord22k32, kRecord44k48}) {
    SCOPED_TRACE(record);
    const int rate = static_cast<int>(ModeRecordAt(record).SamplingFrequency);
    const std::vector<int> tuned = WindowTypes(record, true, ClicksAfterGaps(rate, at));
    EXPECT_EQ(ClicksInLongFrames(tuned, at, rate, ModeRecordAt(record).FrameLength), 0)
        << ::testing::PrintToString(tuned);
    EXPECT_FALSE(Has(tuned, {4, 5, 6, 7, 8}));
  }
}

// Clicks that no grouped frame (short or medium blocks) codes, counted as
// ClicksInLongFrames counts them.
int ClicksInUngroupedFrames(const std::vector<int> &types, const std::vector<double> &at, int rate, int n) {
  int missed = 0;
  for (double t : at) {
    const std::size_t k = static_cast<std::size_t>(t * rate) / static_cast<std::size_t>(n);
    bool grouped = false;
    for (std::size_t i = k; i <= k + 2 && i < types.size(); ++i) grouped |= FamilyOf(types[i]) != BlockFamily::kLong;
    missed += !grouped;
  }
  return missed;
}

// A click at 0.3 s and one 28 dB softer 0.18 s later, after the first
// one's short run: the detector's peak level still holds the first click
// and leaves the second in long blocks. At 8 kHz the rise test finds it
// and asks for medium blocks, not short ones.
TEST(RiseTest, AtEightKilohertzASoftClickAfterALoudOneGetsMediumBlocks) {
  const ModeRecord &r = ModeRecordAt(kRecord8k8);
  const int rate = static_cast<int>(r.SamplingFrequency);
  std::vector<short> clicks = ClicksAfterGaps(rate, {0.3});
  const std::vector<double> soft = {0.48};
  const std::size_t i = static_cast<std::size_t>(soft[0] * rate);
  clicks[i] = 800;
  clicks[i + 1] = -480;
  const std::vector<int> tuned = WindowTypes(kRecord8k8, true, clicks);
  const std::vector<int> detector = WindowTypes(kRecord8k8, false, clicks);
  EXPECT_EQ(ClicksInUngroupedFrames(detector, soft, rate, r.FrameLength), 1) << ::testing::PrintToString(detector);
  EXPECT_EQ(ClicksInUngroupedFrames(tuned, soft, rate, r.FrameLength), 0) << ::testing::PrintToString(tuned);
  EXPECT_EQ(ClicksInLongFrames(tuned, soft, rate, r.FrameLength), 1) << ::testing::PrintToString(tuned);
}

// A burst out of silence at 0.3 s that lasts `frames` frames and stops
// dead: white noise (a stroke's rattle) or a 2.5 kHz tone (a pip), at the
// same level and envelope.
std::vector<short> BurstThatStops(int rate, int frame_length, bool noise, double frames = 1.3) {
  std::vector<short> out(static_cast<std::size_t>(rate), 0);
  const std::size_t start = static_cast<std::size_t>(0.3 * rate);
  const std::size_t length = static_cast<std::size_t>(frames * frame_length);
  uint32_t seed = 7;
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double white = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 3.4;
    const double tone = std::sin(2 * M_PI * 2500.0 * static_cast<double>(i) / rate);
    out[start + i] = static_cast<short>(8000 * (noise ? white : tone));
  }
  return out;
}

int ShortFrames(const std::vector<int> &types) {
  int frames = 0;
  for (int t : types) frames += t == 2;
  return frames;
}

// A noise burst that stops in the frame after its short run keeps short
// blocks there (a long frame spread its noise over the silence after it).
// A tone that stops the same way goes back to long blocks with 512-sample
// frames (22 kHz, 32 kbit/s per channel), which code a steady partial far
// better; with longer frames it keeps short blocks too, where the noise
// after a pip's end cost more than its last frame's tone.
TEST(RiseTest, NoiseThatStopsAfterAShortRunKeepsShortBlocksAndAToneWithLongerFrames) {
  struct Case {
    int record;
    bool tone_keeps_short_blocks;
  };
  for (const Case &c : {Case{kRecord22k32, false}, Case{kRecord22k20, true}, Case{kRecord44k48, true}}) {
    SCOPED_TRACE(c.record);
    const ModeRecord &r = ModeRecordAt(c.record);
    const int rate = static_cast<int>(r.SamplingFrequency);
    const std::vector<int> noise = WindowTypes(c.record, true, BurstThatStops(rate, r.FrameLength, true));
    const std::vector<int> tone = WindowTypes(c.record, true, BurstThatStops(rate, r.FrameLength, false));
    const std::string both = ::testing::PrintToString(noise) + " " + ::testing::PrintToString(tone);
    EXPECT_GE(ShortFrames(tone), 1) << both;  // the onset itself
    if (c.tone_keeps_short_blocks)
      EXPECT_EQ(ShortFrames(noise), ShortFrames(tone)) << both;
    else
      EXPECT_GT(ShortFrames(noise), ShortFrames(tone)) << both;
  }
}

// Runs of short frames (types 1 .. 3 in a row count as one).
int ShortRuns(const std::vector<int> &types) {
  int runs = 0;
  for (std::size_t i = 0; i < types.size(); ++i) runs += types[i] == 2 && (i == 0 || types[i - 1] != 2);
  return runs;
}

// With 512-sample frames a noise burst that stops inside a run of long
// frames, well after its onset's short run, gets short blocks at its end
// as well; a tone that stops the same way keeps its long blocks there.
TEST(RiseTest, NoiseThatStopsInALongFrameGetsShortBlocksWithShortFrames) {
  const ModeRecord &r = ModeRecordAt(kRecord22k32);
  const int rate = static_cast<int>(r.SamplingFrequency);
  const std::vector<int> noise = WindowTypes(kRecord22k32, true, BurstThatStops(rate, r.FrameLength, true, 6.5));
  const std::vector<int> tone = WindowTypes(kRecord22k32, true, BurstThatStops(rate, r.FrameLength, false, 6.5));
  EXPECT_EQ(ShortRuns(noise), 2) << ::testing::PrintToString(noise);
  EXPECT_EQ(ShortRuns(tone), 1) << ::testing::PrintToString(tone);
}

TEST(TunedSearch, TheClockNoLongerChangesTheFile) {
  for (int record : {kRecord22k32, kRecord44k48}) {
    const int rate = static_cast<int>(ModeRecordAt(record).SamplingFrequency);
    const std::vector<short> clip = test::SyntheticMusic(rate, 2, 1.0, 3);
    auto encode = [&](long seconds) {
      const ModeRecord &r = ModeRecordAt(record);
      auto state = std::make_unique<EncoderState>();
      test::TempFile out;
      VqfEncoderSettings settings = test::StartSettings(2, r.SamplingRateCode, 2 * r.BitratePerChannel, true);
      settings.effort = 16;
      EXPECT_GT(StartSession(*state, settings, DescriptorSink(out.fd())), 0);
      state->vq.clock = test::FixedClock;
      state->vq.clock_context = &seconds;
      const int block = state->mode.TotalFrameLength;
      for (std::size_t at = 0; at + block <= clip.size(); at += static_cast<std::size_t>(block))
        EncodeBlock(*state, clip.data() + at, block);
      FinishSession(*state, nullptr, 0);
      return test::ReadFileBytes(out.path());
    };
    EXPECT_EQ(encode(1767139200), encode(1767139201));
  }
}

// The amplitude of a sine of frequency f (Hz) in each hop of a channel
// (least squares over the hop, cosine and sine together).
std::vector<double> SineAmplitudes(const std::vector<short> &pcm, int channels, int rate, double f, int hop) {
  std::vector<double> amplitude;
  const double w = 2.0 * M_PI * f / rate;
  for (std::size_t start = 0; (start + hop) * channels <= pcm.size(); start += hop) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (std::size_t t = start; t < start + hop; ++t) {
      const double c = std::cos(w * t), s = std::sin(w * t), x = pcm[t * channels];
      cc += c * c, ss += s * s, cs += c * s, xc += x * c, xs += x * s;
    }
    const double det = cc * ss - cs * cs;
    amplitude.push_back(std::hypot((xc * ss - xs * cs) / det, (xs * cc - xc * cs) / det));
  }
  return amplitude;
}

// A steady 1 kHz tone at -30 dBFS in both channels, 44 kHz stereo 96
// kbit/s, the shipped tables: its peak level lies between the level
// quantizer's two lowest cells. Searched at the rms cell only, the decoded
// amplitude moved by 0.2 dB rms (0.4 dB at most) from one hop of 2048
// samples to the next; with a lone quiet partial's choices by half as
// much.
TEST(TunedPeakLevels, AQuietSteadyToneKeepsItsAmplitudeFromHopToHop) {
  constexpr int kRate = 44100, kHop = 2048;
  const double amplitude = 32768.0 * std::pow(10.0, -30.0 / 20.0);
  std::vector<short> clip(2 * 3 * kRate);
  for (std::size_t t = 0; t < clip.size() / 2; ++t) {
    const double x = amplitude * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(t) / kRate);
    clip[2 * t] = clip[2 * t + 1] = static_cast<short>(std::lround(x));
  }
  // The rms of the decoded amplitude's steps (dB) between neighbouring hops.
  auto rms_step = [&](PeakLevelChoice choice) {
    auto state = std::make_unique<EncoderState>();
    test::TempFile out;
    VqfEncoderSettings settings = test::StartSettings(2, 44, 96, true);
    settings.codebookPath = VQF_SHIPPED_CODEBOOK;
    EXPECT_GT(StartSession(*state, settings, DescriptorSink(out.fd())), 0);
    state->mode.choices.peak_levels = choice;
    // The nearest LSP codewords, under which the levels were measured: the
    // flattest ones steady the tone as well (0.09 and 0.07 dB rms).
    state->mode.choices.lsp = LspChoice::kNearest;
    const int block = state->mode.TotalFrameLength;
    for (std::size_t at = 0; at + block <= clip.size(); at += static_cast<std::size_t>(block))
      EncodeBlock(*state, clip.data() + at, block);
    FinishSession(*state, nullptr, 0);
    const std::vector<short> decoded =
        test::DecodeThroughLibrary(test::ReadFileBytes(out.path()), 0, VQF_SHIPPED_CODEBOOK);
    const std::vector<double> level = SineAmplitudes(decoded, 2, kRate, 1000.0, kHop);
    double squares = 0;
    int steps = 0;
    // Past the first hops (the onset) and before the last (the end).
    for (std::size_t i = 3; i + 2 < level.size() && i * kHop < clip.size() / 2; ++i, ++steps)
      squares += std::pow(20.0 * std::log10(level[i] / level[i - 1]), 2);
    return std::sqrt(squares / steps);
  };
  EXPECT_GT(rms_step(PeakLevelChoice::kRmsCell), 0.15);
  EXPECT_LT(rms_step(PeakLevelChoice::kLonePartials), 0.15);
}

}  // namespace
}  // namespace vqf
