// Bounded joins of C strings for the names and paths a start builds. They
// stand in for snprintf("%s%s..."): the printf machinery is large and lies
// apart from the rest of libc a run uses, so one formatted name at start
// maps some 150 KiB of libc that nothing else touches.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace vqf {

// Writes the parts one after another into destination (size bytes with the
// NUL, size > 0), cut where the room ends, always NUL-terminated. True when
// every byte fit.
bool JoinBounded(char *destination, std::size_t size, std::initializer_list<std::string_view> parts);

}  // namespace vqf
