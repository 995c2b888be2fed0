// Whole decimal numbers of the command lines.
#pragma once

namespace vqf::tools {

// Reads text as strtoll reads a base-10 number (white space, an optional
// sign, at least one digit) with nothing after it, and stores it in value
// when it lies within lowest .. highest. False, value untouched, for any
// other text, a number out of the range included. Done by hand because
// strtoll is libc's locale-aware reader: its code and character tables
// lie where nothing else a run does reaches, so the one call to read an
// option maps some 64 KiB of libc that the run otherwise never touches.
bool ParseDecimal(const char *text, long long lowest, long long highest, long long &value);

}  // namespace vqf::tools
