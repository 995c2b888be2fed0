/*
 * Checks mode parameters, and the tables built from them, against values obtained another way:
 * literal figures, counts of visited positions, or formulas worked out again here. Some tests call
 * DeriveModeParameters directly; the others go through ModeSetup, which supplies the parameters
 * and their tables together. The last test instead carries one key and one set of tables through
 * successive updates. Every test builds its own state, so they can run in any order.
 */
#include "modes/mode_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/test_support.h"

namespace vqf {
namespace {

using test::ModeSetup;

// The kbps field is per channel, while the bit counts cover all channels of a frame. A stereo row
// is not always twice its mono row: at 11/8 FrameBits is 371 for mono and 743 for stereo, so
// neither row can be had from the other by doubling.
struct Expected {
  int rate, kbps, channels;
  int FrameBits, TBIT, TBIT_S, TBIT_M, N_DIV, N_DIV_S, N_DIV_M, CB_LEN, CB_LEN_S, CB_LEN_M, NPIT, PitchSubLength;
  int FwBands;
};

// The published per-mode constants, mono and stereo.
const Expected kExpected[] = {
    {8, 8, 1, 512, 424, 397, 453, 31, 29, 33, 17, 18, 16, 2, 10, 30},
    {8, 8, 2, 1024, 852, 798, 910, 61, 57, 65, 17, 18, 16, 4, 10, 30},
    {11, 8, 1, 371, 269, 252, 308, 20, 18, 22, 26, 29, 24, 3, 10, 30},
    {11, 8, 2, 743, 543, 509, 621, 39, 37, 45, 27, 28, 23, 6, 10, 30},
    {11, 10, 1, 464, 362, 345, 401, 26, 25, 29, 20, 21, 18, 3, 10, 30},
    {11, 10, 2, 928, 728, 694, 806, 52, 50, 58, 20, 21, 18, 6, 10, 30},
    {16, 16, 1, 1024, 902, 905, 961, 65, 65, 69, 16, 16, 15, 4, 15, 30},
    {16, 16, 2, 2048, 1808, 1814, 1926, 130, 130, 138, 16, 16, 15, 8, 15, 30},
    {22, 20, 1, 928, 800, 801, 861, 58, 58, 62, 18, 18, 17, 4, 9, 32},
    {22, 20, 2, 1857, 1605, 1607, 1727, 115, 115, 124, 18, 18, 17, 8, 9, 32},
    {22, 24, 1, 1114, 986, 987, 1047, 71, 71, 75, 15, 15, 14, 4, 9, 32},
    {22, 24, 2, 2229, 1977, 1979, 2099, 142, 142, 150, 15, 15, 14, 8, 9, 32},
    {22, 32, 1, 743, 611, 660, 672, 44, 48, 48, 12, 11, 11, 4, 9, 32},
    {22, 32, 2, 1486, 1226, 1324, 1348, 88, 95, 97, 12, 11, 11, 8, 9, 32},
    {44, 40, 1, 1857, 1697, 1630, 1750, 122, 117, 125, 17, 18, 17, 6, 9, 40},
    {44, 40, 2, 3715, 3399, 3265, 3505, 243, 234, 251, 17, 18, 17, 12, 9, 40},
    {44, 48, 1, 2229, 2069, 2002, 2122, 148, 143, 152, 14, 15, 14, 6, 9, 40},
    {44, 48, 2, 4458, 4142, 4008, 4248, 296, 287, 304, 14, 15, 14, 12, 9, 40},
};

TEST(ModeParameters, DerivedConstantsMatchThePublishedTable) {
  for (const Expected &e : kExpected) {
    SCOPED_TRACE(testing::Message() << e.rate << "/" << e.kbps << " x" << e.channels);
    Status status;
    ModeParameters m{};
    // The channel argument is the count less one and the bitrate is the total over the channels,
    // so the 44/48 stereo row passes 1 and 96.
    DeriveModeParameters(status, e.channels - 1, e.rate, e.kbps * e.channels, 8, m);
    EXPECT_EQ(status.ErrorFlag, 0);
    EXPECT_EQ(m.TotalFrameLength, m.FrameLength * e.channels);
    EXPECT_EQ(m.FrameBits, e.FrameBits);
    EXPECT_EQ(m.TBIT, e.TBIT);
    EXPECT_EQ(m.TBIT_S, e.TBIT_S);
    EXPECT_EQ(m.TBIT_M, e.TBIT_M);
    EXPECT_EQ(m.N_DIV, e.N_DIV);
    EXPECT_EQ(m.N_DIV_S, e.N_DIV_S);
    EXPECT_EQ(m.N_DIV_M, e.N_DIV_M);
    EXPECT_EQ(m.CB_LEN, e.CB_LEN);
    EXPECT_EQ(m.CB_LEN_S, e.CB_LEN_S);
    EXPECT_EQ(m.CB_LEN_M, e.CB_LEN_M);
    EXPECT_EQ(m.NPIT, e.NPIT);
    EXPECT_EQ(m.PitchSubLength, e.PitchSubLength);
    EXPECT_EQ(m.FwBands, e.FwBands);
    EXPECT_EQ(m.FwBandsS, 10);
    EXPECT_EQ(m.FwBandsM, 20);
  }
}

TEST(ModeParameters, SharedVectorLengthsServeBothChannelCounts) {
  // CB_LENmono, CB_LEN_Smono, CB_LEN_Mmono per mode, in the mode order.
  const int expected[kModeCount][3] = {{17, 18, 16}, {27, 29, 24}, {20, 21, 18}, {16, 16, 15}, {18, 18, 17},
                                       {15, 15, 14}, {12, 11, 11}, {17, 18, 17}, {14, 15, 14}};
  // Both channel modes are held to the same row. At 11/8 CB_LEN is 26 in mono and 27 in stereo, so
  // the shared length is 27; for the short family it is 29 and 28, so there the mono figure
  // decides.
  for (int r = 0; r < kModeCount; ++r) {
    for (int channel_mode = 0; channel_mode < 2; ++channel_mode) {
      ModeSetup s(channel_mode, ModeRecordAt(r).SamplingRateCode, ModeRecordAt(r).BitratePerChannel);
      SCOPED_TRACE(r);
      EXPECT_EQ(s.mode.CB_LENmono, expected[r][0]);
      EXPECT_EQ(s.mode.CB_LEN_Smono, expected[r][1]);
      EXPECT_EQ(s.mode.CB_LEN_Mmono, expected[r][2]);
      // The shared length is never shorter than what either channel count uses.
      EXPECT_GE(s.mode.CB_LENmono, s.mode.CB_LEN);
      EXPECT_GE(s.mode.CB_LEN_Smono, s.mode.CB_LEN_S);
      EXPECT_GE(s.mode.CB_LEN_Mmono, s.mode.CB_LEN_M);
    }
  }
}

TEST(ModeParameters, BitSplitGivesTheRemainderToTheFirstSubVectors) {
  ModeSetup s(0, 8, 8);
  const VqFamily &f = s.tables->long_family;
  ASSERT_EQ(f.count, 31);
  int total = 0;
  for (int i = 0; i < f.count; ++i) {
    EXPECT_EQ(f.bits[i], i < 21 ? 14 : 13) << i;  // 424 = 31 x 13 + 21
    EXPECT_EQ(f.width0[i] + f.width1[i], f.bits[i]);
    // The first width takes the odd bit: 14 bits split into 7 and 7, 13 bits into 7 and 6.
    EXPECT_EQ(f.width0[i], (f.bits[i] + 1) / 2);
    total += f.bits[i];
  }
  EXPECT_EQ(total, 424);
  // The offsets hold one entry more than there are sub-vectors; the last one is the end of the
  // final sub-vector, here the whole mono frame of 512 coefficients.
  EXPECT_EQ(f.offset[f.count], 512);
}

// Every family's interleave must visit each coefficient position exactly
// once, or a coefficient would be coded twice and another never.
TEST(ModeParameters, InterleaveTablesArePermutations) {
  for (const test::ModeCase &c : test::AllModeCases()) {
    const ModeRecord &r = ModeRecordAt(c.record);
    ModeSetup s(c.channel_mode, r.SamplingRateCode, r.BitratePerChannel);
    SCOPED_TRACE(test::ModeCaseName(c));
    const VqFamily *families[] = {&s.tables->long_family, &s.tables->short_family, &s.tables->medium_family,
                                  &s.tables->peak_family};
    // Three families each cover the full frame of all channels; the peak family covers only
    // PitchLength values per channel.
    const int sizes[] = {s.mode.TotalFrameLength, s.mode.TotalFrameLength, s.mode.TotalFrameLength,
                         s.mode.Channels * s.mode.PitchLength};
    for (int k = 0; k < 4; ++k) {
      const VqFamily &f = *families[k];
      ASSERT_EQ(f.offset[f.count], sizes[k]) << "family " << k;
      std::vector<int> seen(static_cast<std::size_t>(sizes[k]), 0);
      for (int i = 0; i < sizes[k]; ++i) {
        const int p = f.interleave[i];
        // This has to be an ASSERT, since p indexes the counter array on the next line and a value
        // out of range would write outside it.
        ASSERT_TRUE(p >= 0 && p < sizes[k]) << "family " << k << " element " << i;
        ++seen[static_cast<std::size_t>(p)];
      }
      for (int p = 0; p < sizes[k]; ++p) EXPECT_EQ(seen[static_cast<std::size_t>(p)], 1) << "family " << k << " pos " << p;
    }
  }
}

// The window sines are the floats of their definition taken in extended
// precision, bit for bit, in every mode.
TEST(ModeParameters, WindowSinesAreTheFloatsOfTheExtendedSine) {
  const long double pi = 3.141592653589793238462643383279502884L;
  for (const test::ModeCase &c : test::AllModeCases()) {
    const ModeRecord &r = ModeRecordAt(c.record);
    ModeSetup s(c.channel_mode, r.SamplingRateCode, r.BitratePerChannel);
    SCOPED_TRACE(test::ModeCaseName(c));
    // A denominator of twice the count keeps the angle below pi / 2, so the medium and long tables
    // only rise. The short table's denominator equals its count, so its angle runs on towards pi
    // and the sine rises over the first half and falls over the second.
    const struct {
      const float *table;
      int count;
      long double period;  // the angle's denominator over pi
    } windows[] = {{s.tables->MediumSine, s.mode.MediumLength, 2.0L * s.mode.MediumLength},
                   {s.tables->ShortSine, s.mode.ShortLength, 1.0L * s.mode.ShortLength},
                   {s.tables->LongSine, s.mode.FrameLength, 2.0L * s.mode.FrameLength}};
    for (const auto &w : windows) {
      // Mismatches are counted and checked once per table, so a table that is wrong throughout
      // gives one failure instead of one for every entry.
      int differing = 0;
      for (int i = 0; i < w.count; ++i)
        differing += w.table[i] != static_cast<float>(std::sin((i + 0.5L) * pi / w.period));
      EXPECT_EQ(differing, 0) << "length " << w.count;
    }
  }
}

TEST(ModeParameters, StereoLongInterleaveTakesBothChannelsPerSubVector) {
  ModeSetup s(1, 44, 48);  // N_DIV 296 is even: full rows are rotated
  const VqFamily &f = s.tables->long_family;
  // Element m of sub-vector j: linear ((j + m) mod n) + m n, channel = p mod 2.
  const int n = f.count;
  // Linear positions alternate between the channels. Without the rotation, sub-vector 5 would take
  // 5, 301, 597, all odd and so all from the second channel. With it, p is 5, 302, 599, which
  // gives coefficient 2 of the second channel, 151 of the first and 299 of the second.
  for (int m = 0; m < 3; ++m) {
    const int p = ((5 + m) % n) + m * n;
    EXPECT_EQ(f.interleave[f.offset[5] + m], p / 2 + (p % 2) * 2048);
  }
}

TEST(ModeParameters, ConstantCheckReportsAboveLimitAndNegativeOnly) {
  struct Case {
    int value, limit;
    int flag;
    const char *text;
  } cases[] = {
      {96, 96, 0, ""},
      {97, 96, 1, "cnst_chk(): CB_LEN: 97: Too big. Must be less than 96\n"},
      {-1, 96, 1, "cnst_chk(): CB_LEN: -1: Negative.\n"},
  };
  // A fresh Status for each case keeps an earlier error from leaking into the next. The limit
  // itself is accepted: 96 leaves the flag and the text as they were, and 97 is reported.
  for (const Case &c : cases) {
    Status status;
    cnst_chk(status, c.value, c.limit, "CB_LEN");
    EXPECT_EQ(status.ErrorFlag, c.flag);
    EXPECT_STREQ(status.LastMessage, c.text);
  }
}

TEST(ModeParameters, TablesAreRebuiltOnlyWhenTheModeChanges) {
  auto tables = std::make_unique<ModeTables>();
  ModeKey key;
  Status status;
  ModeParameters a{}, b{};
  DeriveModeParameters(status, 0, 22, 20, 8, a);
  // Both modes have the same rate and channel count, so the change of bitrate alone must bring
  // about the rebuild.
  DeriveModeParameters(status, 0, 22, 24, 8, b);
  EXPECT_TRUE(UpdateModeTables(a, key, *tables));
  EXPECT_FALSE(UpdateModeTables(a, key, *tables));
  EXPECT_TRUE(UpdateModeTables(b, key, *tables));
  // The returned flag alone would not show that the contents changed. The long family's count
  // does, as N_DIV is 58 for the first mode and 71 for the second.
  EXPECT_EQ(tables->long_family.count, b.N_DIV);
}

}  // namespace
}  // namespace vqf
