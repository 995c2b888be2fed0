// Whole decimal numbers of the command lines.
#pragma once

namespace vqf::tools {

// Reads text as strtoll reads a base-10 number (white space, an optional
// sign, at least one digit) with nothing after it, and stores it in value
// when it lies within lowest .. highest. False, value untouched, for any
// other text, a number out of the range included.
bool ParseDecimal(const char *text, long long lowest, long long highest, long long &value);

}  // namespace vqf::tools
