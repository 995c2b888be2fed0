// Writing to the host's file descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vqf {

// Writes all count bytes, retrying short writes and EINTR. False on a real
// write error.
bool WriteAll(int fd, const void *data, std::size_t count);

// The same at an absolute offset with pwrite(), leaving the descriptor's
// own offset alone.
bool WriteAllAt(int fd, const void *data, std::size_t count, off_t offset);

// The descriptor's offset when bytes written to it can be patched later in
// place: it must seek and must not be in append mode (where Linux pwrite()
// appends instead of writing at the offset). -1 otherwise (pipes, sockets).
off_t PatchableOffset(int fd);

}  // namespace vqf
