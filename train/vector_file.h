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

class ByteWriter {
 public:
  void Word(uint64_t value);
  void Floats(const std::vector<float> &values);
  void Doubles(const double *values, std::size_t count);
  void Text(const std::string &text);
  template <typename T>
  void Words(const std::vector<T> &values) {
    Word(values.size());
    for (T v : values) Word(static_cast<uint64_t>(v));
  }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

 private:
  void Raw(const void *data, std::size_t size);
  std::vector<uint8_t> bytes_;
};

// Reads what a ByteWriter wrote. Every read fails, and every one after it,
// once the bytes run out or a count exceeds them (or `limit`).
class ByteReader {
 public:
  ByteReader(const uint8_t *bytes, std::size_t size) : at_(bytes), end_(bytes + size) {}
  bool Word(uint64_t &value);
  bool Count(std::size_t &count, uint64_t limit, std::size_t item_size);
  bool Floats(std::vector<float> &values);
  bool Doubles(double *values, std::size_t count);
  bool Text(std::string &text);
  template <typename T>
  bool Words(std::vector<T> &values) {
    std::size_t n = 0;
    if (!Count(n, UINT64_MAX, 8)) return false;
    values.resize(n);
    for (T &v : values) {
      uint64_t w = 0;
      if (!Word(w)) return false;
      v = static_cast<T>(w);
    }
    return true;
  }
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && at_ == end_; }

 private:
  bool Raw(void *data, std::size_t size);
  const uint8_t *at_;
  const uint8_t *end_;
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
