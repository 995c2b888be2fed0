/*
 * Loops over the POSIX write calls until all bytes are out, and finds out whether a descriptor can
 * be patched later.
 */
#include "stream/fd_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vqf {

bool WriteAll(int fd, const void *data, std::size_t count) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (count > 0) {
    ssize_t written = ::write(fd, p, count);
    if (written < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, so a descriptor that takes nothing cannot loop forever.
    if (written <= 0) return false;
    p += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool WriteAllAt(int fd, const void *data, std::size_t count, off_t offset) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (count > 0) {
    ssize_t written = ::pwrite(fd, p, count, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    p += written;
    // pwrite() does not move the descriptor, so the offset must advance in step with p after a
    // short write.
    offset += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

off_t PatchableOffset(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return -1;
  // lseek() itself gives -1 on a pipe or socket, which is already the answer for not patchable.
  return ::lseek(fd, 0, SEEK_CUR);
}

}  // namespace vqf
