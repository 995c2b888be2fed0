#include "decoder/frame_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/test_support.h"

namespace vqf {
namespace {

// Fields of every width 0 .. 32 from every bit offset within a byte, against
// the bit-at-a-time reader; the last field ends on the buffer's last bit, so
// that a read past the data shows up under the sanitizers.
TEST(StreamBitReader, EveryWidthFromEveryOffsetMatchesBitwiseReading) {
  std::mt19937 rng(4242);
  std::vector<uint8_t> bytes(64);
  for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
  for (int offset = 0; offset < 8; ++offset) {
    for (int width = 0; width <= 32; ++width) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", width " << width);
      StreamBitReader reader(bytes.data(), static_cast<uint64_t>(offset));
      test::BitReader reference(bytes, 0);
      reference.Read(offset);
      for (int k = 0; k < 3; ++k) ASSERT_EQ(reader.Read(width), reference.Read(width));
      const std::size_t end = 8 * bytes.size() - static_cast<std::size_t>(width);
      StreamBitReader last(bytes.data(), end);
      test::BitReader last_reference(bytes, end / 8);
      last_reference.Read(static_cast<int>(end % 8));
      ASSERT_EQ(last.Read(width), last_reference.Read(width));
    }
  }
}

// A run of mixed widths, as a frame's fields follow one another.
TEST(StreamBitReader, MixedWidthRunMatchesBitwiseReading) {
  std::mt19937 rng(77);
  std::vector<uint8_t> bytes(4096);
  for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
  StreamBitReader reader(bytes.data(), 3);
  test::BitReader reference(bytes, 0);
  reference.Read(3);
  uint64_t used = 3;
  while (true) {
    const int width = static_cast<int>(rng() % 33);
    if (used + static_cast<uint64_t>(width) > 8 * bytes.size()) break;
    ASSERT_EQ(reader.Read(width), reference.Read(width)) << "at bit " << used;
    used += static_cast<uint64_t>(width);
  }
}

}  // namespace
}  // namespace vqf
