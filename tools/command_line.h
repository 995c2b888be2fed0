// What the command-line tools share in reading their arguments: getopt_long
// for the options (--opt=value, --, bundled short options, abbreviations of
// long ones), and one line on standard error for whatever it refuses.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <functional>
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

// A tool's options as getopt_long reads them.
struct OptionTable {
  const char *tool;     // the name its messages begin with
  const char *shorts;   // getopt_long's short options, beginning with ':'
  const option *longs;  // holding {"help", ..., 'h'} and {"version", ..., version}
  int version;          // the value of --version
};

// Reads the options of argv from the first, whatever an earlier parse read:
// no arguments at all print the usage on standard error; -h prints it on
// standard output and --version prints version_text; a refused option is
// one line (RefusedOption); every other option goes to take with its value
// (null for none), which prints the line that refuses it and returns false.
// Returns -1 to go on, with optind at the first name; else the exit status:
// 0 after -h or --version, kUsageStatus for what was refused.
int ReadOptions(int argc, char **argv, const OptionTable &table, void (*usage)(std::FILE *),
                const std::string &version_text, const std::function<bool(int, const char *)> &take);

// The workers of "-j N": N, or for 0 one per processor on line (at least
// 1, at most kMaxWorkers).
int WorkersFor(int asked);

// Warns on standard error when VQF_SIMD holds a value that caps nothing
// because no cap has that name (a misspelt "portable"): the kernels would
// otherwise be the widest, silently.
void WarnAboutSimdSetting(const char *tool);

}  // namespace vqf::tools
