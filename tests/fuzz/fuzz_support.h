// Helpers of the libFuzzer targets: the fuzzed bytes as a file that the
// code under test opens by path or descriptor, without touching the disk.
#pragma once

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

// A cheap hash of the bytes, to pick a variant without taking bytes away
// from the input's own layout.
inline uint32_t Hash(const uint8_t *data, std::size_t size) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace vqf::fuzz
