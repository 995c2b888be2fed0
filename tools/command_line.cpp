#include "tools/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cpu_features.h"
#include "tools/signal_cleanup.h"

namespace vqf::tools {

int UsageError(const char *tool, const std::string &what) {
  std::fprintf(stderr, "%s: %s; try --help\n", tool, what.c_str());
  return kUsageStatus;
}

namespace {

bool IsLongOptionValue(const option *longs, int value) {
  for (const option *o = longs; o->name != nullptr; ++o)
    if (o->flag == nullptr && o->val == value) return true;
  return false;
}

// The option as the command line gave it, without an "=value".
std::string GivenLongOption(const char *argument) {
  const char *equals = std::strchr(argument, '=');
  return equals == nullptr ? argument : std::string(argument, static_cast<std::size_t>(equals - argument));
}

// The long options that begin with what was given, "--a, --b" (getopt_long
// takes an abbreviation that begins only one).
std::string LongOptionsBeginning(const option *longs, const std::string &given) {
  std::string names;
  for (const option *o = longs; o->name != nullptr; ++o)
    if (std::strncmp(o->name, given.c_str() + 2, given.size() - 2) == 0)
      names += (names.empty() ? "--" : ", --") + std::string(o->name);
  return names;
}

}  // namespace

// getopt_long leaves optind past a long option it refuses, and past a short
// one only when it ended its argument: an unknown short option is named by
// optopt alone, since argv[optind - 1] may then be an earlier argument.
int RefusedOption(const char *tool, int refused, char **argv, const option *longs) {
  const char *last = argv[optind - 1];
  const bool long_form = std::strncmp(last, "--", 2) == 0;
  if (refused == ':') {
    const std::string name = long_form ? GivenLongOption(last) : std::string("-") + static_cast<char>(optopt);
    return UsageError(tool, name + " needs a value");
  }
  if (optopt == 0) {
    const std::string given = GivenLongOption(last);
    const std::string candidates = long_form ? LongOptionsBeginning(longs, given) : "";
    if (candidates.find(',') != std::string::npos)
      return UsageError(tool, given + " is short for more than one option (" + candidates + ")");
    return UsageError(tool, "unknown option " + given);
  }
  if (long_form && IsLongOptionValue(longs, optopt))
    return UsageError(tool, GivenLongOption(last) + " takes no value");
  return UsageError(tool, std::string("unknown option -") + static_cast<char>(optopt));
}

int ReadOptions(int argc, char **argv, const OptionTable &table, void (*usage)(std::FILE *),
                const std::string &version_text, const std::function<bool(int, const char *)> &take) {
  if (argc == 1) {
    usage(stderr);
    return kUsageStatus;
  }
  opterr = 0;
  optind = 0;  // from the start: getopt_long keeps its place between calls
  for (int c; (c = getopt_long(argc, argv, table.shorts, table.longs, nullptr)) != -1;) {
    if (c == '?' || c == ':') return RefusedOption(table.tool, c, argv, table.longs);
    if (c == 'h') {
      usage(stdout);
      return 0;
    }
    if (c == table.version) {
      std::fputs(version_text.c_str(), stdout);
      return 0;
    }
    if (!take(c, optarg)) return kUsageStatus;
  }
  return -1;
}

int WorkersFor(int asked) {
  if (asked > 0) return asked;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp(processors, 1L, static_cast<long>(kMaxWorkers)));
}

void WarnAboutSimdSetting(const char *tool) {
  const char *setting = std::getenv("VQF_SIMD");
  if (SimdCapNamed(setting) != SimdCap::kUnknown) return;
  std::fprintf(stderr,
               "%s: warning: VQF_SIMD=\"%s\" is none of portable, sse2 and avx2: the widest kernels the "
               "processor has run\n",
               tool, setting);
}

}  // namespace vqf::tools
