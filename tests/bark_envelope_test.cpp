#include "envelope/bark_envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "base/cpu_features.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

using test::ModeSetup;

// The codeword of every bark codebook that is all zeros.
constexpr int kZeroRow = 5;

int BlocksOf(const ModeParameters &m, BlockFamily f) {
  return f == BlockFamily::kShort ? m.ShortBlocks : f == BlockFamily::kMedium ? m.MediumBlocks : 1;
}
int SplitsOf(const ModeParameters &m, BlockFamily f) {
  return f == BlockFamily::kShort ? m.FwSplitsS : f == BlockFamily::kMedium ? m.FwSplitsM : m.FwSplits;
}
int CodewordLength(const ModeParameters &m, BlockFamily f) {
  return f == BlockFamily::kShort ? m.FW_CB_LEN_S : f == BlockFamily::kMedium ? m.FW_CB_LEN_M : m.FW_CB_LEN;
}
float *Rows(Codebooks &books, BlockFamily f) {
  return f == BlockFamily::kShort ? books.bark_short : f == BlockFamily::kMedium ? books.bark_medium : books.bark_long;
}
int Stride(BlockFamily f) {
  return f == BlockFamily::kShort    ? kBarkShortRowStride
         : f == BlockFamily::kMedium ? kBarkMediumRowStride
                                     : kBarkLongRowStride;
}
int Entries(const ModeParameters &m, BlockFamily f) {
  return f == BlockFamily::kShort ? m.FW_CB_SIZE_S : f == BlockFamily::kMedium ? m.FW_CB_SIZE_M : m.FW_CB_SIZE;
}
constexpr BlockFamily kFamilies[] = {BlockFamily::kLong, BlockFamily::kShort, BlockFamily::kMedium};

// Seeded codewords in about [-spread, spread], each of mean 0 over its
// length (as every target is: the band levels are relative to their mean),
// apart from the all-zero row kZeroRow.
// The encoder's search view of the codebooks as they are now.
std::unique_ptr<BarkSearchTables> SearchOf(const Codebooks &books) {
  auto search = std::make_unique<BarkSearchTables>();
  BuildBarkSearchTables(books, *search);
  return search;
}

std::unique_ptr<Codebooks> SeededCodebooks(const ModeParameters &m, uint32_t seed, float spread) {
  auto books = std::make_unique<Codebooks>();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-spread, spread);
  for (BlockFamily f : kFamilies) {
    const int length = CodewordLength(m, f);
    for (int c = 0; c < kCodebookEntries; ++c) {
      float *row = Rows(*books, f) + c * Stride(f);
      double sum = 0;
      for (int k = 0; k < length; ++k) sum += row[k] = c == kZeroRow ? 0.f : value(rng);
      for (int k = 0; k < length; ++k) row[k] -= static_cast<float>(sum / length);
    }
  }
  return books;
}

// The stage's input and output arrays for one frame.
struct Frame {
  std::vector<float> spectrum, inverse_envelope, peak, amplitude, flat, envelope;
  FrameIndices indices{};
  explicit Frame(const ModeParameters &m)
      : spectrum(m.TotalFrameLength),
        inverse_envelope(m.TotalFrameLength, 1.f),
        peak(m.TotalFrameLength),
        amplitude(m.TotalFrameLength),
        flat(m.TotalFrameLength),
        envelope(m.TotalFrameLength) {}
  BarkStageArrays Arrays() {
    return {spectrum.data(), inverse_envelope.data(), peak.data(), amplitude.data(), flat.data(), envelope.data()};
  }
};

// A spectrum whose coarse shape drifts slowly from frame to frame, so that
// prediction from the previous block pays off at times, under a little
// noise of random sign.
void FillMusicLike(const ModeParameters &m, int frame, std::mt19937 &rng, Frame &f) {
  std::uniform_real_distribution<float> unit(-1.f, 1.f), positive(0.5f, 2.f);
  for (int k = 0; k < m.TotalFrameLength; ++k) {
    const float position = static_cast<float>(k % m.FrameLength) / m.FrameLength;
    const float shape = 1.f + 0.8f * std::sin(12.f * position + 0.1f * frame + k / m.FrameLength);
    const float magnitude = 200.f * shape * (1.f + 0.2f * unit(rng));
    f.inverse_envelope[k] = positive(rng);
    f.spectrum[k] = (unit(rng) < 0 ? -magnitude : magnitude) / f.inverse_envelope[k];
    f.peak[k] = 10.f * unit(rng);
  }
}

struct ModeCaseParam : testing::TestWithParam<test::ModeCase> {};

// Frame after frame of every family, the decoder's own state rebuilds the
// envelope the encoder used, bit for bit, and ends with the same memory.
TEST_P(ModeCaseParam, DecoderRebuildsTheEncodersEnvelope) {
  const test::ModeCase c = GetParam();
  ModeSetup s(c.channel_mode, ModeRecordAt(c.record).SamplingRateCode, ModeRecordAt(c.record).BitratePerChannel);
  const ModeParameters &m = s.mode;
  const auto books = SeededCodebooks(m, 11, 0.5f);
  auto encoder = std::make_unique<BarkEnvelopeState>();
  auto decoder = std::make_unique<BarkEnvelopeState>();
  ASSERT_TRUE(StartBarkEnvelope(m, *encoder));
  ASSERT_TRUE(StartBarkEnvelope(m, *decoder));
  std::mt19937 rng(1000u + 2u * c.record + c.channel_mode);
  int flags[3][2] = {};
  const int types[] = {0, 0, 1, 2, 2, 4, 8, 8, 7, 3, 5, 6, 2, 0, 0, 8, 4, 2, 2, 6, 0};
  for (int t = 0; t < static_cast<int>(std::size(types)); ++t) {
    SCOPED_TRACE(testing::Message() << "frame " << t << " type " << types[t]);
    Frame f(m);
    FillMusicLike(m, t, rng, f);
    QuantizeBarkEnvelope(m, *books, *SearchOf(*books), *encoder, types[t], f.Arrays(), f.indices);
    f.indices.WindowType = types[t];
    std::vector<float> rebuilt(m.TotalFrameLength);
    DecodeBarkEnvelope(m, *books, *decoder, f.indices, rebuilt.data());
    ASSERT_EQ(rebuilt, f.envelope);
    const BlockFamily family = FamilyOf(types[t]);
    // Short and medium blocks all take the amplitude envelope of the first
    // block of their channel; only long frames take off the peak component.
    const int length = m.FrameLength / BlocksOf(m, family);
    for (int k = 0; k < m.TotalFrameLength; ++k) {
      const int first = k / m.FrameLength * m.FrameLength + k % length;
      ASSERT_EQ(f.amplitude[k], 1.f / f.inverse_envelope[first]) << k;
      const float peak = family == BlockFamily::kLong ? f.peak[k] : 0.f;
      ASSERT_EQ(f.flat[k], f.spectrum[k] * f.inverse_envelope[k] - peak) << k;
    }
    for (int b = 0; b < m.Channels * BlocksOf(m, family); ++b) {
      ASSERT_TRUE(f.indices.forwardAR[b] == 0 || f.indices.forwardAR[b] == 1);
      ++flags[static_cast<int>(family)][f.indices.forwardAR[b]];
    }
    for (float v : f.envelope) ASSERT_GE(v, 0.1f);
  }
  EXPECT_EQ(std::memcmp(&encoder->memory, &decoder->memory, sizeof encoder->memory), 0);
  EXPECT_EQ(encoder->previous_window_type, decoder->previous_window_type);
  // The run decoded both the plain and the predicted form in every family.
  for (int family = 0; family < 3; ++family)
    for (int flag = 0; flag < 2; ++flag) EXPECT_GT(flags[family][flag], 0) << "family " << family << " flag " << flag;
}

// The search's portable, SSE2 and AVX2 sums choose the same codewords and
// flags, frame after frame of every family.
TEST_P(ModeCaseParam, SearchFormsChooseTheSameCodewords) {
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2 form to compare";
  const test::ModeCase c = GetParam();
  ModeSetup s(c.channel_mode, ModeRecordAt(c.record).SamplingRateCode, ModeRecordAt(c.record).BitratePerChannel);
  const ModeParameters &m = s.mode;
  const auto books = SeededCodebooks(m, 17, 0.5f);
  auto wide = SearchOf(*books);
  auto portable = std::make_unique<BarkSearchTables>(*wide);
  portable->sse2 = portable->avx2 = false;
  auto sse2_only = std::make_unique<BarkSearchTables>(*portable);
  sse2_only->sse2 = true;
  for (const BarkSearchTables *simd : {wide.get(), sse2_only.get()}) {
    SCOPED_TRACE(simd->avx2 ? "AVX2" : "SSE2");
    auto simd_state = std::make_unique<BarkEnvelopeState>();
    auto portable_state = std::make_unique<BarkEnvelopeState>();
    ASSERT_TRUE(StartBarkEnvelope(m, *simd_state));
    ASSERT_TRUE(StartBarkEnvelope(m, *portable_state));
    std::mt19937 rng(77u + c.record);
    const int types[] = {0, 1, 2, 2, 4, 8, 7, 3, 5, 6, 0};
    for (int t = 0; t < static_cast<int>(std::size(types)); ++t) {
      SCOPED_TRACE(testing::Message() << "frame " << t << " type " << types[t]);
      Frame a(m);
      FillMusicLike(m, t, rng, a);
      Frame b = a;
      QuantizeBarkEnvelope(m, *books, *simd, *simd_state, types[t], a.Arrays(), a.indices);
      QuantizeBarkEnvelope(m, *books, *portable, *portable_state, types[t], b.Arrays(), b.indices);
      ASSERT_TRUE(
          std::equal(std::begin(a.indices.forward), std::end(a.indices.forward), std::begin(b.indices.forward)));
      ASSERT_TRUE(
          std::equal(std::begin(a.indices.forwardAR), std::end(a.indices.forwardAR), std::begin(b.indices.forwardAR)));
      ASSERT_EQ(a.envelope, b.envelope);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllModes, ModeCaseParam, testing::ValuesIn(test::AllModeCases()),
                         [](const testing::TestParamInfo<test::ModeCase> &param) {
                           return test::ModeCaseName(param.param);
                         });

// The band measurement against its definition, band after band, each
// band's sums in bin order (the search adds neighbouring bands side by
// side): r_b = rms(gain x flat) + 0.1, u_b = sum of the amplitude,
// R = start + sum r_b, t_b = (B / R) r_b - 1, v_b = (u_b R)^exponent with
// the family's start and exponent (long 0 and 0.4, short 1e-15 and 0.5,
// medium 0 and 0.5), on tables of every family.
TEST(BarkEnvelope, BandMeasurementFollowsItsDefinition) {
  struct Family {
    BlockFamily family;
    int rate_code, block_length;
    double start, exponent;
  };
  const Family families[] = {{BlockFamily::kLong, 22, 512, 0.0, 0.4},
                             {BlockFamily::kLong, 44, 2048, 0.0, 0.4},
                             {BlockFamily::kShort, 8, 64, 1e-15, 0.5},
                             {BlockFamily::kMedium, 16, 512, 0.0, 0.5}};
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> value(-3.f, 3.f), positive(0.01f, 4.f);
  for (const Family &f : families) {
    SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(f.family) << " rate " << f.rate_code);
    const BarkBandTable *bands = SelectBarkBands(f.family, f.rate_code, f.block_length);
    ASSERT_NE(bands, nullptr);
    std::vector<float> flat(f.block_length), amplitude(f.block_length);
    for (int k = 0; k < f.block_length; ++k) {
      flat[k] = value(rng) * (k % 7 == 0 ? 100.f : 1.f);
      amplitude[k] = positive(rng);
    }
    const float gain = 0.7f;
    float target[kMaxBarkBands], weight[kMaxBarkBands];
    MeasureBarkBlock(f.family, *bands, flat.data(), gain, amplitude.data(), target, weight);
    float level[kMaxBarkBands];
    double amplitude_sum[kMaxBarkBands], level_sum = f.start;
    for (int b = 0, start = 0; b < bands->bands; start = bands->edge[b++]) {
      double energy = 0, sum = 0;
      for (int k = start; k < bands->edge[b]; ++k) {
        const float scaled = gain * flat[k];
        energy += static_cast<double>(scaled) * scaled;
        sum += amplitude[k];
      }
      level[b] = static_cast<float>(std::sqrt(energy / (bands->edge[b] - start)) + 0.1);
      amplitude_sum[b] = sum;
      level_sum += level[b];
    }
    for (int b = 0; b < bands->bands; ++b) {
      EXPECT_EQ(target[b], static_cast<float>(bands->bands / level_sum * level[b] - 1.0)) << "band " << b;
      EXPECT_EQ(weight[b], static_cast<float>(std::pow(amplitude_sum[b] * level_sum, f.exponent))) << "band " << b;
    }
  }
}

// A stereo frame codes each channel as a mono frame of that channel alone
// would, with channel 1's words after all of channel 0's (long frames
// measure the two channels' bands side by side, the others one by one).
TEST(BarkEnvelope, StereoChannelsAreCodedIndependently) {
  ModeSetup mono(0, 44, 40), stereo(1, 44, 40);
  const auto books = SeededCodebooks(stereo.mode, 12, 0.5f);
  for (int type : {0, 2, 4}) {
    SCOPED_TRACE(type);
    const BlockFamily family = FamilyOf(type);
    const int n = stereo.mode.FrameLength, words = BlocksOf(stereo.mode, family) * SplitsOf(stereo.mode, family);
    std::mt19937 rng(5);
    Frame both(stereo.mode);
    FillMusicLike(stereo.mode, 0, rng, both);
    auto state = std::make_unique<BarkEnvelopeState>();
    StartBarkEnvelope(stereo.mode, *state);
    QuantizeBarkEnvelope(stereo.mode, *books, *SearchOf(*books), *state, type, both.Arrays(), both.indices);
    for (int ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(ch);
      Frame one(mono.mode);
      for (auto [from, to] :
           {std::pair{&both.spectrum, &one.spectrum}, std::pair{&both.inverse_envelope, &one.inverse_envelope},
            std::pair{&both.peak, &one.peak}})
        std::copy(from->begin() + ch * n, from->begin() + (ch + 1) * n, to->begin());
      auto mono_state = std::make_unique<BarkEnvelopeState>();
      StartBarkEnvelope(mono.mode, *mono_state);
      QuantizeBarkEnvelope(mono.mode, *books, *SearchOf(*books), *mono_state, type, one.Arrays(), one.indices);
      EXPECT_TRUE(std::equal(one.envelope.begin(), one.envelope.end(), both.envelope.begin() + ch * n));
      EXPECT_TRUE(std::equal(one.flat.begin(), one.flat.end(), both.flat.begin() + ch * n));
      EXPECT_TRUE(std::equal(one.amplitude.begin(), one.amplitude.end(), both.amplitude.begin() + ch * n));
      for (int w = 0; w < words; ++w) EXPECT_EQ(both.indices.forward[ch * words + w], one.indices.forward[w]) << w;
      for (int b = 0; b < BlocksOf(stereo.mode, family); ++b)
        EXPECT_EQ(both.indices.forwardAR[ch * BlocksOf(stereo.mode, family) + b], one.indices.forwardAR[b]) << b;
    }
  }
}

// Silence measures 0.1 in every band, a target of 0 and so the zero
// codeword at no cost; the predicted trial costs (a m)^2 per unit weight,
// with m = 0.1 at start and 0 once a block has coded the zero codeword.
// With inverse envelope 1 the cost stays below 1, a tie after truncation,
// which goes to prediction; inverse envelope 1e-4 raises the weights 40-fold
// (long) or 100-fold (short, medium) and the plain trial wins. Two inverse
// envelopes in between put the cost on either side of 1 only for the right
// weight exponent (0.4 long, 0.5 short).
struct DecisionCase {
  const char *name;
  int window_type;
  int previous_type;
  float inverse_envelope;
  int first_flag;  // forwardAR of block 0
  int later_flag;  // forwardAR of the other blocks (short and medium)
};
const DecisionCase kDecisions[] = {
    {"long tie predicts", 0, 0, 1.f, 1, -1},
    {"long type 1 tie predicts", 1, 2, 1.f, 1, -1},
    {"long type 6 tie predicts", 6, 8, 1.f, 1, -1},
    {"long type 3 never predicts", 3, 0, 1.f, 0, -1},
    {"long type 5 never predicts", 5, 0, 1.f, 0, -1},
    {"long plain strictly better", 0, 0, 1e-4f, 0, -1},
    {"long weights grow as (u R)^0.4: still a tie", 0, 0, 0.01f, 1, -1},
    {"short weights grow as (u R)^0.5: plain wins", 2, 2, 0.001f, 0, 1},
    {"short after long: block 0 plain", 2, 0, 1.f, 0, 1},
    {"short after medium: block 0 plain", 2, 8, 1.f, 0, 1},
    {"short after short: every block predicts", 2, 2, 1.f, 1, 1},
    {"short plain strictly better, then memory 0 ties", 2, 2, 1e-4f, 0, 1},
    {"medium after 8 predicts", 4, 8, 1.f, 1, 1},
    {"medium after 4: block 0 plain", 8, 4, 1.f, 0, 1},
    {"medium after 7: block 0 plain", 7, 7, 1.f, 0, 1},
    {"medium after short: block 0 plain", 4, 2, 1.f, 0, 1},
};

TEST(BarkEnvelope, SilenceGivesAFlatEnvelopeAndPredictionWinsTies) {
  for (const DecisionCase &d : kDecisions) {
    SCOPED_TRACE(d.name);
    for (int channel_mode = 0; channel_mode < 2; ++channel_mode) {
      ModeSetup s(channel_mode, 8, 8);
      const ModeParameters &m = s.mode;
      const auto books = SeededCodebooks(m, 13, 0.5f);
      auto state = std::make_unique<BarkEnvelopeState>();
      StartBarkEnvelope(m, *state);
      state->previous_window_type = d.previous_type;
      Frame f(m);
      std::fill(f.inverse_envelope.begin(), f.inverse_envelope.end(), d.inverse_envelope);
      QuantizeBarkEnvelope(m, *books, *SearchOf(*books), *state, d.window_type, f.Arrays(), f.indices);
      const BlockFamily family = FamilyOf(d.window_type);
      const int blocks = BlocksOf(m, family), splits = SplitsOf(m, family), length = m.FrameLength / blocks;
      for (int ch = 0; ch < m.Channels; ++ch) {
        for (int j = 0; j < blocks; ++j) {
          SCOPED_TRACE(testing::Message() << "channel " << ch << " block " << j);
          EXPECT_EQ(f.indices.forwardAR[ch * blocks + j], j == 0 ? d.first_flag : d.later_flag);
          for (int sp = 0; sp < splits; ++sp) EXPECT_EQ(f.indices.forward[(ch * blocks + j) * splits + sp], kZeroRow);
          const float *block = f.envelope.data() + ch * m.FrameLength + j * length;
          for (int k = 1; k < length; ++k) ASSERT_EQ(block[k], block[0]) << "coefficient " << k;
        }
      }
    }
  }
}

// Band b of split s = b mod S takes element b / S of the split's codeword.
float PlantedValue(const ModeParameters &m, Codebooks &books, BlockFamily f, const int32_t *index, int b) {
  const int splits = SplitsOf(m, f);
  return Rows(books, f)[index[b % splits] * Stride(f) + b / splits];
}

// Fills every block of channel ch with band magnitudes scale (k (1 + t_b)
// - 0.1) of random sign, k chosen for an rms of 1 before the scale: a long
// frame (scale 1) then measures k (1 + t_b) in band b, and so the target
// t_b; so does a short or medium frame of any scale, whose levels are
// measured after normalising the channel to unit rms.
void FillTarget(const ModeParameters &m, const BarkBandTable &table, int blocks, const float *target, float scale,
                int ch, std::mt19937 &rng, Frame &f) {
  const int length = m.FrameLength / blocks;
  double a = 0, b = 0, d = 0;
  for (int band = 0, start = 0; band < table.bands; start = table.edge[band++]) {
    const int n = table.edge[band] - start;
    a += n * (1.0 + target[band]) * (1.0 + target[band]);
    b += 0.1 * n * (1.0 + target[band]);
    d += 0.01 * n;
  }
  const double k = (b + std::sqrt(b * b - a * (d - length))) / a;
  std::bernoulli_distribution sign(0.5);
  for (int j = 0; j < blocks; ++j)
    for (int band = 0, start = 0; band < table.bands; start = table.edge[band++])
      for (int i = start; i < table.edge[band]; ++i) {
        const float magnitude = static_cast<float>(scale * (k * (1.0 + target[band]) - 0.1));
        f.spectrum[ch * m.FrameLength + j * length + i] = sign(rng) ? magnitude : -magnitude;
      }
}

// A frame whose band levels follow planted codewords is coded with exactly
// those codewords, in every block of every family (later blocks predict
// from the same codewords, which changes nothing).
TEST(BarkEnvelope, EncoderFindsTheCodewordsATargetWasBuiltFrom) {
  const test::ModeCase cases[] = {{0, 0}, {6, 1}, {8, 0}};  // 8/8 mono, 22/32 stereo, 44/48 mono
  for (const test::ModeCase &c : cases) {
    ModeSetup s(c.channel_mode, ModeRecordAt(c.record).SamplingRateCode, ModeRecordAt(c.record).BitratePerChannel);
    const ModeParameters &m = s.mode;
    const auto books = SeededCodebooks(m, 21, 0.35f);
    std::mt19937 rng(22 + c.record);
    for (BlockFamily family : kFamilies) {
      SCOPED_TRACE(testing::Message() << test::ModeCaseName(c) << " family " << static_cast<int>(family));
      const int window_type = family == BlockFamily::kLong ? 3 : family == BlockFamily::kShort ? 2 : 4;
      auto state = std::make_unique<BarkEnvelopeState>();
      ASSERT_TRUE(StartBarkEnvelope(m, *state));
      const BarkBandTable &table = *state->bands[static_cast<int>(family)];
      const int blocks = BlocksOf(m, family), splits = SplitsOf(m, family);
      int32_t planted[kMaxChannels][kMaxBarkBands];
      Frame f(m);
      // A copy of a planted codeword later in the book must not win over it.
      float *rows = Rows(*books, family);
      const int last = Entries(m, family) - 1;
      for (int ch = 0; ch < m.Channels; ++ch) {
        std::uniform_int_distribution<int> entry(0, last - 1);
        for (int sp = 0; sp < splits; ++sp) planted[ch][sp] = entry(rng);
        std::copy(rows + planted[ch][0] * Stride(family), rows + (planted[ch][0] + 1) * Stride(family),
                  rows + last * Stride(family));
        float target[kMaxBarkBands];
        for (int b = 0; b < table.bands; ++b) target[b] = PlantedValue(m, *books, family, planted[ch], b);
        FillTarget(m, table, blocks, target, family == BlockFamily::kLong ? 1.f : 0.05f, ch, rng, f);
      }
      QuantizeBarkEnvelope(m, *books, *SearchOf(*books), *state, window_type, f.Arrays(), f.indices);
      for (int ch = 0; ch < m.Channels; ++ch)
        for (int j = 0; j < blocks; ++j)
          for (int sp = 0; sp < splits; ++sp)
            EXPECT_EQ(f.indices.forward[(ch * blocks + j) * splits + sp], planted[ch][sp])
                << "channel " << ch << " block " << j << " split " << sp;
    }
  }
}

// The decoder against the band rule written out: band b of a block takes
// q_b = max((1 - a') Q_b + a' m_b + 1, 0.1), with a' = a when the block's
// flag is set, Q_b from the planted codewords, m_b the Q_b of the family's
// previous block; the codewords reach below -0.9, so the floor is met.
TEST(BarkEnvelope, DecoderFollowsTheBandRule) {
  ModeSetup s(1, 22, 20);  // long: 32 bands in 4 splits; short: 8 blocks; medium: 2 blocks of 2 splits
  const ModeParameters &m = s.mode;
  const auto books = SeededCodebooks(m, 31, 1.5f);
  auto state = std::make_unique<BarkEnvelopeState>();
  ASSERT_TRUE(StartBarkEnvelope(m, *state));
  float memory[3][kMaxChannels][kMaxBarkBands];
  std::fill(&memory[0][0][0], &memory[0][0][0] + 3 * kMaxChannels * kMaxBarkBands, 0.1f);
  const float prediction[3] = {0.28f, 0.4f, 0.35f};
  std::mt19937 rng(32);
  int floored = 0;
  for (int type : {0, 6, 2, 2, 4, 8, 1, 7}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    const BlockFamily family = FamilyOf(type);
    const int fam = static_cast<int>(family);
    const int blocks = BlocksOf(m, family), splits = SplitsOf(m, family), length = m.FrameLength / blocks;
    FrameIndices indices{};
    indices.WindowType = type;
    std::uniform_int_distribution<int> entry(0, Entries(m, family) - 1), flag(0, 1);
    for (int w = 0; w < m.Channels * blocks; ++w) {
      indices.forwardAR[w] = flag(rng);
      for (int sp = 0; sp < splits; ++sp) indices.forward[w * splits + sp] = entry(rng);
    }
    std::vector<float> envelope(m.TotalFrameLength);
    DecodeBarkEnvelope(m, *books, *state, indices, envelope.data());
    const BarkBandTable &table = *state->bands[fam];
    for (int ch = 0; ch < m.Channels; ++ch)
      for (int j = 0; j < blocks; ++j) {
        const int w = ch * blocks + j;
        const float a = indices.forwardAR[w] ? prediction[fam] : 0.f;
        for (int b = 0, start = 0; b < table.bands; start = table.edge[b++]) {
          const float q = PlantedValue(m, *books, family, indices.forward + w * splits, b);
          const float expected = std::max((1 - a) * q + a * memory[fam][ch][b] + 1, 0.1f);
          floored += expected == 0.1f;
          for (int k = start; k < table.edge[b]; ++k)
            ASSERT_FLOAT_EQ(envelope[ch * m.FrameLength + j * length + k], expected)
                << "channel " << ch << " block " << j << " band " << b << " coefficient " << k;
          memory[fam][ch][b] = q;
        }
      }
  }
  EXPECT_GT(floored, 0);
}

TEST(BarkBands, EveryTableCoversItsBlockInAscendingBands) {
  struct Key {
    BlockFamily family;
    int rate, length;
  };
  const Key tables[] = {
      {BlockFamily::kLong, 8, 512},    {BlockFamily::kLong, 11, 512},   {BlockFamily::kLong, 16, 1024},
      {BlockFamily::kLong, 22, 1024},  {BlockFamily::kLong, 22, 512},   {BlockFamily::kLong, 44, 2048},
      {BlockFamily::kShort, 8, 64},    {BlockFamily::kShort, 11, 64},   {BlockFamily::kShort, 16, 128},
      {BlockFamily::kShort, 22, 128},  {BlockFamily::kShort, 44, 128},  {BlockFamily::kMedium, 8, 256},
      {BlockFamily::kMedium, 11, 256}, {BlockFamily::kMedium, 16, 512}, {BlockFamily::kMedium, 22, 512},
      {BlockFamily::kMedium, 22, 256}, {BlockFamily::kMedium, 44, 512},
  };
  for (const Key &t : tables) {
    SCOPED_TRACE(testing::Message() << "family " << static_cast<int>(t.family) << ", " << t.rate << " kHz, "
                                    << t.length);
    const BarkBandTable *table = SelectBarkBands(t.family, t.rate, t.length);
    ASSERT_NE(table, nullptr);
    ASSERT_LE(table->bands, kMaxBarkBands);
    EXPECT_EQ(table->edge[table->bands - 1], t.length);
    EXPECT_GT(table->edge[0], 0);
    for (int b = 1; b < table->bands; ++b) EXPECT_LT(table->edge[b - 1], table->edge[b]) << "band " << b;
  }
  // Same rate and length, different family: 22/32 long blocks and 22/20 medium blocks.
  EXPECT_EQ(SelectBarkBands(BlockFamily::kLong, 22, 512)->bands, 32);
  EXPECT_EQ(SelectBarkBands(BlockFamily::kMedium, 22, 512)->bands, 20);
  EXPECT_EQ(SelectBarkBands(BlockFamily::kLong, 16, 512), nullptr);
  EXPECT_EQ(SelectBarkBands(BlockFamily::kShort, 16, 64), nullptr);
}

TEST(BarkBands, EveryModeFindsItsBandCounts) {
  const int long_bands[kModeCount] = {30, 30, 30, 30, 32, 32, 32, 40, 40};
  for (const test::ModeCase &c : test::AllModeCases()) {
    SCOPED_TRACE(test::ModeCaseName(c));
    ModeSetup s(c.channel_mode, ModeRecordAt(c.record).SamplingRateCode, ModeRecordAt(c.record).BitratePerChannel);
    auto state = std::make_unique<BarkEnvelopeState>();
    ASSERT_TRUE(StartBarkEnvelope(s.mode, *state));
    EXPECT_EQ(state->bands[static_cast<int>(BlockFamily::kLong)]->bands, long_bands[c.record]);
    EXPECT_EQ(state->bands[static_cast<int>(BlockFamily::kShort)]->bands, 10);
    EXPECT_EQ(state->bands[static_cast<int>(BlockFamily::kMedium)]->bands, 20);
  }
}

}  // namespace
}  // namespace vqf
