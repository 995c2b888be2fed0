// The bytes of what the trainer keeps between processes: the vectors that a
// shard job collected (its statistics file) and the driver's progress. Both
// are read back only by the same build on a machine of the same byte order
// (the files open with a tag that says which), yet they are checked like
// any untrusted input: every count against the bytes that are left.
// Values are stored as their bits, so what is read back is what was
// written, to the last bit: a training merged from files is the training
// of one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modes/codebook_writer.h"
#include "train/collection.h"

namespace vqf::train {

// Collects bytes in memory, or streams them to a descriptor through a
// buffer (a statistics file is the size of a pass's vectors: it is never
// held whole).
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(int fd) : fd_(fd) {}
  void Word(uint64_t value);
  void Floats(const std::vector<float> &values);
  void Doubles(const double *values, std::size_t count);
  void Text(const std::string &text);
  // Whole numbers of up to 32 bits as 4 bytes each, wider ones as 8.
  template <typename T>
  void Words(const std::vector<T> &values) {
    Word(values.size());
    if constexpr (sizeof(T) <= 4) {
      for (T v : values) {
        const uint32_t w = static_cast<uint32_t>(v);
        Raw(&w, sizeof w);
      }
    } else {
      for (T v : values) Word(static_cast<uint64_t>(v));
    }
  }
  // What was collected in memory.
  const std::vector<uint8_t> &bytes() const { return bytes_; }
  // Streaming: writes out what the buffer holds; false (errno set) when a
  // write failed, now or before.
  bool Flush();

 private:
  void Raw(const void *data, std::size_t size);
  std::vector<uint8_t> bytes_;
  int fd_ = -1;
  bool failed_ = false;
};

// Reads what a ByteWriter wrote, from memory or from a descriptor through a
// buffer. Every read fails, and every one after it, once the bytes run out
// or a count exceeds the bytes that are left (or `limit`).
class ByteReader {
 public:
  ByteReader(const uint8_t *bytes, std::size_t size) : at_(bytes), end_(bytes + size) {}
  // The `size` bytes of fd from its current offset.
  ByteReader(int fd, uint64_t size) : fd_(fd), unread_(size) {}
  bool Word(uint64_t &value);
  bool Count(std::size_t &count, uint64_t limit, std::size_t item_size);
  bool Floats(std::vector<float> &values);
  bool Doubles(double *values, std::size_t count);
  bool Text(std::string &text);
  template <typename T>
  bool Words(std::vector<T> &values) {
    constexpr std::size_t kSize = sizeof(T) <= 4 ? 4 : 8;
    std::size_t n = 0;
    if (!Count(n, UINT64_MAX, kSize)) return false;
    values.resize(n);
    for (T &v : values) {
      if constexpr (kSize == 4) {
        uint32_t w = 0;
        if (!Raw(&w, sizeof w)) return false;
        v = static_cast<T>(w);
      } else {
        uint64_t w = 0;
        if (!Raw(&w, sizeof w)) return false;
        v = static_cast<T>(w);
      }
    }
    return true;
  }
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && Left() == 0; }

 private:
  uint64_t Left() const { return static_cast<uint64_t>(end_ - at_) + unread_; }
  bool Raw(void *data, std::size_t size);
  const uint8_t *at_ = nullptr;
  const uint8_t *end_ = nullptr;
  int fd_ = -1;
  uint64_t unread_ = 0;  // bytes of fd not yet in the buffer
  std::vector<uint8_t> buffer_;
  bool ok_ = true;
};

void WriteTableVectors(const TableVectors &v, ByteWriter &out);
bool ReadTableVectors(ByteReader &in, TableVectors &v);

void WriteDatabase(const std::vector<DatabaseMode> &database, ByteWriter &out);
bool ReadDatabase(ByteReader &in, std::vector<DatabaseMode> &database);

// FNV-1a over bytes: names the database a statistics file was collected with.
uint64_t BytesDigest(const std::vector<uint8_t> &bytes);

// A file's whole content; false when it cannot be read.
bool ReadWholeFile(const std::string &path, std::vector<uint8_t> &bytes);

// Writes bytes under path through a temporary beside it, renamed into
// place only when complete (a reader sees the old file or the new one).
bool ReplaceFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error);

}  // namespace vqf::train
