#include "base/bounded_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vqf {
namespace {

// The parts land one after another, cut at the room, always terminated;
// the result tells whether all of them fit.
TEST(JoinBounded, JoinsPartsAndCutsThemAtTheRoom) {
  struct Case {
    std::size_t size;
    std::initializer_list<std::string_view> parts;
    const char *text;
    bool fit;
  } cases[] = {
      {24, {"../cb/fcd", "4440", "s"}, "../cb/fcd4440s", true},
      {15, {"../cb/fcd", "4440", "s"}, "../cb/fcd4440s", true},  // exactly the room with the NUL
      {14, {"../cb/fcd", "4440", "s"}, "../cb/fcd4440", false},
      {8, {"../cb/fcd", "4440", "s"}, "../cb/f", false},
      {1, {"abc"}, "", false},
      {1, {"", ""}, "", true},
      {6, {"", "ab", "", "cd"}, "abcd", true},
      {6, {std::string_view("/dir/lib.so", 5), "TwinVQ2.cdb"}, "/dir/", false},
      {32, {std::string_view("/dir/lib.so", 5), "TwinVQ2.cdb"}, "/dir/TwinVQ2.cdb", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
    char buffer[40];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(JoinBounded(buffer, c.size, c.parts), c.fit);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[c.size], 'x');  // nothing written past the room
  }
}

}  // namespace
}  // namespace vqf
