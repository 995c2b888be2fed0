#include "tools/decimal.h"

namespace vqf::tools {
namespace {

// Magnitudes from here on are beyond any range the tools ask for; reading
// stops growing the value there, so that no digit string can overflow it.
constexpr unsigned long long kMagnitudeCap = 100000000000000000ULL;  // 1e17

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParseDecimal(const char *text, long long lowest, long long highest, long long &value) {
  const char *p = text;
  while (IsSpace(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  const char *digits = p;
  unsigned long long magnitude = 0;
  for (; IsDigit(*p); ++p)
    if (magnitude < kMagnitudeCap) magnitude = magnitude * 10 + static_cast<unsigned long long>(*p - '0');
  if (p == digits || *p != '\0' || magnitude >= kMagnitudeCap) return false;
  const long long number = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (number < lowest || number > highest) return false;
  value = number;
  return true;
}

}  // namespace vqf::tools
