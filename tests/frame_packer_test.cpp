/*
 * Pins down the bit layout of a frame and the writer built on it. VisitFrameFields walks the
 * fields that a window type uses, and the tests pass it different callbacks to sum widths, fill in
 * random values or read a written file back. The write path goes from FrameIndices through
 * wr_istrm and a BitWriter into a temporary file, which is read only after the writer is closed.
 * WindowType has to be set before a walk, since it decides which fields follow.
 */
#include "stream/frame_packer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "stream/frame_layout.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

using test::ModeSetup;

TEST(FrameLayout, EveryWindowTypeFillsExactlyTheFrameBits) {
  for (const test::ModeCase &c : test::AllModeCases()) {
    const ModeRecord &r = ModeRecordAt(c.record);
    ModeSetup s(c.channel_mode, r.SamplingRateCode, r.BitratePerChannel);
    for (int type = 0; type <= kMaxWindowType; ++type)
      EXPECT_EQ(FrameBitCount(s.mode, *s.tables, type), s.mode.FrameBits)
          << test::ModeCaseName(c) << " type " << type;
  }
}

// The field values stay zero because only the widths and the number of visits per name are
// collected.
std::map<std::string, std::pair<int, int>> FieldTotals(const ModeSetup &s, int window_type) {
  FrameIndices f{};
  f.WindowType = window_type;
  std::map<std::string, std::pair<int, int>> totals;  // name -> (fields, bits)
  VisitFrameFields(s.mode, *s.tables, f, [&](int32_t &, int width, const char *name, int) {
    ++totals[name].first;
    totals[name].second += width;
  });
  return totals;
}

TEST(FrameLayout, LongFrameAtEightKilohertzMono) {
  ModeSetup s(0, 8, 8);
  auto t = FieldTotals(s, 0);
  EXPECT_EQ(t["WindowType"].second, 4);
  // The widths checked in this test add up to the whole 512-bit frame: 4 + 424 + 18 + 1 + 8 + 15 +
  // 28 + 8 + 6.
  EXPECT_EQ(t["shape0"].second + t["shape1"].second, 424);
  EXPECT_EQ(t["forward"], std::make_pair(3, 18));
  EXPECT_EQ(t["forwardAR"].second, 1);
  EXPECT_EQ(t["gain_l"].second, 8);
  EXPECT_EQ(t["lsp0"].second + t["lsp1"].second + t["lsp2"].second, 1 + 5 + 3 * 3);
  EXPECT_EQ(t["codebook0_pit"].second + t["codebook1_pit"].second, 28);
  EXPECT_EQ(t["index_pitch"].second, 8);
  EXPECT_EQ(t["index_pgain"].second, 6);
}

TEST(FrameLayout, ShortFrameCarriesEveryBlockAndNoPeakComponent) {
  ModeSetup s(1, 44, 48);
  auto t = FieldTotals(s, 2);
  EXPECT_EQ(t["forward"].first, 16 * 2);
  EXPECT_EQ(t["forwardAR"].first, 16 * 2);
  EXPECT_EQ(t["power"].first, 2);
  EXPECT_EQ(t["subpower"].first, 32);
  // count() is used because operator[] would insert the missing names.
  EXPECT_EQ(t.count("codebook0_pit") + t.count("index_pitch") + t.count("gain_l"), 0u);
  auto medium = FieldTotals(s, 7);
  EXPECT_EQ(medium["forward"].first, 4 * 2 * 2);
  EXPECT_EQ(medium["subpower"].first, 8);
}

// Fills every field with a random value that fits its width.
void RandomFrame(const ModeSetup &s, int window_type, std::mt19937 &rng, FrameIndices &f) {
  // Clearing first leaves the fields this type does not use at zero, which the later memcmp of
  // whole structs relies on.
  f = FrameIndices{};
  f.WindowType = window_type;
  VisitFrameFields(s.mode, *s.tables, f, [&](int32_t &value, int width, const char *name, int) {
    // WindowType is skipped because changing it would change the layout being walked. A 7-bit
    // field gets 0 to 127.
    if (std::strcmp(name, "WindowType") != 0) value = static_cast<int32_t>(rng() & ((1u << width) - 1u));
  });
}

// Frames of every family in a row, read back field by field: the layout
// that writes is the layout that reads, and frames follow bit-exactly with
// no padding (371-bit frames at 11 kHz / 8 kbit/s are not byte-aligned).
TEST(FramePacker, FramesReadBackWithoutAlignment) {
  ModeSetup s(0, 11, 8);
  Status status;
  test::TempFile file;
  BitWriter writer;
  OpenBitWriter(writer, DescriptorSink(file.fd()), status);
  std::mt19937 rng(7);
  const int types[] = {0, 1, 2, 3, 4, 7, 8, 5, 6};
  std::vector<FrameIndices> frames(std::size(types));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    RandomFrame(s, types[i], rng, frames[i]);
    wr_istrm(status, s.mode, *s.tables, frames[i], writer);
  }
  EXPECT_EQ(writer.total_bits, frames.size() * 371u);
  CloseBitWriter(writer);
  const auto bytes = test::ReadFileBytes(file.path());
  // Nine frames make 3339 bits, so 417 full bytes and 3 bits in a last one: 418 bytes.
  EXPECT_EQ(bytes.size(), (frames.size() * 371 + 7) / 8);

  test::BitReader reader(bytes, 0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(reader.position(), i * 371u);
    FrameIndices back{};
    // The walk starts with window type 0 in back; the type read as the first field then selects
    // the rest.
    ASSERT_TRUE(VisitFrameFields(s.mode, *s.tables, back, [&](int32_t &value, int width, const char *, int) {
      value = static_cast<int32_t>(reader.Read(width));
    }));
    EXPECT_EQ(std::memcmp(&back, &frames[i], sizeof back), 0) << "frame " << i;
  }
}

TEST(FramePacker, OverflowingFieldIsTracedAndCutToItsWidth) {
  ModeSetup s(0, 8, 8);
  std::string trace;
  Status status;
  status.trace = [](void *context, const char *line) { *static_cast<std::string *>(context) += line; };
  status.trace_context = &trace;
  test::TempFile file;
  BitWriter writer;
  OpenBitWriter(writer, DescriptorSink(file.fd()), status);
  FrameIndices f{};
  // 200 is 11001000 in binary; its low 7 bits, 1001000, are 72, the value read back below.
  f.shape0[0] = 200;  // 7-bit field
  wr_istrm(status, s.mode, *s.tables, f, writer);
  CloseBitWriter(writer);
  EXPECT_EQ(trace, "shape0 0, 7 200\n");
  EXPECT_EQ(status.ErrorFlag, 0);
  const auto bytes = test::ReadFileBytes(file.path());
  test::BitReader reader(bytes, 0);
  // Skips the 4-bit window type that precedes shape0.
  reader.Read(4);
  EXPECT_EQ(reader.Read(7), 200u & 0x7f);
}

}  // namespace
}  // namespace vqf
