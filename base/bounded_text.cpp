/*
 * Copies the parts through one running byte count, cutting each to the room left.
 */
#include "base/bounded_text.h"

#include <cstring>

namespace vqf {

bool JoinBounded(char *destination, std::size_t size, std::initializer_list<std::string_view> parts) {
  std::size_t used = 0;
  bool fit = true;
  for (std::string_view part : parts) {
    // used stays at most size - 1, so this cannot wrap.
    const std::size_t room = size - 1 - used;
    const std::size_t take = part.size() < room ? part.size() : room;
    std::memcpy(destination + used, part.data(), take);
    used += take;
    fit = fit && take == part.size();
  }
  destination[used] = '\0';
  return fit;
}

}  // namespace vqf
