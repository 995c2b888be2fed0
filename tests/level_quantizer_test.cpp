#include "vq/level_quantizer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/test_support.h"

namespace vqf {
namespace {

const LevelRange kFrame = {13000.f, 13000.f / 255.f, 100.f};
const LevelRange kSub = {4500.f, 4500.f / 31.f, 100.f};

TEST(MuLaw, ExpandUndoesCompressAndBothClip) {
  for (double v : {-13000.0, -4000.0, -1.0, -1e-3, 0.0, 1e-3, 0.5, 37.0, 1176.7, 9999.0, 13000.0}) {
    SCOPED_TRACE(v);
    EXPECT_NEAR(MuLawExpand(MuLawCompress(v, 13000, 100), 13000, 100), v, 1e-9 * (1 + std::fabs(v)));
  }
  // Half of the compressed range is reached at (sqrt(1 + mu) - 1) / mu of the input range.
  EXPECT_NEAR(MuLawCompress(13000 * (std::sqrt(101.0) - 1) / 100, 13000, 100), 6500, 1e-9);
  EXPECT_DOUBLE_EQ(MuLawCompress(2e6, 4500, 100), 4500);
  EXPECT_DOUBLE_EQ(MuLawCompress(-2e6, 4500, 100), -4500);
  EXPECT_DOUBLE_EQ(MuLawExpand(4600, 4500, 100), 4500);
  EXPECT_DOUBLE_EQ(MuLawExpand(-4600, 4500, 100), -4500);
}

TEST(LevelQuantizer, RangesComeFromTheMode) {
  test::ModeSetup s(0, 44, 48);
  const LevelRange frame = FrameLevelRange(s.mode), sub = SubLevelRange(s.mode);
  EXPECT_EQ(frame.limit, kFrame.limit);
  EXPECT_EQ(frame.step, kFrame.step);
  EXPECT_EQ(frame.mu, kFrame.mu);
  EXPECT_EQ(sub.limit, kSub.limit);
  EXPECT_EQ(sub.step, kSub.step);
  EXPECT_EQ(sub.mu, kSub.mu);
}

// x just above the lower edge of cell 100 (in the compressed domain) is in
// cell 100, just below it in cell 99: the index truncates, it does not round.
double CellEdge(const LevelRange &r, int index) {
  return MuLawExpand(index * static_cast<double>(r.step), r.limit, r.mu);
}

TEST(LevelQuantizer, IndexOfEdgeCases) {
  struct Case {
    const char *name;
    double x;
    const LevelRange *range;
    NegativeLevel negative;
    int index;
  };
  const Case cases[] = {
      {"silence", 0.0, &kFrame, NegativeLevel::kRaiseToZero, 0},
      {"frame level at the limit", 13000.0, &kFrame, NegativeLevel::kRaiseToZero, 255},
      {"frame level above the limit", 1e9, &kFrame, NegativeLevel::kRaiseToZero, 255},
      {"block level at the limit", 4500.0, &kSub, NegativeLevel::kKeep, 31},
      {"block level above the limit", 1e9, &kSub, NegativeLevel::kKeep, 31},
      {"negative level raised", -300.0, &kFrame, NegativeLevel::kRaiseToZero, 0},
      {"negative level kept, truncated toward zero", -300.0, &kSub, NegativeLevel::kKeep, -13},
      {"just above a cell edge", CellEdge(kFrame, 100) * (1 + 1e-6), &kFrame, NegativeLevel::kRaiseToZero, 100},
      {"just below a cell edge", CellEdge(kFrame, 100) * (1 - 1e-6), &kFrame, NegativeLevel::kRaiseToZero, 99},
      {"small block level", CellEdge(kSub, 3) * (1 + 1e-6), &kSub, NegativeLevel::kKeep, 3},
      // What damaged tables can make of a level: every index stays defined.
      {"not a number", std::nan(""), &kFrame, NegativeLevel::kRaiseToZero, 0},
      {"not a number kept", std::nan(""), &kSub, NegativeLevel::kKeep, 0},
      {"infinite", INFINITY, &kFrame, NegativeLevel::kRaiseToZero, 255},
      {"minus infinity kept", -INFINITY, &kSub, NegativeLevel::kKeep, -31},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuantizeLevel(c.x, *c.range, c.negative).index, c.index);
  }
}

// Every index decodes to a level that quantizes back to the same index, and
// the encoder's decoded level and scale are bit for bit the decoder's.
TEST(LevelQuantizer, EveryIndexRoundTripsThroughItsDecodedLevel) {
  for (const LevelRange *range : {&kFrame, &kSub}) {
    const int levels = static_cast<int>(std::lround(range->limit / range->step)) + 1;
    for (int i = 0; i < levels; ++i) {
      SCOPED_TRACE(testing::Message() << "limit " << range->limit << " index " << i);
      const QuantizedLevel decoded = DecodeLevel(i, *range);
      const QuantizedLevel again = QuantizeLevel(decoded.decoded * 1024.0, *range, NegativeLevel::kKeep);
      EXPECT_EQ(again.index, i);
      EXPECT_EQ(again.decoded, decoded.decoded);
      EXPECT_EQ(again.scale, decoded.scale);
      EXPECT_NEAR(decoded.scale * (decoded.decoded * 1024 + 0.1), 1024, 1e-3);
    }
  }
}

TEST(LevelQuantizer, TopCellDecodesToTheLimitAndSilenceToTheFirstCellCentre) {
  EXPECT_FLOAT_EQ(DecodeLevel(255, kFrame).decoded * 1024, 13000);
  EXPECT_FLOAT_EQ(DecodeLevel(31, kSub).decoded * 1024, 4500);
  const QuantizedLevel silent = QuantizeLevel(0.0, kFrame, NegativeLevel::kRaiseToZero);
  const double centre = MuLawExpand(0.5 * kFrame.step, 13000, 100);
  EXPECT_FLOAT_EQ(silent.decoded, static_cast<float>(centre / 1024));
  EXPECT_FLOAT_EQ(silent.scale, static_cast<float>(1024 / (centre + 0.1)));
}

}  // namespace
}  // namespace vqf
