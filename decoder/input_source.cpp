#include "decoder/input_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>


namespace vqf {
namespace {

// Reads of a regular file bring this much at once (many frames), so that
// decoding in order costs one pread per window, not one per frame.
constexpr std::size_t kFileWindowBytes = std::size_t{1} << 16;
// A forward input reads in steps of this size.
constexpr std::size_t kForwardReadBytes = std::size_t{1} << 16;

}  // namespace

InputSource::~InputSource() { Close(); }

void InputSource::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  window_.clear();
  window_.shrink_to_fit();
  window_start_ = 0;
  forward_ = memory_ = size_known_ = false;
  size_ = 0;
  error_ = 0;
  error_offset_ = 0;
}

bool InputSource::OpenMemory(const void *data, std::size_t size) {
  Close();
  try {
    const auto *begin = static_cast<const uint8_t *>(data);
    window_.assign(begin, begin + size);
  } catch (const std::bad_alloc &) {
    return false;
  }
  memory_ = size_known_ = true;
  size_ = size;
  return true;
}

bool InputSource::OpenDescriptor(int fd) {
  Close();
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  struct stat info;
  if (::fstat(own, &info) != 0) {
    const int error = errno;
    ::close(own);
    errno = error;
    return false;
  }
  fd_ = own;
  if (S_ISREG(info.st_mode)) {
    size_known_ = true;
    size_ = static_cast<uint64_t>(info.st_size);
  } else {
    forward_ = true;
  }
  return true;
}

std::size_t InputSource::Fetch(uint64_t offset, std::size_t count, const uint8_t *&bytes) {
  bytes = nullptr;
  count = std::min(count, kMaxFetch);
  if (size_known_) {
    if (offset >= size_) return 0;
    count = static_cast<std::size_t>(std::min<uint64_t>(count, size_ - offset));
  }
  if (forward_ && offset < window_start_) return 0;
  const uint64_t window_end = window_start_ + window_.size();
  if (!memory_ && (offset < window_start_ || offset + count > window_end)) Refill(offset, count);
  const uint64_t end = window_start_ + window_.size();
  if (offset < window_start_ || offset >= end) return 0;
  bytes = window_.data() + (offset - window_start_);
  return static_cast<std::size_t>(std::min<uint64_t>(count, end - offset));
}

// Brings [offset, offset + count) into the window as far as the input
// holds it; false when it holds less.
bool InputSource::Refill(uint64_t offset, std::size_t count) {
  if (forward_) {
    // Keep the bytes from offset on, drop what lies before it.
    if (offset > window_start_) {
      const uint64_t drop = std::min<uint64_t>(offset - window_start_, window_.size());
      window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
      window_start_ += drop;
    }
    return ReadForward(offset + count);
  }
  const std::size_t want = std::max(count, static_cast<std::size_t>(std::min<uint64_t>(kFileWindowBytes, size_ - offset)));
  try {
    window_.resize(want);
  } catch (const std::bad_alloc &) {
    window_.clear();
    return false;
  }
  window_start_ = offset;
  std::size_t have = 0;
  while (have < want) {
    const ssize_t got = ::pread(fd_, window_.data() + have, want - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = errno;
      error_offset_ = offset + have;
      break;
    }
    if (got == 0) {
      // The file shrank since it was opened: it ends here now.
      size_ = offset + have;
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  window_.resize(have);
  return have >= count;
}

// Reads until the window reaches end or the input ends.
bool InputSource::ReadForward(uint64_t end) {
  while (window_start_ + window_.size() < end) {
    const std::size_t at = window_.size();
    const std::size_t step = std::max<std::size_t>(kForwardReadBytes, static_cast<std::size_t>(end - window_start_ - at));
    try {
      window_.resize(at + step);
    } catch (const std::bad_alloc &) {
      window_.resize(at);
      return false;
    }
    const ssize_t got = ::read(fd_, window_.data() + at, step);
    if (got < 0 && errno == EINTR) {
      window_.resize(at);
      continue;
    }
    if (got <= 0) {
      window_.resize(at);
      if (got < 0) {
        error_ = errno;
        error_offset_ = window_start_ + at;
      }
      size_known_ = true;
      size_ = window_start_ + at;
      return false;
    }
    window_.resize(at + static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace vqf
