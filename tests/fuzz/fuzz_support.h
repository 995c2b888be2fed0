// Helpers of the libFuzzer targets: the fuzzed bytes as a file that the
// code under test opens by path or descriptor, without touching the disk.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vqf::fuzz {

// An anonymous in-memory file holding the bytes, rewound; closed on scope
// exit. path() names it for code that opens by path.
class MemoryFile {
 public:
  MemoryFile(const uint8_t *data, std::size_t size) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
    for (std::size_t at = 0; fd_ >= 0 && at < size;) {
      const ssize_t put = ::write(fd_, data + at, size - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    if (fd_ >= 0) ::lseek(fd_, 0, SEEK_SET);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;
  int fd() const { return fd_; }
  const char *path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// The bytes in a pipe whose writing end is closed, so that a reader meets
// them as a stream (the pipe holds 64 KiB, what the fuzzer gives at most;
// the rest is cut). path() names the reading end.
class PipedBytes {
 public:
  PipedBytes(const uint8_t *data, std::size_t size) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    for (std::size_t at = 0; at < size;) {
      const ssize_t put = ::write(fds_[1], data + at, size - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(fds_[1]);
    path_ = "/proc/self/fd/" + std::to_string(fds_[0]);
  }
  ~PipedBytes() {
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  PipedBytes(const PipedBytes &) = delete;
  PipedBytes &operator=(const PipedBytes &) = delete;
  const char *path() const { return path_.c_str(); }

 private:
  int fds_[2] = {-1, -1};
  std::string path_;
};

// A cheap hash of the bytes, to pick a variant without taking bytes away
// from the input's own layout.
inline uint32_t Hash(const uint8_t *data, std::size_t size) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace vqf::fuzz
