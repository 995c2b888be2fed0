// fstat through an empty path of this program's own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace vqf {

// glibc's fstat is fstatat(fd, "", info, AT_EMPTY_PATH) with the "" in
// glibc's own read-only data, which the kernel then reads from user memory:
// that one fault maps 64 KiB of libc's tables that a run needs for nothing
// else. The same call with an empty string of the caller's, in pages the
// run has mapped anyway.
inline int FileStatus(int fd, struct stat *info) {
  static const char kNoPath[] = "";
  return ::fstatat(fd, kNoPath, info, AT_EMPTY_PATH);
}

}  // namespace vqf
