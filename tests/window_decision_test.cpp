#include "analysis/window_decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/fft_internal.h"
#include "base/cpu_features.h"
#include "input/sample_conversion.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

// Overlap of each window type's left and right edge: long, short, medium.
enum Edge { kLong, kShort, kMedium };
constexpr Edge kLeftEdge[9] = {kLong, kLong, kShort, kShort, kShort, kMedium, kLong, kMedium, kMedium};
constexpr Edge kRightEdge[9] = {kLong, kShort, kShort, kLong, kMedium, kLong, kMedium, kShort, kMedium};

void CollectTrace(void *context, const char *line) { static_cast<std::vector<std::string> *>(context)->push_back(line); }

// The decision run as the frame driver runs it: convert the block into the
// newest slot, decide on the current slot, slide.
struct Driver {
  test::ModeSetup setup;
  std::unique_ptr<FftTables> fft = std::make_unique<FftTables>();
  std::unique_ptr<WindowDecisionState> state = std::make_unique<WindowDecisionState>();
  std::unique_ptr<SampleBuffer> buffer = std::make_unique<SampleBuffer>();
  std::unique_ptr<FrameIndices> indices = std::make_unique<FrameIndices>();
  Status status;
  std::vector<std::string> trace;
  WindowDecision last = {};  // flags of the latest frame

  Driver(int channel_mode, int rate_code, int bitrate_per_channel)
      : setup(channel_mode, rate_code, bitrate_per_channel) {
    status.trace = CollectTrace;
    status.trace_context = &trace;
    BuildCosineTable(setup.mode.FrameLength, *fft);
    BuildTwiddleTable(*fft);
    ClearSampleHistory(setup.mode, *buffer);
    StartWindowDecision(status, setup.mode, *state);
    trace.clear();
  }
  const ModeParameters &mode() const { return setup.mode; }

  int Frame(const std::vector<short> &block) {
    ConvertBlock(mode(), block.data(), static_cast<int>(block.size()), *buffer);
    last = DecideWindowType(SampleSlot(*buffer, mode(), 1), mode(), *fft, status, *state, *indices);
    SlideSampleBuffer(mode(), *buffer);
    return indices->WindowType;
  }
  std::vector<short> Silence() const { return std::vector<short>(mode().TotalFrameLength, 0); }
};

// Interleaved white noise of the given amplitude from sample `from` of the
// block on; silence before it.
std::vector<short> NoiseBlock(const ModeParameters &mode, std::mt19937 &random, int amplitude, int from = 0) {
  std::vector<short> block(mode.TotalFrameLength, 0);
  for (int i = from * mode.Channels; i < mode.TotalFrameLength; ++i)
    block[i] = static_cast<short>(static_cast<int>(random() % (2 * amplitude + 1)) - amplitude);
  return block;
}

class WindowDecisionModes : public ::testing::TestWithParam<test::ModeCase> {};

TEST_P(WindowDecisionModes, SilenceStaysLongWithoutRequests) {
  const ModeRecord &record = ModeRecordAt(GetParam().record);
  Driver d(GetParam().channel_mode, record.SamplingRateCode, record.BitratePerChannel);
  ASSERT_GT(d.state->detector.sub_blocks, 0);
  for (int frame = 0; frame < 6; ++frame) {
    ASSERT_EQ(d.Frame(d.Silence()), 0) << frame;
    EXPECT_EQ(d.state->previous_short + d.state->previous_medium + d.state->short_carry, 0) << frame;
  }
  EXPECT_TRUE(d.trace.empty());
  EXPECT_EQ(d.status.ErrorFlag, 0);
}

std::string ModeCaseName(const ::testing::TestParamInfo<test::ModeCase> &param) {
  return test::ModeCaseName(param.param);
}
INSTANTIATE_TEST_SUITE_P(AllModes, WindowDecisionModes, ::testing::ValuesIn(test::AllModeCases()), ModeCaseName);

struct ModeChoice {
  int channel_mode;
  int rate_code;
  int bitrate_per_channel;
};

std::string ModeChoiceName(const ::testing::TestParamInfo<ModeChoice> &param) {
  const ModeChoice &c = param.param;
  return std::to_string(c.rate_code) + "k" + std::to_string(c.bitrate_per_channel) +
         (c.channel_mode ? "stereo" : "mono");
}

class WindowDecisionBurst : public ::testing::TestWithParam<ModeChoice> {};

// Silence, three blocks of noise, silence: the frames must go in through 1,
// stay short for at least one frame, leave through 3 or 4, pass through the
// medium family while the level decays after the burst, meet with equal
// overlaps throughout and settle back to 0.
TEST_P(WindowDecisionBurst, BurstAfterSilencePassesThroughTheTransitions) {
  const ModeChoice c = GetParam();
  Driver d(c.channel_mode, c.rate_code, c.bitrate_per_channel);
  std::mt19937 random(20261231);
  std::vector<int> types;
  for (int block = 0; block < 20; ++block) {
    const bool loud = block >= 4 && block < 7;
    types.push_back(d.Frame(loud ? NoiseBlock(d.mode(), random, 8000) : d.Silence()));
  }
  SCOPED_TRACE(::testing::PrintToString(types));
  // Call 4 brings the first loud block into the look-ahead of the frame it decides.
  const int onset = 4;
  for (int f = 0; f < onset; ++f) ASSERT_EQ(types[f], 0) << f;
  EXPECT_EQ(types[onset], 1);
  EXPECT_EQ(types[onset + 1], 2);
  const int count = static_cast<int>(types.size());
  int leave = onset + 1;
  while (leave < count && types[leave] == 2) ++leave;
  ASSERT_LT(leave, count);
  EXPECT_TRUE(types[leave] == 3 || types[leave] == 4);
  int medium = leave;
  while (medium < count && types[medium] != 6) ++medium;
  ASSERT_LT(medium + 1, count);
  EXPECT_EQ(types[medium + 1], 8);
  for (int f = 1; f < count; ++f) EXPECT_EQ(kRightEdge[types[f - 1]], kLeftEdge[types[f]]) << f;
  EXPECT_EQ(types.back(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowDecisionBurst,
                         ::testing::Values(ModeChoice{0, 44, 40}, ModeChoice{1, 22, 32}, ModeChoice{0, 8, 8},
                                           ModeChoice{1, 16, 16}),
                         ModeChoiceName);

struct TransitionCase {
  int previous_type;
  int a;
  int b;
  int previous_a;
  int previous_b;
  int expected;
};

TEST(WindowDecision, TransitionTable) {
  const TransitionCase cases[] = {
      {0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 6}, {3, 1, 0, 1, 1, 1}, {3, 0, 1, 0, 0, 6},
      {5, 0, 0, 0, 1, 0}, {5, 0, 1, 0, 0, 6}, {1, 0, 0, 0, 0, 2}, {1, 0, 1, 1, 1, 2}, {2, 1, 0, 0, 0, 2},
      {2, 0, 0, 1, 0, 2}, {2, 0, 1, 1, 0, 2}, {2, 0, 0, 0, 0, 3}, {2, 0, 1, 0, 0, 4}, {2, 0, 0, 0, 1, 3},
      {4, 1, 0, 0, 0, 7}, {4, 0, 0, 0, 0, 8}, {6, 1, 1, 0, 0, 7}, {6, 0, 1, 0, 1, 8}, {7, 0, 0, 0, 0, 2},
      {7, 1, 1, 1, 1, 2}, {8, 1, 0, 0, 0, 7}, {8, 0, 0, 0, 0, 5}, {8, 0, 0, 0, 1, 8}, {8, 0, 1, 0, 0, 8},
      {8, 0, 0, 1, 0, 5}, {9, 0, 0, 0, 0, -1}, {-1, 1, 0, 0, 0, -1},
  };
  for (const TransitionCase &t : cases)
    EXPECT_EQ(NextWindowType(t.previous_type, t.a, t.b, t.previous_a, t.previous_b), t.expected)
        << "from " << t.previous_type << " a=" << t.a << " b=" << t.b << " prev a=" << t.previous_a
        << " prev b=" << t.previous_b;
}

TEST(WindowDecision, EveryTransitionJoinsEqualOverlaps) {
  for (int type = 0; type < 9; ++type)
    for (int requests = 0; requests < 16; ++requests) {
      const int next = NextWindowType(type, requests & 1, (requests >> 1) & 1, (requests >> 2) & 1, requests >> 3);
      ASSERT_GE(next, 0);
      ASSERT_LT(next, 9);
      EXPECT_EQ(kRightEdge[type], kLeftEdge[next]) << type << " -> " << next << " requests " << requests;
    }
}

TEST(WindowDecision, UnknownPreviousTypeIsTracedAndLeavesTheType) {
  Driver d(0, 8, 8);
  d.indices->WindowType = 6;
  d.state->previous_type = 9;
  d.Frame(d.Silence());
  EXPECT_EQ(d.indices->WindowType, 6);
  ASSERT_EQ(d.trace.size(), 1u);
  EXPECT_EQ(d.trace[0], "Fatal error! 9: no such window type.\n");
  EXPECT_EQ(d.status.ErrorFlag, 0);
}

struct OnsetCase {
  const char *name;
  int before_end;          // onset, in samples before the end of the frame's last sub-block
  bool carried;            // short request left for the next frame
  std::vector<int> types;  // frames from the onset frame until the short run ends
};

// Steady noise after silence, starting at different points of the frame's
// last sub-block (and the one before). A sub-block's own last sample is the
// newest of the detector's window and enters the level only one sub-block
// later. A request raised in the last sub-block is carried: the next frame,
// whose own sub-blocks see only the continuing noise, asks for short blocks
// again, so the short run lasts one frame longer.
TEST(WindowDecision, ShortRequestOfTheLastSubBlockIsCarried) {
  const OnsetCase cases[] = {
      {"inside the last sub-block", 16, true, {1, 2, 2}},
      {"at the last sample", 1, false, {0, 1, 2}},
      {"inside the sub-block before", 128 + 16, false, {1, 2}},
  };
  for (const OnsetCase &c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(0, 44, 40);
    const int sub_block = d.state->detector.sub_block_length;
    ASSERT_EQ(sub_block, 128);
    // The last sub-block ends at this sample of the newest block.
    const int last_end = d.mode().FrameLength / 2 + d.mode().ShortLength / 2;
    std::mt19937 random(7);
    for (int block = 0; block < 3; ++block) ASSERT_EQ(d.Frame(d.Silence()), 0);
    std::vector<int> types = {d.Frame(NoiseBlock(d.mode(), random, 8000, last_end - c.before_end))};
    EXPECT_EQ(d.state->short_carry, c.carried ? 1 : 0);
    while (types.size() < c.types.size()) types.push_back(d.Frame(NoiseBlock(d.mode(), random, 8000)));
    EXPECT_EQ(types, c.types);
    const int leave = d.Frame(NoiseBlock(d.mode(), random, 8000));
    EXPECT_TRUE(leave == 3 || leave == 4) << leave;
  }
}

// The rise test after a pause: noise at 8000, then three frames of it 38 dB
// lower (a stop closure), then a step up by 16.3 dB in the middle of a
// sub-block, which rises 13.4 dB there: the rise test's own 15 dB misses
// it, the 12 dB that follows a pause (16 kHz) takes it; the
// same step out of a quiet passage that never was loud (no pause: the
// decaying peak is the passage's own level) does not. The level detector's
// thresholds are set out of reach, so that only the rise test asks.
TEST(WindowDecision, RiseAfterAPauseCountsAtTheLowerRatio) {
  struct Case {
    const char *name;
    bool loud_before;
    double pause_rise_ratio;
    bool short_blocks;
  } cases[] = {
      {"after a pause", true, 15.85, true},
      {"after a pause, no lower ratio", true, 0.0, false},
      {"in a quiet passage", false, 15.85, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(0, 16, 16);
    d.state->detector.rise_ratio = 31.6;
    d.state->detector.pause_rise_ratio = c.pause_rise_ratio;
    for (int f = 0; f < 2; ++f) d.state->detector.medium_threshold[f] = d.state->detector.short_threshold[f] = 1e9f;
    std::mt19937 random(11);
    for (int frame = 0; frame < 4; ++frame) d.Frame(NoiseBlock(d.mode(), random, c.loud_before ? 8000 : 100));
    for (int frame = 0; frame < 3; ++frame) d.Frame(NoiseBlock(d.mode(), random, 100));
    ASSERT_EQ(d.Frame(NoiseBlock(d.mode(), random, 100)), 0);
    std::vector<int> types;
    for (int frame = 0; frame < 3; ++frame) types.push_back(d.Frame(NoiseBlock(d.mode(), random, 650)));
    EXPECT_EQ(types[0] == 1 || types[1] == 1, c.short_blocks) << ::testing::PrintToString(types);
  }
}

// Noise that steps up by 30 dB in the middle of a sub-block, whose
// first-difference power rises some 27 dB there: the level detector asks
// for medium blocks. With a medium rise ratio the request stands only where
// a sub-block rises that far above the mean of the ones before (23 dB in
// the tuned choices at 44 kHz stereo); 30 dB is more than this step rises.
// The short tests are set out of reach.
TEST(WindowDecision, MediumRequestsStandOnlyWhereTheHighsRiseAsFar) {
  struct Case {
    const char *name;
    double medium_rise_ratio;
    bool medium_blocks;
  } cases[] = {
      {"no rise asked for", 0.0, true},
      {"23 dB asked for", 200.0, true},
      {"30 dB asked for", 1e3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(0, 44, 40);
    LevelDetectorParameters &detector = d.state->detector;
    detector.rise_ratio = 1e9;
    detector.medium_rise_ratio = c.medium_rise_ratio;
    for (float &t : detector.short_threshold) t = 1e9f;
    std::mt19937 random(5);
    for (int frame = 0; frame < 6; ++frame) d.Frame(NoiseBlock(d.mode(), random, 250));
    ASSERT_EQ(d.Frame(NoiseBlock(d.mode(), random, 250)), 0);
    std::vector<int> types;
    for (int frame = 0; frame < 3; ++frame) types.push_back(d.Frame(NoiseBlock(d.mode(), random, 8000)));
    const bool medium = types[0] == 6 || types[1] == 6;
    EXPECT_EQ(medium, c.medium_blocks) << ::testing::PrintToString(types);
  }
}

// A steady tone's log spectrum is one smooth hill, so its cepstrum sits at
// low quefrencies: the flag clears and the selection flag sets once both
// frames of the two-frame averages are tonal. White noise has a flat
// cepstrum: the flag sets at once, and the selection flag, set before,
// holds for one frame while the average lies between the two limits.
TEST(WindowDecision, CepstralAndSelectionFlagsFollowTheSignal) {
  Driver d(0, 44, 40);
  std::mt19937 random(11);
  const std::vector<int> expected_flag = {1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
  const std::vector<int> expected_selection = {0, 0, 1, 1, 1, 1, 1, 0, 0, 0};
  std::vector<int> flag, selection;
  long t = 0;
  for (int call = 0; call < 10; ++call) {
    std::vector<short> block = NoiseBlock(d.mode(), random, 8000);
    if (call < 5)
      for (short &v : block) v = static_cast<short>(8000 * std::sin(0.05 * t++));
    d.Frame(block);
    flag.push_back(d.last.cepstral_flag);
    selection.push_back(d.last.selection_flag);
    EXPECT_EQ(d.indices->selection_flag, d.last.selection_flag) << call;
  }
  EXPECT_EQ(flag, expected_flag);
  EXPECT_EQ(selection, expected_selection);
}

// Stereo with R = -L: the sum channel is silent and the difference channel
// a tone. Either channel sets the cepstral flag, so the silent one keeps it
// set. Both channels test the previous frame's selection flag, so the tone
// sets it whenever it was clear and the silent channel clears it whenever
// it was set.
TEST(WindowDecision, EitherStereoChannelDecidesTheFlags) {
  Driver d(1, 44, 40);
  const std::vector<int> expected_selection = {0, 0, 1, 0, 1, 0, 1, 0};
  std::vector<int> selection;
  long t = 0;
  for (int call = 0; call < 8; ++call) {
    std::vector<short> block(d.mode().TotalFrameLength);
    for (int i = 0; i < d.mode().FrameLength; ++i) {
      block[2 * i] = static_cast<short>(8000 * std::sin(0.05 * t++));
      block[2 * i + 1] = static_cast<short>(-block[2 * i]);
    }
    d.Frame(block);
    EXPECT_EQ(d.last.cepstral_flag, 1) << call;
    selection.push_back(d.last.selection_flag);
  }
  EXPECT_EQ(selection, expected_selection);
}

// Sparse window contents at 44 kHz (P 2048, R 512, E 1024) that sit just
// inside and just outside the energy and residual spans; no two samples are
// neighbours, so the window's own predictor is 0.
TEST(WindowDecision, SubBlockMeasureUsesTheNewestSpansAndThePreviousPredictor) {
  test::ModeSetup s(0, 44, 40);
  auto state = std::make_unique<WindowDecisionState>();
  StartWindowDecision(Status{}, s.mode, *state);
  const LevelDetectorParameters &detector = state->detector;
  ASSERT_EQ(detector.analysis_length, 2048);
  LevelChannel &channel = state->level[0];
  const int p = 2048;
  channel.window[p - 1024 - 1] = 1000.0f;  // before the energy span
  channel.window[p - 1024 + 1] = 30.0f;
  channel.window[p - 512 - 1] = 100.0f;    // before the residual span: enters only through a1
  channel.window[p - 2] = 20.0f;
  channel.window[p] = 5000.0f;             // the newest sample: in neither span
  channel.a1 = 0.5f;
  channel.peak = 1000.0f;
  channel.peak1 = 50.0f;
  channel.peak2 = 20.0f;
  channel.raw1 = 7.0f;
  channel.raw2 = 9.0f;

  const SubBlockLevels levels = MeasureSubBlock(*state, channel);
  // Residual 50^2 + 10^2 + 20^2; energy 30^2 + 100^2 + 20^2.
  EXPECT_NEAR(levels.raw, std::sqrt(3000.0 / std::sqrt(11300.1 / 1024)), 1e-4);
  EXPECT_FLOAT_EQ(levels.peak, static_cast<float>(0.9643690948860915 * 1000));
  EXPECT_FLOAT_EQ(levels.predicted, 80.0f);
  EXPECT_EQ(levels.raw1, 7.0f);
  EXPECT_EQ(levels.raw2, 9.0f);
  EXPECT_EQ(levels.a1, 0.0f);

  AdvanceChannel(detector, levels, channel);
  EXPECT_EQ(channel.peak, levels.peak);
  EXPECT_EQ(channel.peak1, levels.peak);
  EXPECT_EQ(channel.peak2, 50.0f);
  EXPECT_EQ(channel.raw1, levels.raw);
  EXPECT_EQ(channel.raw2, 7.0f);
  EXPECT_EQ(channel.a1, 0.0f);
  EXPECT_EQ(channel.window[0], 0.0f);
  EXPECT_EQ(channel.window[p - 128], 5000.0f);
  EXPECT_EQ(channel.window[p - 2 - 128], 20.0f);
  EXPECT_EQ(channel.window[p - 1024 + 1 - 128], 30.0f);
}

struct LevelCase {
  const char *name;
  int cepstral_flag;
  LevelRequests before;
  SubBlockLevels levels;
  LevelRequests after;
  bool short_passed;
};

// 44 kHz thresholds: medium 1.3 / 2.5, short 1.5 / 3.0 (plain / flagged).
TEST(WindowDecision, LevelTestsAt44kHz) {
  test::ModeSetup s(0, 44, 40);
  auto state = std::make_unique<WindowDecisionState>();
  StartWindowDecision(Status{}, s.mode, *state);
  const LevelCase cases[] = {
      {"peak twice the prediction, plain", 0, {0, 0}, {2.0f, 1.0f, 2.0f, 0.f, 0.f, 0.f}, {1, 0}, true},
      {"peak twice the prediction, flagged", 1, {0, 0}, {2.0f, 1.0f, 2.0f, 0.f, 0.f, 0.f}, {0, 0}, false},
      {"medium only", 0, {0, 0}, {1.4f, 1.0f, 1.4f, 0.f, 0.f, 0.f}, {0, 1}, false},
      {"short clears an earlier medium", 0, {0, 1}, {1.6f, 1.0f, 1.6f, 0.f, 0.f, 0.f}, {1, 0}, true},
      {"medium after an earlier short", 0, {1, 0}, {1.4f, 1.0f, 1.4f, 0.f, 0.f, 0.f}, {1, 1}, false},
      {"level fell twice", 0, {0, 0}, {1.0f, 1.0f, 1.0f, 1.2f, 1.4f, 0.f}, {0, 1}, false},
      {"level fell once", 0, {0, 0}, {1.0f, 1.0f, 1.0f, 1.2f, 1.2f, 0.f}, {0, 0}, false},
      {"fall ignored under a short request", 0, {1, 0}, {1.0f, 1.0f, 1.0f, 1.2f, 1.4f, 0.f}, {1, 0}, false},
      {"falling prediction", 1, {0, 0}, {0.1f, -0.5f, 0.1f, 0.f, 0.f, 0.f}, {1, 0}, true},
  };
  for (const LevelCase &c : cases) {
    LevelRequests requests = c.before;
    const bool passed = ApplyLevelTests(FrameThresholds(state->detector, c.cepstral_flag), c.levels, requests);
    EXPECT_EQ(passed, c.short_passed) << c.name;
    EXPECT_EQ(requests.short_request, c.after.short_request) << c.name;
    EXPECT_EQ(requests.medium_request, c.after.medium_request) << c.name;
  }
}

TEST(WindowDecision, DetectorFollowsRateAndFrameLength) {
  struct Case {
    int rate_code;
    int bitrate_per_channel;
    int sub_blocks;
    float short_plain;
  };
  for (const Case c : {Case{44, 48, 16, 1.5f}, Case{22, 24, 8, 1.5f}, Case{22, 32, 4, 2.5f}, Case{8, 8, 8, 1.8f}}) {
    test::ModeSetup s(0, c.rate_code, c.bitrate_per_channel);
    auto state = std::make_unique<WindowDecisionState>();
    mchkat48(Status{}, s.mode, *state);
    EXPECT_EQ(state->detector.sub_blocks, c.sub_blocks) << c.rate_code << "/" << c.bitrate_per_channel;
    EXPECT_EQ(state->detector.short_threshold[0], c.short_plain) << c.rate_code << "/" << c.bitrate_per_channel;
  }
  test::ModeSetup s(0, 44, 40);
  auto state = std::make_unique<WindowDecisionState>();
  mchkat48(Status{}, s.mode, *state);
  EXPECT_NEAR(state->detector.decay, 0.9643690948860915, 1e-12);
}

TEST(WindowDecision, UnsupportedRateIsTracedAndLeavesNoSubBlocks) {
  test::ModeSetup s(0, 44, 40);
  s.mode.SamplingRateCode = 32;
  auto state = std::make_unique<WindowDecisionState>();
  std::vector<std::string> trace;
  Status status;
  status.trace = CollectTrace;
  status.trace_context = &trace;
  mchkat48(status, s.mode, *state);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0], "mchkat48(): ISAMPF=32: Not supported.\n");
  EXPECT_EQ(state->detector.sub_blocks, 0);
}

// The fused AVX2 sums of a sub-block equal the separate loops' weighted
// copy and doubles bit for bit: at every detector's spans, and at lengths
// that leave every head of 0 .. 3 products and of 0 .. 7 lanes of the
// product, on samples of wide dynamic range.
TEST(WindowDecision, FusedDetectorSumsEqualTheSeparateLoops) {
#if defined(__x86_64__)
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  struct Spans {
    int analysis, energy, residual;
  } spans[] = {{512, 256, 256}, {512, 512, 256}, {1024, 1024, 512}, {2048, 1024, 512},
               {513, 257, 255}, {514, 259, 513}, {2047, 2046, 2045}, {5, 3, 1}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> mantissa(-1.f, 1.f);
  std::uniform_int_distribution<int> exponent(-12, 14);
  std::vector<float> h(kMaxDetectorLength + 1), w(kMaxDetectorLength);
  std::vector<float> x_separate(kMaxDetectorLength), x_fused(kMaxDetectorLength);
  for (const Spans &s : spans) {
    SCOPED_TRACE(testing::Message() << "P " << s.analysis << " E " << s.energy << " R " << s.residual);
    for (float &v : h) v = std::ldexp(mantissa(rng), exponent(rng));
    for (float &v : w) v = std::ldexp(mantissa(rng), exponent(rng) / 4);
    LevelDetectorParameters detector{};
    detector.analysis_length = s.analysis;
    detector.energy_length = s.energy;
    detector.residual_length = s.residual;
    const float a1 = mantissa(rng);
    const DetectorSums separate =
        DetectorSumsSeparate(detector, h.data(), w.data(), a1, LagSumForm::kSse2, x_separate.data());
    const DetectorSums fused = DetectorSumsFusedAvx2(detector, h.data(), w.data(), a1, x_fused.data());
    for (int i = 0; i < s.analysis; ++i) ASSERT_EQ(x_fused[i], x_separate[i]) << i;
    EXPECT_EQ(fused.lag0, separate.lag0);
    EXPECT_EQ(fused.lag1, separate.lag1);
    EXPECT_EQ(fused.energy, separate.energy);
    EXPECT_EQ(fused.residual, separate.residual);
  }
#else
  GTEST_SKIP() << "no AVX2 form off x86-64";
#endif
}


// The whole-frame sums of a frame's sub-blocks equal the separate loops on
// each sub-block's own window (its entry 0 the zero pad) bit for bit: at
// every detector row's spans and sub-block counts, at a residual span that
// starts four entries in and an energy span that takes the pad, on samples
// of wide dynamic range. The series carries a large sample where every
// later window's pad lies, so a pad read as data shows.
TEST(WindowDecision, WholeFrameSumsEqualTheSeparateLoopsOfEachSubBlock) {
#if defined(__x86_64__)
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  struct Spans {
    int analysis, step, sub_blocks, energy, residual;
  } spans[] = {{512, 64, 8, 256, 256},     {512, 64, 8, 512, 256},      {1024, 128, 8, 1024, 512},
               {512, 128, 4, 512, 256},    {2048, 128, 16, 1024, 512},  {512, 64, 4, 512, 508},
               {64, 8, 12, 4, 60}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> mantissa(-1.f, 1.f);
  std::uniform_int_distribution<int> exponent(-12, 14);
  auto scratch = std::make_unique<WindowDecisionScratch>();
  std::vector<float> w(kMaxDetectorLength), h(kMaxDetectorLength + 1), x(kMaxDetectorLength);
  for (const Spans &s : spans) {
    SCOPED_TRACE(testing::Message() << "P " << s.analysis << " S " << s.sub_blocks << " E " << s.energy << " R "
                                    << s.residual);
    LevelDetectorParameters detector{};
    detector.analysis_length = s.analysis;
    detector.sub_block_length = s.step;
    detector.sub_blocks = s.sub_blocks;
    detector.energy_length = s.energy;
    detector.residual_length = s.residual;
    ASSERT_TRUE(WholeFrameSumsFit(detector));
    const int length = s.analysis + 1 + (s.sub_blocks - 1) * s.step;
    float *series = scratch->series;
    for (int i = 0; i < length + 3; ++i) series[i] = std::ldexp(mantissa(rng), exponent(rng));
    series[0] = 0.f;
    for (int j = 1; j < s.sub_blocks; ++j) series[j * s.step] = 3.0e4f;
    for (float &v : w) v = std::ldexp(mantissa(rng), exponent(rng) / 4);
    float a1[kMaxSubBlocks];
    for (int j = 0; j < s.sub_blocks; ++j) a1[j] = mantissa(rng);
    DetectorSums *whole = scratch->sub_block_sums;
    WholeFrameSumsAvx2(detector, series, w.data(), s.sub_blocks, whole);
    WholeFrameResidualsAvx2(detector, series, a1, s.sub_blocks, whole);
    for (int j = 0; j < s.sub_blocks; ++j) {
      SCOPED_TRACE(j);
      h[0] = 0.f;
      for (int i = 1; i <= s.analysis; ++i) h[i] = series[j * s.step + i];
      const DetectorSums one =
          DetectorSumsSeparate(detector, h.data(), w.data(), a1[j], LagSumForm::kSse2, x.data());
      EXPECT_EQ(whole[j].lag0, one.lag0);
      EXPECT_EQ(whole[j].lag1, one.lag1);
      EXPECT_EQ(whole[j].energy, one.energy);
      EXPECT_EQ(whole[j].residual, one.residual);
    }
  }
#else
  GTEST_SKIP() << "no AVX2 form off x86-64";
#endif
}

TEST(WindowDecision, WholeFrameSumsFitOnlyWhatTheirBlocksCover) {
  struct Case {
    int analysis, sub_blocks, energy, residual;
    bool fits;
  } cases[] = {{2048, 16, 1024, 512, true}, {512, 8, 512, 508, true},   {512, 8, 512, 512, false},
               {514, 8, 256, 256, false},   {512, 8, 258, 256, false},  {512, 8, 256, 254, false},
               {512, 6, 256, 256, false},   {512, 8, 516, 256, false},  {0, 0, 0, 0, false}};
  for (const Case &c : cases) {
    LevelDetectorParameters detector{};
    detector.analysis_length = c.analysis;
    detector.sub_blocks = c.sub_blocks;
    detector.energy_length = c.energy;
    detector.residual_length = c.residual;
    EXPECT_EQ(WholeFrameSumsFit(detector), c.fits) << c.analysis << " " << c.sub_blocks << " " << c.energy << " "
                                                   << c.residual;
  }
}

class WindowDecisionForms : public ::testing::TestWithParam<test::ModeCase> {};

// The AVX2 forms (the detector over whole frames, the powers and logarithms
// four at a time, the AVX2 transform passes) and the portable ones
// (sub-block after sub-block, bin after bin and std::log, the portable
// passes) decide the same types and flags and leave the same level and
// cepstral histories and kept window, frame after frame,
// through bursts, decays and silence.
TEST_P(WindowDecisionForms, Avx2FormsDecideAsPortableFormsDo) {
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  const ModeRecord &record = ModeRecordAt(GetParam().record);
  Driver whole(GetParam().channel_mode, record.SamplingRateCode, record.BitratePerChannel);
  Driver by_sub_block(GetParam().channel_mode, record.SamplingRateCode, record.BitratePerChannel);
  // Set by hand, as StartWindowDecision and SelectPasses choose them where
  // Simd() has AVX2 (which VQF_SIMD can turn off).
  whole.state->lag_sum_form = LagSumForm::kAvx2;
  whole.state->whole_frame_sums = true;
  whole.state->avx2_logs = ProcessorSimd().fma;
  whole.fft->radix8_pass = Radix8PassAvx2;
  whole.fft->radix8_real_pass = Radix8RealPassAvx2;
  whole.fft->radix4_pass = Radix4PassAvx2;
  whole.fft->radix2_pass = Radix2PassAvx2;
  ASSERT_TRUE(WholeFrameSumsFit(whole.state->detector));
  by_sub_block.state->whole_frame_sums = false;
  by_sub_block.state->avx2_logs = false;
  by_sub_block.state->lag_sum_form = LagSumForm::kSse2;
  by_sub_block.fft->radix8_pass = Radix8PassPortable;
  by_sub_block.fft->radix8_real_pass = Radix8RealPassByClearing;
  const LevelDetectorParameters &detector = whole.state->detector;
  const int kept = detector.analysis_length + 1 - detector.sub_block_length;
  std::mt19937 random(7);
  const int amplitudes[] = {0, 300, 9000, 9000, 40, 0, 0, 20000, 2000, 200, 20, 0, 5000, 0};
  for (int f = 0; f < 14; ++f) {
    SCOPED_TRACE(f);
    const int from = f % 3 == 1 ? whole.mode().FrameLength / 3 : 0;
    const std::vector<short> block = NoiseBlock(whole.mode(), random, amplitudes[f], from);
    ASSERT_EQ(whole.Frame(block), by_sub_block.Frame(block));
    EXPECT_EQ(whole.last.cepstral_flag, by_sub_block.last.cepstral_flag);
    EXPECT_EQ(whole.last.selection_flag, by_sub_block.last.selection_flag);
    EXPECT_EQ(whole.state->short_carry, by_sub_block.state->short_carry);
    for (int c = 0; c < whole.mode().Channels; ++c) {
      const LevelChannel &a = whole.state->level[c], &b = by_sub_block.state->level[c];
      EXPECT_EQ(a.a1, b.a1);
      EXPECT_EQ(a.peak, b.peak);
      EXPECT_EQ(a.peak1, b.peak1);
      EXPECT_EQ(a.peak2, b.peak2);
      EXPECT_EQ(a.raw1, b.raw1);
      EXPECT_EQ(a.raw2, b.raw2);
      const CepstralHistory &x = whole.state->cepstral[c], &y = by_sub_block.state->cepstral[c];
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(x.ratio[k], y.ratio[k]) << c << " " << k;
        EXPECT_EQ(x.selection[k], y.selection[k]) << c << " " << k;
      }
      for (int i = 0; i < kept; ++i) ASSERT_EQ(a.window[i], b.window[i]) << c << " " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllModes, WindowDecisionForms, ::testing::ValuesIn(test::AllModeCases()), ModeCaseName);

}  // namespace
}  // namespace vqf
