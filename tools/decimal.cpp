#include "tools/decimal.h"

#include <cerrno>
#include <cstdlib>

namespace vqf::tools {

bool ParseDecimal(const char *text, long long lowest, long long highest, long long &value) {
  char *end = nullptr;
  errno = 0;
  const long long number = std::strtoll(text, &end, 10);
  // No digit leaves end at text; a number beyond long long sets ERANGE.
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  if (number < lowest || number > highest) return false;
  value = number;
  return true;
}

}  // namespace vqf::tools
