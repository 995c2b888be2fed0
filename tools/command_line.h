// What the command-line tools share in reading their arguments: getopt_long
// for the options (--opt=value, --, bundled short options, abbreviations of
// long ones), and one line on standard error for whatever it refuses.
#pragma once

#include <getopt.h>

#include <string>

namespace vqf::tools {

// The exit status of a command line a tool refuses.
constexpr int kUsageStatus = 2;

// Prints "tool: what; try --help" on standard error and returns kUsageStatus.
int UsageError(const char *tool, const std::string &what);

// For getopt_long's '?' or ':' (its short options begin with ':' and
// opterr is 0): names the option it refused and why, through UsageError.
// longs is its table; a long option with a short form has that letter as
// its val, the others values above any character.
int RefusedOption(const char *tool, int refused, char **argv, const option *longs);

// Warns on standard error when VQF_SIMD holds a value that caps nothing
// because no cap has that name (a misspelt "portable"): the kernels would
// otherwise be the widest, silently.
void WarnAboutSimdSetting(const char *tool);

}  // namespace vqf::tools
