// Where a stream's bytes come from, held in a window of bounded size
// whatever the input's length: a copy of the caller's memory, a regular
// file read with pread at any offset, or a descriptor that cannot seek (a
// pipe, a terminal, a character device) read forward only. The decoder asks
// for a few bytes at a time (the header once, then one frame), so only the
// window is ever in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vqf {

class InputSource {
 public:
  InputSource() = default;
  ~InputSource();
  InputSource(const InputSource &) = delete;
  InputSource &operator=(const InputSource &) = delete;

  // A copy of size bytes. False when out of memory.
  bool OpenMemory(const void *data, std::size_t size);
  // A duplicate of fd (the caller may close its own): a regular file by
  // pread, anything else forward. False with errno set when fd cannot be
  // duplicated or examined.
  bool OpenDescriptor(int fd);
  void Close();

  // Makes bytes [offset, offset + count) available at *bytes and returns how
  // many of them are: count, or fewer when the input ends (or reading fails,
  // see failed()) inside them; 0 for an offset that a forward input has
  // already passed. count is at most kMaxFetch. The pointer is valid until
  // the next call.
  std::size_t Fetch(uint64_t offset, std::size_t count, const uint8_t *&bytes);

  // True when offset lies behind what a forward input still holds.
  bool Passed(uint64_t offset) const { return forward_ && offset < window_start_; }
  // The input's length is known: memory, a regular file, or a forward input
  // read to its end. size() is then the length, else the bytes read so far.
  bool size_known() const { return size_known_; }
  uint64_t size() const { return size_known_ ? size_ : window_start_ + window_.size(); }
  // A read failed: its errno and the offset it was at.
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  uint64_t error_offset() const { return error_offset_; }
  int descriptor() const { return fd_; }

  // The largest fetch: the header's limit, which is far above a frame.
  static constexpr std::size_t kMaxFetch = std::size_t{1} << 20;

 private:
  bool Refill(uint64_t offset, std::size_t count);
  bool ReadForward(uint64_t end);

  std::vector<uint8_t> window_;  // bytes [window_start_, window_start_ + size)
  uint64_t window_start_ = 0;
  int fd_ = -1;
  bool forward_ = false;
  bool memory_ = false;
  bool size_known_ = false;
  uint64_t size_ = 0;
  int error_ = 0;
  uint64_t error_offset_ = 0;
};

}  // namespace vqf
