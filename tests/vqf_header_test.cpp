/*
 * Checks the VQF header writer against exact bytes. HeaderFields go through WriteHeader into a
 * temporary file, and the bytes read back are compared with HeaderSize and with the positions the
 * BitWriter recorded. The name suffix and data size rules are tested directly, without writing a
 * file.
 */
#include "stream/vqf_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/test_support.h"

namespace vqf {
namespace {

// The length is never negative, so Text("") gives a chunk that is present with length 0, unlike
// the -1 that leaves a chunk out.
HeaderText Text(const char *s) { return {s, static_cast<int>(std::strlen(s))}; }

std::vector<uint8_t> WrittenHeader(const HeaderFields &fields, BitWriter *positions = nullptr) {
  Status status;
  test::TempFile file;
  BitWriter writer;
  OpenBitWriter(writer, DescriptorSink(file.fd()), status);
  WriteHeader(writer, fields);
  // Copied before the close, so the caller sees the positions as WriteHeader left them.
  if (positions != nullptr) *positions = writer;
  CloseBitWriter(writer);
  return test::ReadFileBytes(file.path());
}

TEST(VqfHeader, SmallMonoHeaderByteForByte) {
  HeaderFields f{0, 8, 8, 0, Text("a"), Text(""), Text("b"), Text("x"), Text(""), Text("")};
  EXPECT_EQ(HeaderSize(f), 91u);
  BitWriter positions{};
  const auto bytes = WrittenHeader(f, &positions);
  std::string expected("TWIN97012000", 12);
  // The size is big-endian: 0x5b is 91. The explicit lengths here and below keep the embedded zero
  // bytes, at which a plain C string would end.
  expected += std::string("\0\0\0\x5b", 4);
  expected += std::string("COMM\0\0\0\x10\0\0\0\0\0\0\0\x08\0\0\0\x08\0\0\0\0", 24);
  // The literal is split because "\x01a" would be read as one hex escape.
  expected += std::string("NAME\0\0\0\x01" "a", 9);
  expected += std::string("COMT\0\0\0\0", 8);
  expected += std::string("(c) \0\0\0\x01" "b", 9);
  expected += std::string("FILE\0\0\0\x05" "x.vqf", 13);
  expected += std::string("AUTH\0\0\0\0", 8);
  expected += std::string("ALBM\0\0\0\0", 8);
  expected += std::string("DSIZ\0\0\0\x04\0\0\0\0", 12);
  expected += "DATA";
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  // H counts from after its own field through DSIZ: 16 + 91 = 107 bytes, then DATA.
  EXPECT_EQ(bytes.size(), 16u + 91u + 4u);
  // The position is that of the DSIZ value, its last four bytes, not of its tag: 16 + 91 - 4 =
  // 103.
  EXPECT_EQ(positions.dsiz_byte_position, 16u + 91u - 4u);
  EXPECT_EQ(positions.data_start_bits, 8u * bytes.size());
}

TEST(VqfHeader, FileNameSuffixRule) {
  // The suffix is the count of characters to append: 4 for ".vqf", or 0 when the name is empty or
  // already ends so in either case. A bare ".vqf" still gets 4.
  struct Case {
    const char *name;
    int suffix;
  } cases[] = {{"", 0}, {"SONG.VQF", 0}, {"song.vqf", 0}, {"x.VqF", 0}, {"song.vqf2", 4},
               {"a.vq", 4}, {".vqf", 4}, {"song", 4}, {"songvqf", 4}};
  for (const Case &c : cases)
    EXPECT_EQ(FileNameSuffixLength(c.name, static_cast<int>(std::strlen(c.name))), c.suffix) << c.name;
}

TEST(VqfHeader, AbsentChunksAreLeftOutOfLayoutAndSize) {
  HeaderFields f{1, 96, 44, 0, Text("t"), Text("c"), {"", -1}, {"", -1}, {"", -1}, {"", -1}};
  const auto bytes = WrittenHeader(f);
  // Two one-byte texts, 40 bytes for COMM (24) and the heads of NAME and COMT (8 each), and 12 for
  // DSIZ. DSIZ thus starts at 16 + 24 + 9 + 9 = 58.
  EXPECT_EQ(HeaderSize(f), 1u + 1u + 40u + 12u);
  EXPECT_EQ(test::Be32(bytes, 28), 96u);
  EXPECT_EQ(std::string(bytes.begin() + 58, bytes.begin() + 62), "DSIZ");
  EXPECT_EQ(bytes.size(), 16u + HeaderSize(f) + 4u);
}

// The identity of the tables goes, when asked for, between ALBM and DSIZ,
// counted in the header size; DSIZ and DATA follow it as before.
TEST(VqfHeader, TablesIdentityChunkSitsBeforeDsiz) {
  HeaderFields f{0, 8, 8, 0, Text("a"), Text(""), Text("b"), Text("x"), Text(""), Text("")};
  f.has_tables_identity = true;
  f.tables_identity = 0x0123456789abcdefull;
  EXPECT_EQ(HeaderSize(f), 91u + 16u);
  BitWriter positions{};
  const auto bytes = WrittenHeader(f, &positions);
  ASSERT_EQ(bytes.size(), 16u + 107u + 4u);
  EXPECT_EQ(std::string(bytes.begin() + 87, bytes.begin() + 95), std::string("ALBM\0\0\0\0", 8));
  EXPECT_EQ(std::string(bytes.begin() + 95, bytes.begin() + 111),
            std::string("CBID\0\0\0\x08\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
  EXPECT_EQ(std::string(bytes.begin() + 111, bytes.begin() + 115), "DSIZ");
  EXPECT_EQ(positions.dsiz_byte_position, 16u + 107u - 4u);
}

// One more than the whole bytes of data; past the 32-bit field, the 0 of an
// unknown size rather than a wrapped value that would cut the file short.
TEST(VqfHeader, DataSizeFieldCountsBytesAndNeverWraps) {
  const struct {
    uint64_t bits;
    uint32_t field;
  } cases[] = {
      {0, 1},
      {7, 1},
      {8, 2},
      {8 * 1000 + 3, 1001},
      {8ull * 0xFFFFFFFEull + 7, 0xFFFFFFFFu},
      {8ull * 0xFFFFFFFFull, 0},
      {8ull * 0x1FFFFFFFFull, 0},
  };
  // For example, 8003 bits hold 1000 whole bytes, so the field is 1001.
  for (const auto &c : cases) EXPECT_EQ(DataSizeField(c.bits), c.field) << c.bits << " bits";
}

}  // namespace
}  // namespace vqf
