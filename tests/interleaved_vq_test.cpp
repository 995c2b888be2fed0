#include "vq/interleaved_vq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modes/codebook_writer.h"
#include "tests/test_support.h"
#include "train/bootstrap_codebooks.h"
#include "vq/interleaved_vq_decode.h"

namespace vqf {
namespace {

using test::ModeSetup;

// One window type of each family.
constexpr int kLongType = 0;
constexpr int kShortType = 2;
constexpr int kMediumType = 4;
constexpr int kFamilyTypes[] = {kLongType, kShortType, kMediumType};

constexpr int kRecord8k8 = 0;
constexpr int kRecord16k16 = 3;
constexpr int kRecord22k32 = 6;  // 4 short blocks
constexpr int kRecord44k48 = 8;  // the largest frames

const char *DatabasePath() {
  static test::TempFile file;
  static const bool written = [] {
    test::WriteFileBytes(file.path(), SerializeCodebookDatabase(BootstrapDatabase()));
    return true;
  }();
  (void)written;
  return file.path().c_str();
}

long ClockValue(void *context) { return *static_cast<long *>(context); }

// A mode with its codebooks and quantizer state, on a clock the test sets.
// The bootstrap shape codewords sit at the normalised spectrum's scale, so
// their 16-bit copies keep their detail for the fixed-point search.
struct Coder {
  ModeSetup setup;
  std::unique_ptr<Codebooks> books = std::make_unique<Codebooks>();
  std::unique_ptr<VqState> state = std::make_unique<VqState>();
  long seconds = 1000;

  Coder(int record, int channel_mode)
      : setup(channel_mode, ModeRecordAt(record).SamplingRateCode, ModeRecordAt(record).BitratePerChannel) {
    Status status;
    EXPECT_TRUE(LoadCodebooks(status, DatabasePath(), setup.mode, *books));
    EXPECT_EQ(status.ErrorFlag, 0) << status.LastMessage;
    StartVq(setup.mode, *setup.tables, *books, setup.mode.choices.search, *state);
    state->clock = ClockValue;
    state->clock_context = &seconds;
  }
  const ModeParameters &mode() const { return setup.mode; }
  FamilyLayout Layout(int window_type) const {
    return LayoutOf(setup.mode, *setup.tables, *books, FamilyOf(window_type));
  }
  void Encode(bool simd, const VqFrameInput &input, FrameIndices &indices) {
    sencode(Status{}, setup.mode, *setup.tables, *books, simd, input, *state, indices);
  }
};

VqFamily &SplitOf(ModeTables &tables, int window_type) {
  switch (FamilyOf(window_type)) {
    case BlockFamily::kShort:
      return tables.short_family;
    case BlockFamily::kMedium:
      return tables.medium_family;
    default:
      return tables.long_family;
  }
}

// A frame's inputs: x about unit level, positive weights, and block gains
// that decode from the frame's power words (short and medium) or from a
// random channel level (long).
struct Frame {
  std::vector<float> x, w, g;
  FrameIndices indices{};
  VqFrameInput Input() const { return {x.data(), w.data(), g.data()}; }
};

Frame RandomFrame(const Coder &coder, int window_type, uint32_t seed) {
  const FamilyLayout layout = coder.Layout(window_type);
  std::mt19937 rng(seed);
  // At the scale of the normalised spectrum, which the codewords share.
  std::normal_distribution<float> normal(0.f, 1024.f);
  std::uniform_real_distribution<float> weight(0.3f, 3.f);
  Frame f;
  const int coefficients = layout.blocks * layout.block_length;
  for (int p = 0; p < coefficients; ++p) {
    f.x.push_back(normal(rng));
    f.w.push_back(weight(rng));
  }
  f.indices.WindowType = window_type;
  for (int ch = 0; ch < layout.channels; ++ch) {
    if (layout.family != BlockFamily::kLong) {
      f.indices.power[FramePowerWordOf(layout, ch)] = static_cast<int32_t>(rng() % 256);
    }
  }
  for (int b = 0; b < layout.blocks; ++b) {
    if (layout.family == BlockFamily::kLong) {
      f.g.push_back(ChannelGain(coder.mode(), static_cast<int32_t>(40 + rng() % 210)));
    } else {
      const int32_t power = f.indices.power[FramePowerWordOf(layout, b / layout.blocks_per_channel)];
      f.g.push_back(BlockGain(coder.mode(), power, static_cast<int32_t>(3 + rng() % 26)));
    }
  }
  return f;
}

// Every word the quantizer writes for the frame, in one list.
std::vector<int32_t> WordsOf(const FamilyLayout &layout, const FrameIndices &indices) {
  std::vector<int32_t> words(indices.shape0, indices.shape0 + layout.split->count);
  words.insert(words.end(), indices.shape1, indices.shape1 + layout.split->count);
  for (int b = 0; b < layout.blocks; ++b) words.push_back(indices.power[LevelWordOf(layout, b)]);
  return words;
}

// Encodes with the reconstruction poisoned first, decodes from the words
// alone into an array poisoned differently, and requires the two to agree
// bit for bit at every coefficient and block: so both have written all of
// them, and what the encoder reports is what the words describe.
void ExpectDecoderRebuildsEncoder(Coder &coder, bool simd, Frame &frame) {
  const FamilyLayout layout = coder.Layout(frame.indices.WindowType);
  VqReconstruction &encoded = coder.state->reconstruction;
  std::fill(std::begin(encoded.shape), std::end(encoded.shape), std::numeric_limits<float>::quiet_NaN());
  std::fill(std::begin(encoded.gain), std::end(encoded.gain), std::numeric_limits<float>::quiet_NaN());
  coder.Encode(simd, frame.Input(), frame.indices);
  auto decoded = std::make_unique<VqReconstruction>();
  std::fill(std::begin(decoded->shape), std::end(decoded->shape), -7777.f);
  std::fill(std::begin(decoded->gain), std::end(decoded->gain), -7777.f);
  ASSERT_TRUE(DecodeInterleavedVq(coder.mode(), *coder.setup.tables, *coder.books, frame.indices, *decoded));
  const int coefficients = layout.blocks * layout.block_length;
  int mismatches = 0;
  for (int p = 0; p < coefficients; ++p) {
    if (std::memcmp(&encoded.shape[p], &decoded->shape[p], sizeof(float)) != 0 && mismatches++ < 5)
      ADD_FAILURE() << "shape at " << p << ": encoder " << encoded.shape[p] << ", decoder " << decoded->shape[p];
  }
  EXPECT_EQ(mismatches, 0);
  for (int b = 0; b < layout.blocks; ++b) {
    EXPECT_EQ(std::memcmp(&encoded.gain[b], &decoded->gain[b], sizeof(float)), 0)
        << "gain of block " << b << ": encoder " << encoded.gain[b] << ", decoder " << decoded->gain[b];
    EXPECT_GT(decoded->gain[b], 0.f);
  }
  std::vector<float> from_encoder(coefficients), from_decoder(coefficients);
  DecodedSpectrum(layout, encoded, from_encoder.data());
  DecodedSpectrum(layout, *decoded, from_decoder.data());
  EXPECT_EQ(from_encoder, from_decoder);
}

// Rank of a word among the 64 entries of its codebook by the score
// 4 s (t . y) - u . y^2 that the pre-selection gives each entry for
// sub-vector j (t = u x, u = w^2), or kSearchEntries when the polarity that
// the pre-selection would give the entry is not the word's.
int RankInItsCodebook(const FamilyLayout &layout, int sub_vector, int book, int32_t word, const float *x,
                      const float *w) {
  const CodebookRef ref = ShapeBook(layout, book, sub_vector, nullptr);
  const int16_t *position = layout.split->interleave + layout.split->offset[sub_vector];
  double score[kSearchEntries];
  bool negative[kSearchEntries];
  for (int e = 0; e < kSearchEntries; ++e) {
    const float *y = ref.rows + e * ref.row_stride;
    double correlation = 0, energy = 0;
    for (int k = 0; k < layout.split->length[sub_vector]; ++k) {
      const double u = static_cast<double>(w[position[k]]) * w[position[k]];
      correlation += u * x[position[k]] * y[k];
      energy += u * y[k] * y[k];
    }
    negative[e] = ref.extra_bits == 1 && correlation <= 0;
    score[e] = 4 * (negative[e] ? -correlation : correlation) - energy;
  }
  const int entry = word % kPolarityBit;
  if (negative[entry] != ((word & kPolarityBit) != 0)) return kSearchEntries;
  int rank = 0;
  for (int e = 0; e < kSearchEntries; ++e) rank += score[e] > score[entry];
  return rank;
}

std::string CaseName(int record, int channel_mode, int window_type, bool simd) {
  const ModeRecord &m = ModeRecordAt(record);
  return std::to_string(m.SamplingRateCode) + "/" + std::to_string(m.BitratePerChannel) +
         (channel_mode ? " stereo" : " mono") + ", window type " + std::to_string(window_type) +
         (simd ? ", fixed point" : ", float");
}

// ---- Candidate draw ------------------------------------------------------

TEST(CandidateDraw, CountsPathsAndFlagFollowTheFamilyRules) {
  struct Case {
    const char *name;
    BlockFamily family;
    int count, sub_vector, sub_vectors;
    bool simd;
    int draw;
    int n;
    bool fixed_point, clears;
  } cases[] = {
      {"long cuts 32 to 30", BlockFamily::kLong, 32, 4, 10, true, 22936, 30, true, false},
      {"long keeps 31", BlockFamily::kLong, 31, 4, 10, true, 22936, 31, true, false},
      {"short does not cut 32", BlockFamily::kShort, 32, 5, 10, true, 0, 31, true, false},
      {"first half adds 3 below 22936", BlockFamily::kShort, 8, 4, 10, false, 22935, 11, false, false},
      {"first half with simd: fixed point", BlockFamily::kShort, 8, 0, 10, true, 30000, 8, true, false},
      {"short, simd, common", BlockFamily::kShort, 8, 5, 10, true, 29489, 7, true, false},
      {"short, simd, rare", BlockFamily::kShort, 8, 5, 10, true, 29490, 15, false, true},
      {"medium, simd, rare", BlockFamily::kMedium, 8, 5, 10, true, 29490, 15, false, true},
      {"medium, plain, common", BlockFamily::kMedium, 8, 5, 10, false, 29489, 5, false, false},
      {"short, simd, rare floor", BlockFamily::kShort, -10, 5, 10, true, 32767, 2, false, true},
      {"short, plain, common", BlockFamily::kShort, 8, 5, 10, false, 0, 5, false, false},
      {"short, plain, rare", BlockFamily::kShort, 8, 5, 10, false, 29490, 11, false, true},
      {"short, plain, rare floor", BlockFamily::kShort, -4, 5, 10, false, 29490, 2, false, true},
      {"long, simd, common", BlockFamily::kLong, 8, 5, 10, true, 16382, 5, true, false},
      {"long, simd, rare", BlockFamily::kLong, 20, 5, 10, true, 16383, 12, false, true},
      {"long, simd, rare floor", BlockFamily::kLong, 5, 5, 10, true, 16383, 3, false, true},
      {"long, plain, common", BlockFamily::kLong, 8, 5, 10, false, 100, 5, false, false},
      {"long, plain, rare", BlockFamily::kLong, 20, 5, 10, false, 16383, 15, false, true},
      {"long, plain, rare floor", BlockFamily::kLong, 4, 5, 10, false, 32767, 3, false, true},
      {"zero searches one", BlockFamily::kShort, 0, 4, 10, false, 30000, 1, false, false},
      {"negative searches one", BlockFamily::kLong, -50, 5, 10, true, 0, 1, true, false},
      {"far above searches 32", BlockFamily::kShort, 1000, 5, 10, true, 0, 32, true, false},
      {"int max searches 32", BlockFamily::kShort, INT_MAX, 5, 10, false, 0, 32, false, false},
      {"int min, long rare floor", BlockFamily::kLong, INT_MIN, 5, 10, true, 20000, 3, false, true},
      {"odd count: sub-vector 3 of 7 is in the second half", BlockFamily::kShort, 8, 3, 7, true, 0, 7, true, false},
  };
  for (const Case &c : cases) {
    const CandidateDraw d = DrawCandidates(DrawRulesOf(c.family), c.count, c.sub_vector, c.sub_vectors, c.simd, c.draw);
    EXPECT_EQ(d.count, c.n) << c.name;
    EXPECT_EQ(d.fixed_point, c.fixed_point) << c.name;
    EXPECT_EQ(d.clears_best_pair, c.clears) << c.name;
  }
}

TEST(CandidateDraw, GeneratorRestartsFromItsSeedAndSpreadsOverTheRange) {
  DrawGenerator a, b;
  SeedDraws(1234, a);
  SeedDraws(1234, b);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(NextDraw(a), NextDraw(b)) << i;
  SeedDraws(1234, a);
  SeedDraws(1235, b);
  int same = 0;
  for (int i = 0; i < 1000; ++i) same += NextDraw(a) == NextDraw(b);
  EXPECT_LT(same, 10);

  // The thresholds of the draw rules must see their intended shares.
  const int thresholds[] = {16383, 22936, 29490};
  int below[3] = {}, lowest = kDrawRange, highest = -1;
  const int draws = 200000;
  SeedDraws(7, a);
  for (int i = 0; i < draws; ++i) {
    const int r = NextDraw(a);
    lowest = std::min(lowest, r);
    highest = std::max(highest, r);
    for (int t = 0; t < 3; ++t) below[t] += r < thresholds[t];
  }
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(highest, kDrawRange - 1);
  for (int t = 0; t < 3; ++t)
    EXPECT_NEAR(static_cast<double>(below[t]) / draws, static_cast<double>(thresholds[t]) / kDrawRange, 0.005);
}

// ---- Gain update ---------------------------------------------------------

// Over a sweep of gain ratios (none, negative, tiny, every cell, beyond the
// top), the chosen level has the least error of all levels, so the
// neighbours tried around the quantizer's cell are enough, including at the
// lowest frame level where the frame scale's + 0.1 moves the cell down.
TEST(GainUpdate, ChosenLevelHasTheLeastErrorOfAllLevels) {
  ModeSetup s(0, 44, 48);
  const ModeParameters &mode = s.mode;
  std::vector<double> ratios = {0.0, -1.0, -1e-3};
  for (double r = 1e-5; r < 1e3; r *= 1.01) ratios.push_back(r);
  const double den = 3.0;
  for (double ratio : ratios) {
    // E(v) = den (v - ratio)^2, never negative.
    const GainSums sums = {den * ratio * ratio, den * ratio, den};
    for (int32_t power : {0, 1, 60, 200, 255}) {
      const int32_t chosen = ChooseBlockLevel(mode, power, sums);
      ASSERT_GE(chosen, 0);
      ASSERT_LT(chosen, mode.SubPowerLevels);
      double least = INFINITY;
      for (int c = 0; c < mode.SubPowerLevels; ++c) least = std::min(least, GainError(sums, BlockGain(mode, power, c)));
      EXPECT_LE(GainError(sums, BlockGain(mode, power, chosen)), least * (1 + 1e-9) + 1e-15)
          << "ratio " << ratio << ", power " << power << ", chosen " << chosen;
    }
    const int32_t chosen = ChooseChannelLevel(mode, sums);
    ASSERT_GE(chosen, 0);
    ASSERT_LT(chosen, mode.PowerLevels);
    double least = INFINITY;
    for (int c = 0; c < mode.PowerLevels; ++c) least = std::min(least, GainError(sums, ChannelGain(mode, c)));
    EXPECT_LE(GainError(sums, ChannelGain(mode, chosen)), least * (1 + 1e-9) + 1e-15) << "ratio " << ratio;
  }
}

TEST(GainUpdate, ExactGainsOfEveryLevelComeBackAsThatLevel) {
  ModeSetup s(1, 22, 24);
  const ModeParameters &mode = s.mode;
  for (int32_t power : {0, 128, 255}) {
    for (int32_t c = 0; c < mode.SubPowerLevels; ++c) {
      const double v = BlockGain(mode, power, c);
      EXPECT_EQ(ChooseBlockLevel(mode, power, {v * v, v, 1.0}), c) << "power " << power;
    }
  }
  for (int32_t c = 0; c < mode.PowerLevels; ++c) {
    const double v = ChannelGain(mode, c);
    EXPECT_EQ(ChooseChannelLevel(mode, {v * v, v, 1.0}), c);
  }
}

// ---- The frame coder -----------------------------------------------------

// The block levels chosen by sencode minimise, over all levels, the
// weighted error sum w^2 (x - v r / g)^2 of the block as the test computes
// it from the decoded shapes: this checks which coefficients feed which
// block and the scaling by g.
TEST(InterleavedVq, ChosenLevelsMinimiseTheWeightedErrorOfTheirBlock) {
  uint32_t seed = 100;
  for (int record : {kRecord8k8, kRecord44k48}) {
    for (int channel_mode : {0, 1}) {
      for (int type : kFamilyTypes) {
        for (bool simd : {false, true}) {
          SCOPED_TRACE(CaseName(record, channel_mode, type, simd) + ", seed " + std::to_string(seed));
          Coder coder(record, channel_mode);
          Frame f = RandomFrame(coder, type, seed++);
          coder.Encode(simd, f.Input(), f.indices);
          const FamilyLayout layout = coder.Layout(type);
          const bool long_family = layout.family == BlockFamily::kLong;
          const int levels = long_family ? coder.mode().PowerLevels : coder.mode().SubPowerLevels;
          const float *r = coder.state->reconstruction.shape;
          for (int b = 0; b < layout.blocks; ++b) {
            const int32_t power = f.indices.power[FramePowerWordOf(layout, b / layout.blocks_per_channel)];
            auto gain_of = [&](int32_t c) {
              return long_family ? ChannelGain(coder.mode(), c) : BlockGain(coder.mode(), power, c);
            };
            auto error_of = [&](double v) {
              double e = 0;
              for (int p = b * layout.block_length; p < (b + 1) * layout.block_length; ++p) {
                const double d = f.x[p] - v * r[p] / f.g[b];
                e += static_cast<double>(f.w[p]) * f.w[p] * d * d;
              }
              return e;
            };
            double least = INFINITY;
            for (int c = 0; c < levels; ++c) least = std::min(least, error_of(gain_of(c)));
            const int32_t chosen = f.indices.power[LevelWordOf(layout, b)];
            ASSERT_GE(chosen, 0);
            ASSERT_LT(chosen, levels);
            EXPECT_LE(error_of(gain_of(chosen)), least * (1 + 1e-5)) << "block " << b << ", level " << chosen;
          }
        }
      }
    }
  }
}

// The coder with its mode's tuned choices, gains (and the search of
// grouped frames) as given.
void UseTunedChoices(Coder &coder, GainChoice gains,
                     GroupedSearchChoice grouped = TunedChoices(44).grouped_search) {
  coder.setup.mode.choices = TunedChoices(coder.mode().SamplingRateCode);
  coder.setup.mode.choices.gains = gains;
  coder.setup.mode.choices.grouped_search = grouped;
  StartVq(coder.mode(), *coder.setup.tables, *coder.books, coder.mode().choices.search, *coder.state);
  coder.state->clock = ClockValue;
  coder.state->clock_context = &coder.seconds;
}

// A frame whose level is in a few coefficients (a pure tone's main lobe,
// its peak 40 times the unit level, beyond what a codeword pair reaches),
// weighted far above a floor of small values, as a tonal frame's envelope
// weighs them. The gain update raises the gain to meet the peak, and the
// shapes the first search chose at the lower gain for the lobe's other
// coefficients come out too loud by as much. Searched again at the raised
// gain, the frame's weighted error falls (by 1.6 dB in a long frame, 32 dB
// in a short one), the reconstruction is still what the words decode to,
// and a frame whose gain stays within 1 dB keeps the single search's words.
// Both second searches take the raised gain.
TEST(InterleavedVq, ShapesAreSearchedAgainAtAGainThatMovedMoreThanOneDecibel) {
  for (GainChoice second : {GainChoice::kSearchAgain, GainChoice::kSearchAgainWhereRaised})
  for (int type : {kLongType, kShortType}) {
    SCOPED_TRACE(testing::Message() << "window type " << type << (second == GainChoice::kSearchAgain ? "" : ", raised only"));
    std::mt19937 rng(31);
    std::normal_distribution<float> floor_value(0.f, 30.f);
    Coder once(kRecord44k48, 0), again(kRecord44k48, 0);
    UseTunedChoices(once, GainChoice::kOnce);
    UseTunedChoices(again, second);
    Frame tone = RandomFrame(once, type, 7);
    for (float &x : tone.x) x = floor_value(rng);
    std::fill(tone.w.begin(), tone.w.end(), 0.05f);
    const int peak = 93;
    const float lobe[] = {-0.4f, 1.5f, -4.f, 40.f, 9.f, -2.5f, 0.8f};  // x 1024, peak - 3 .. peak + 3
    for (int i = 0; i < 7; ++i) tone.x[peak - 3 + i] = lobe[i] * 1024.f;
    for (int p = peak - 8; p <= peak + 8; ++p) tone.w[p] = 3.f;
    Frame tone_again = tone;
    once.Encode(false, tone.Input(), tone.indices);
    const float moved = once.state->reconstruction.gain[BlockOf(once.Layout(type), peak)] /
                        tone.g[BlockOf(once.Layout(type), peak)];
    ASSERT_GT(moved, 1.122f) << "the single search's gain moved by a factor of " << moved << " only";
    again.Encode(false, tone_again.Input(), tone_again.indices);
    const FamilyLayout layout = once.Layout(type);
    auto weighted_error = [&](const Coder &coder, const Frame &f) {
      double e = 0;
      for (int p = 0; p < layout.blocks * layout.block_length; ++p) {
        const int b = BlockOf(layout, p);
        const double d = static_cast<double>(f.x[p]) * f.g[b] - static_cast<double>(coder.state->reconstruction.shape[p]) *
                                                                     coder.state->reconstruction.gain[b];
        e += static_cast<double>(f.w[p]) * f.w[p] * d * d;
      }
      return e;
    };
    EXPECT_LT(weighted_error(again, tone_again), 0.8 * weighted_error(once, tone));
    Frame rebuilt = tone;
    ExpectDecoderRebuildsEncoder(again, false, rebuilt);
  }
  Coder once(kRecord44k48, 0), again(kRecord44k48, 0);
  UseTunedChoices(once, GainChoice::kOnce);
  UseTunedChoices(again, GainChoice::kSearchAgain);
  Frame steady = RandomFrame(once, kLongType, 11), steady_again = steady;
  once.Encode(false, steady.Input(), steady.indices);
  const float ratio = once.state->reconstruction.gain[0] / steady.g[0];
  ASSERT_TRUE(ratio < 1.122f && ratio > 1.f / 1.122f) << "the gain moved by a factor of " << ratio;
  again.Encode(false, steady_again.Input(), steady_again.indices);
  const FamilyLayout layout = once.Layout(kLongType);
  EXPECT_EQ(WordsOf(layout, steady_again.indices), WordsOf(layout, steady.indices));
}

// A frame whose re-quantized gain falls more than 1 dB (a target far below
// the level its gain promised) is searched again at every moved gain, and
// keeps the single search's words where only a raised gain counts.
TEST(InterleavedVq, AFallenGainIsSearchedAgainOnlyAtEveryMovedGain) {
  Coder once(kRecord16k16, 1), again(kRecord16k16, 1), raised(kRecord16k16, 1);
  UseTunedChoices(once, GainChoice::kOnce);
  UseTunedChoices(again, GainChoice::kSearchAgain);
  UseTunedChoices(raised, GainChoice::kSearchAgainWhereRaised);
  Frame quiet = RandomFrame(once, kLongType, 13);
  for (float &x : quiet.x) x *= 0.3f;
  Frame quiet_again = quiet, quiet_raised = quiet;
  once.Encode(false, quiet.Input(), quiet.indices);
  const FamilyLayout layout = once.Layout(kLongType);
  for (int b = 0; b < layout.blocks; ++b)
    ASSERT_LT(once.state->reconstruction.gain[b] / quiet.g[b], 1.f / 1.122f) << "block " << b;
  again.Encode(false, quiet_again.Input(), quiet_again.indices);
  raised.Encode(false, quiet_raised.Input(), quiet_raised.indices);
  EXPECT_NE(WordsOf(layout, quiet_again.indices), WordsOf(layout, quiet.indices));
  EXPECT_EQ(WordsOf(layout, quiet_raised.indices), WordsOf(layout, quiet.indices));
}

// The encoder's reconstruction from its own words is what the decoding
// side rebuilds from the words alone, for every family, channel count and
// search form, and for several clock values (other draws, other words).
TEST(InterleavedVq, DecoderRebuildsTheEncodersReconstruction) {
  uint32_t seed = 200;
  for (int record : {kRecord8k8, kRecord22k32, kRecord44k48}) {
    for (int channel_mode : {0, 1}) {
      for (int type : kFamilyTypes) {
        for (bool simd : {false, true}) {
          SCOPED_TRACE(CaseName(record, channel_mode, type, simd));
          Coder coder(record, channel_mode);
          for (long seconds : {1L, 1767139200L}) {
            coder.seconds = seconds;
            Frame f = RandomFrame(coder, type, seed++);
            ExpectDecoderRebuildsEncoder(coder, simd, f);
          }
        }
      }
    }
  }
}

// A spectrum made of codebook pairs (words chosen at random, kept when
// each ranks, with its polarity, among the best 6 of its own codebook, so
// that no list length or trimming can drop it) is coded back to exactly
// those words by every best-pair search. Replaying the frame's draws tells
// which sub-vectors those are: the fixed-point ones, and the plain ones
// until a rare draw clears the flag; the plain ones after that take an
// earlier pair, never the truth unless the truth was the first pair tried
// (short and medium; the long family goes two improvements back). This pins the extraction of t and u through the
// interleave, the words' polarity bits, the codebook pair of each family,
// one draw per sub-vector from the reseeded generator, and the flag.
TEST(InterleavedVq, SpectrumOfCodebookPairsIsCodedBackToItsWordsByTheBestPairSearches) {
  constexpr int kKeptRank = 6;
  uint32_t seed = 300;
  for (int record : {kRecord8k8, kRecord44k48}) {
    for (int channel_mode : {0, 1}) {
      for (int type : kFamilyTypes) {
        for (bool simd : {false, true}) {
          SCOPED_TRACE(CaseName(record, channel_mode, type, simd));
          Coder coder(record, channel_mode);
          coder.setup.mode.CandidateCount = 32;
          Frame f = RandomFrame(coder, type, seed);
          const FamilyLayout layout = coder.Layout(type);
          const int count = layout.split->count;
          std::mt19937 rng(seed++);
          const auto word = [&](int width) {
            return static_cast<int32_t>(rng() % 64 + (width > kEntryBits && rng() % 2 ? kPolarityBit : 0));
          };
          FrameIndices truth = f.indices;
          float pair[kMaxSearchLength];
          for (int j = 0; j < count; ++j) {
            do {
              truth.shape0[j] = word(layout.split->width0[j]);
              truth.shape1[j] = word(layout.split->width1[j]);
              ReconstructSubVector(layout, j, truth.shape0[j], truth.shape1[j], pair);
              ScatterSubVector(layout, j, pair, f.x.data());
            } while (RankInItsCodebook(layout, j, 0, truth.shape0[j], f.x.data(), f.w.data()) >= kKeptRank ||
                     RankInItsCodebook(layout, j, 1, truth.shape1[j], f.x.data(), f.w.data()) >= kKeptRank);
          }
          coder.Encode(simd, f.Input(), f.indices);

          DrawGenerator replay;
          SeedDraws(coder.seconds, replay);
          bool best_pair = true;
          int best_searches = 0, missed = 0, earlier_searches = 0, earlier_pairs = 0;
          for (int j = 0; j < count; ++j) {
            const CandidateDraw draw = DrawCandidates(DrawRulesOf(layout.family), coder.mode().CandidateCount, j, count,
                                                      simd, NextDraw(replay));
            best_pair = best_pair && !draw.clears_best_pair;
            const bool coded_back = f.indices.shape0[j] == truth.shape0[j] && f.indices.shape1[j] == truth.shape1[j];
            if (draw.fixed_point || best_pair) {
              ++best_searches;
              missed += !coded_back;
            } else {
              ++earlier_searches;
              earlier_pairs += !coded_back;
              // One improvement back, the pair is the truth only when the
              // truth was the first pair tried.
              const bool first_pair = RankInItsCodebook(layout, j, 0, truth.shape0[j], f.x.data(), f.w.data()) == 0 &&
                                      RankInItsCodebook(layout, j, 1, truth.shape1[j], f.x.data(), f.w.data()) == 0;
              if (layout.family != BlockFamily::kLong) {
                EXPECT_TRUE(!coded_back || first_pair) << "sub-vector " << j;
              }
            }
          }
          EXPECT_GE(best_searches, count / 2);
          EXPECT_EQ(missed, 0) << "of " << best_searches << " best-pair searches";
          if (earlier_searches > 0) {
            EXPECT_GT(earlier_pairs, 0) << "of " << earlier_searches << " degraded searches";
          }
        }
      }
    }
  }
}

// Bit shares of 12, 13 and 14 (no mode has 12; the table is edited to get
// all three in one frame) give polarity bits to no codebook, to codebook 0
// only, and to both: every word fits its width, and the polarity bits that
// exist are used.
TEST(InterleavedVq, PolarityBitsFollowTheBitShareOfEachSubVector) {
  uint32_t seed = 400;
  for (int type : kFamilyTypes) {
    for (bool simd : {false, true}) {
      SCOPED_TRACE(CaseName(kRecord22k32, 1, type, simd));
      Coder coder(kRecord22k32, 1);
      VqFamily &split = SplitOf(*coder.setup.tables, type);
      for (int j = 0; j < split.count; ++j) {
        split.bits[j] = 12 + j % 3;
        split.width0[j] = (split.bits[j] + 1) / 2;
        split.width1[j] = split.bits[j] / 2;
      }
      Frame f = RandomFrame(coder, type, seed++);
      coder.Encode(simd, f.Input(), f.indices);
      int negative0[3] = {}, negative1[3] = {};
      for (int j = 0; j < split.count; ++j) {
        EXPECT_GE(f.indices.shape0[j], 0);
        EXPECT_GE(f.indices.shape1[j], 0);
        EXPECT_LT(f.indices.shape0[j], 1 << split.width0[j]) << "sub-vector " << j;
        EXPECT_LT(f.indices.shape1[j], 1 << split.width1[j]) << "sub-vector " << j;
        negative0[j % 3] += (f.indices.shape0[j] & kPolarityBit) != 0;
        negative1[j % 3] += (f.indices.shape1[j] & kPolarityBit) != 0;
      }
      const int per_share = split.count / 3;
      EXPECT_GT(negative0[1], per_share / 4) << "13 bits: codebook 0 has a polarity bit";
      EXPECT_GT(negative0[2], per_share / 4) << "14 bits: codebook 0 has a polarity bit";
      EXPECT_GT(negative1[2], per_share / 4) << "14 bits: codebook 1 has a polarity bit";
      ExpectDecoderRebuildsEncoder(coder, simd, f);
    }
  }
}

// Counts outside the range search as their bound would: a count of 1000
// codes like any count beyond the reach of the draw's steps, and the ends
// of int like a small negative count (no overflow in the steps).
TEST(InterleavedVq, CandidateCountsBeyondTheRangeCodeAsTheirBound) {
  struct Case {
    const char *name;
    int type;
    bool simd;
    int count, equivalent;
  } cases[] = {
      {"short, 1000 as 40", kShortType, true, 1000, 40},
      {"medium, int max as 40", kMediumType, false, INT_MAX, 40},
      {"long, 1000 as 32", kLongType, true, 1000, 32},
      {"long, int min as -5", kLongType, true, INT_MIN, -5},
      {"short, int min as -5", kShortType, false, INT_MIN, -5},
  };
  uint32_t seed = 500;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Coder coder(kRecord44k48, 1);
    const FamilyLayout layout = coder.Layout(c.type);
    Frame f = RandomFrame(coder, c.type, seed++);
    const FrameIndices start = f.indices;
    coder.setup.mode.CandidateCount = c.count;
    coder.Encode(c.simd, f.Input(), f.indices);
    const std::vector<int32_t> words = WordsOf(layout, f.indices);
    f.indices = start;
    coder.setup.mode.CandidateCount = c.equivalent;
    coder.Encode(c.simd, f.Input(), f.indices);
    EXPECT_EQ(words, WordsOf(layout, f.indices));
  }
}

// Reseeded from the clock at every frame: the same second gives the same
// words frame after frame, other seconds give other draws and words.
TEST(InterleavedVq, FixedClockRepeatsTheWordsAndOtherSecondsVaryThem) {
  uint32_t seed = 600;
  for (int type : kFamilyTypes) {
    for (bool simd : {false, true}) {
      SCOPED_TRACE(CaseName(kRecord44k48, 1, type, simd));
      Coder coder(kRecord44k48, 1);
      const FamilyLayout layout = coder.Layout(type);
      Frame f = RandomFrame(coder, type, seed++);
      const FrameIndices start = f.indices;
      std::set<std::vector<int32_t>> distinct;
      for (long seconds = 1000; seconds < 1005; ++seconds) {
        coder.seconds = seconds;
        f.indices = start;
        coder.Encode(simd, f.Input(), f.indices);
        const std::vector<int32_t> first = WordsOf(layout, f.indices);
        f.indices = start;
        coder.Encode(simd, f.Input(), f.indices);
        EXPECT_EQ(first, WordsOf(layout, f.indices)) << "second " << seconds;
        distinct.insert(first);
      }
      EXPECT_GT(distinct.size(), 1u);
    }
  }
}

// A zero block gain never divides: every block codes the lowest level.
TEST(InterleavedVq, ZeroBlockGainsCodeTheLowestLevel) {
  for (int type : kFamilyTypes) {
    SCOPED_TRACE(CaseName(kRecord22k32, 1, type, false));
    Coder coder(kRecord22k32, 1);
    const FamilyLayout layout = coder.Layout(type);
    Frame f = RandomFrame(coder, type, 800);
    std::fill(f.g.begin(), f.g.end(), 0.f);
    ExpectDecoderRebuildsEncoder(coder, false, f);
    for (int b = 0; b < layout.blocks; ++b) EXPECT_EQ(f.indices.power[LevelWordOf(layout, b)], 0) << "block " << b;
  }
}

TEST(InterleavedVq, WindowTypeOutsideZeroToEightIsTracedAndCodesNothing) {
  Coder coder(kRecord8k8, 1);
  for (int type : {9, 15, -1}) {
    Frame f = RandomFrame(coder, kLongType, 700);
    f.indices.WindowType = type;
    const FrameIndices before = f.indices;
    std::vector<std::string> lines;
    Status status;
    status.trace = [](void *context, const char *line) {
      static_cast<std::vector<std::string> *>(context)->push_back(line);
    };
    status.trace_context = &lines;
    sencode(status, coder.mode(), *coder.setup.tables, *coder.books, false, f.Input(), *coder.state, f.indices);
    EXPECT_EQ(std::memcmp(&before, &f.indices, sizeof before), 0) << "type " << type;
    EXPECT_EQ(lines, std::vector<std::string>{"sencode(): " + std::to_string(type) + ": Window mode error.\n"});
    EXPECT_EQ(status.ErrorFlag, 0);
    auto decoded = std::make_unique<VqReconstruction>();
    EXPECT_FALSE(DecodeInterleavedVq(coder.mode(), *coder.setup.tables, *coder.books, f.indices, *decoded));
  }
}

// Short and medium frames searched with four times the candidates find
// pairs at least as close, and closer somewhere in a frame of random
// coefficients, which the words still rebuild; long frames keep the
// session's count and their words.
TEST(InterleavedVq, GroupedFramesSearchFourTimesTheCandidates) {
  for (int type : kFamilyTypes) {
    SCOPED_TRACE(testing::Message() << "window type " << type);
    Coder plain(kRecord44k48, 0), deeper(kRecord44k48, 0);
    UseTunedChoices(plain, GainChoice::kOnce, GroupedSearchChoice::kSessionCount);
    UseTunedChoices(deeper, GainChoice::kOnce, GroupedSearchChoice::kFourfold);
    Frame frame = RandomFrame(plain, type, 5), frame_deeper = frame;
    plain.Encode(false, frame.Input(), frame.indices);
    deeper.Encode(false, frame_deeper.Input(), frame_deeper.indices);
    const FamilyLayout layout = plain.Layout(type);
    // What the shape search minimises: sum w^2 (x - r)^2 at the searched gains.
    auto shape_error = [&](const Coder &coder, const Frame &f) {
      double e = 0;
      for (int p = 0; p < layout.blocks * layout.block_length; ++p) {
        const double d = static_cast<double>(f.x[p]) - coder.state->reconstruction.shape[p];
        e += static_cast<double>(f.w[p]) * f.w[p] * d * d;
      }
      return e;
    };
    if (type == kLongType) {
      EXPECT_EQ(WordsOf(layout, frame_deeper.indices), WordsOf(layout, frame.indices));
      continue;
    }
    EXPECT_LT(shape_error(deeper, frame_deeper), shape_error(plain, frame));
    Frame rebuilt = frame;
    ExpectDecoderRebuildsEncoder(deeper, false, rebuilt);
  }
}

}  // namespace
}  // namespace vqf
