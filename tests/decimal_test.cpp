/*
 * Runs a table of texts through ParseDecimal and checks, row by row, both the returned verdict and
 * what the output argument holds afterwards.
 */
#include "tools/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace vqf::tools {
namespace {

// The options' numbers are read as strtoll reads them, whole text only,
// within the caller's range.
TEST(ParseDecimal, TakesWholeNumbersWithinTheRangeOnly) {
  struct Case {
    const char *text;
    // Both bounds are inclusive: with highest 100, "100" is taken and "101" refused.
    long long lowest, highest;
    bool taken;
    // Compared only in rows with taken true; the 0 in refused rows is a filler.
    long long value;
  } cases[] = {
      {"48", 0, 100, true, 48},
      {"0", 0, 100, true, 0},
      {"100", 0, 100, true, 100},
      {"101", 0, 100, false, 0},
      {"-1", 0, 100, false, 0},
      {"-1", -1, 1, true, -1},
      {"+7", 0, 100, true, 7},
      {" \t7", 0, 100, true, 7},
      {"007", 0, 100, true, 7},
      {"4294967295", 0, 4294967295LL, true, 4294967295LL},
      {"4294967296", 0, 4294967295LL, false, 0},
      {"-1000000", -1000000, 1000000, true, -1000000},
      {"99999999999999999999999999", 0, 4294967295LL, false, 0},
      {"-99999999999999999999999999", -4294967295LL, 0, false, 0},
      {"", 0, 100, false, 0},
      {" ", 0, 100, false, 0},
      {"-", -100, 100, false, 0},
      {"+", 0, 100, false, 0},
      {"7 ", 0, 100, false, 0},
      {"7x", 0, 100, false, 0},
      {"0x10", 0, 100, false, 0},
      {"1e2", 0, 1000, false, 0},
      {"--7", -100, 100, false, 0},
      {"4.0", 0, 100, false, 0},
  };
  for (const Case &c : cases) {
    // The quotes keep the empty and blank texts visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Set afresh for each row to a number no row expects, so a write on refusal, such as 7 from
    // "7x", shows.
    long long value = -12345;
    EXPECT_EQ(ParseDecimal(c.text, c.lowest, c.highest, value), c.taken);
    EXPECT_EQ(value, c.taken ? c.value : -12345);
  }
}

}  // namespace
}  // namespace vqf::tools
