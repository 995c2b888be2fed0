/*
 * Turns the trainer's collected vectors and codebook database into a flat stream of bytes and
 * back, and puts finished files in place. The writer and reader classes share a small vocabulary
 * of raw bytes, 64-bit words and lists led by their count, and the Write and Read functions for
 * each structure are built from it. The stream holds no field names or types, so each Read
 * function must take its fields in the order and widths its Write function used; change them in
 * pairs. A failed read sticks in the reader, while the structure being filled may be left half
 * loaded. Streamed output needs a last Flush, since what remains in the buffer is not written
 * otherwise.
 */
#include "train/vector_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/output_file.h"

namespace vqf::train {

namespace {

constexpr std::size_t kBufferBytes = 1 << 20;

// Reads all of size bytes at data from fd, across short reads and EINTR.
bool ReadAll(int fd, void *data, std::size_t size) {
  auto *p = static_cast<uint8_t *>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, p, size);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before size bytes came, which is as much a failure as an error.
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

void ByteWriter::Raw(const void *data, std::size_t size) {
  if (size == 0) return;  // data may be null (an empty vector's)
  const auto *p = static_cast<const uint8_t *>(data);
  // Flushing before the append keeps the bytes in order and the buffer within 1 MiB: with 1048570
  // bytes held, 8 more would make 1048578, over 1048576, so the held ones go out first. A block
  // larger than the whole buffer then skips it. Without a descriptor the vector just grows.
  if (fd_ >= 0 && bytes_.size() + size > kBufferBytes) {
    Flush();
    if (size > kBufferBytes) {
      failed_ = failed_ || !tools::WriteAll(fd_, p, size);
      return;
    }
  }
  bytes_.insert(bytes_.end(), p, p + size);
}

bool ByteWriter::Flush() {
  if (fd_ < 0) return true;
  // After one failure nothing more is written, so no later bytes land behind a gap. The buffer is
  // still cleared, which keeps its size bounded while the caller carries on to its next check.
  failed_ = failed_ || !tools::WriteAll(fd_, bytes_.data(), bytes_.size());
  bytes_.clear();
  return !failed_;
}

void ByteWriter::Word(uint64_t value) { Raw(&value, sizeof value); }

void ByteWriter::Floats(const std::vector<float> &values) {
  Word(values.size());
  Raw(values.data(), values.size() * sizeof(float));
}

// Unlike Floats, this stores no count: the reader must already know how many to ask for.
void ByteWriter::Doubles(const double *values, std::size_t count) { Raw(values, count * sizeof(double)); }

void ByteWriter::Text(const std::string &text) {
  Word(text.size());
  Raw(text.data(), text.size());
}

bool ByteReader::Raw(void *data, std::size_t size) {
  // Past this check the bytes held plus those unread cover the request. A reader over memory has
  // nothing unread, so it finishes with the copy below and does not reach the descriptor.
  if (!ok_ || Left() < size) return ok_ = false;
  if (size == 0) return true;  // data may be null (an empty vector's)
  auto *p = static_cast<uint8_t *>(data);
  const std::size_t held = std::min(size, static_cast<std::size_t>(end_ - at_));
  if (held > 0) {
    std::memcpy(p, at_, held);
    at_ += held;
    p += held;
    size -= held;
    if (size == 0) return true;
  }
  // From the descriptor: a large read straight into place, else a refill.
  if (size >= kBufferBytes) {
    unread_ -= size;
    return ok_ = ReadAll(fd_, p, size);
  }
  // The buffer is drained here, so it can be overwritten. The refill takes up to 1 MiB but no more
  // than is unread, which the check at the top makes at least size. For 12 bytes with 4 held, 4
  // are copied above and the other 8 come from the fresh buffer.
  buffer_.resize(static_cast<std::size_t>(std::min<uint64_t>(kBufferBytes, unread_)));
  if (!ReadAll(fd_, buffer_.data(), buffer_.size())) return ok_ = false;
  unread_ -= buffer_.size();
  at_ = buffer_.data();
  end_ = at_ + buffer_.size();
  std::memcpy(p, at_, size);
  at_ += size;
  return true;
}

bool ByteReader::Word(uint64_t &value) { return Raw(&value, sizeof value); }

bool ByteReader::Count(std::size_t &count, uint64_t limit, std::size_t item_size) {
  uint64_t n = 0;
  if (!Word(n)) return false;
  // Dividing avoids the overflow that n * item_size could have: 2^62 floats would wrap to 0 bytes
  // and pass. The check also comes before callers resize, so a corrupt count cannot ask for more
  // items than the remaining bytes could hold. item_size must not be zero.
  if (n > limit || n > Left() / item_size) return ok_ = false;
  count = static_cast<std::size_t>(n);
  return true;
}

bool ByteReader::Floats(std::vector<float> &values) {
  std::size_t n = 0;
  if (!Count(n, UINT64_MAX, sizeof(float))) return false;
  values.resize(n);
  return Raw(values.data(), n * sizeof(float));
}

bool ByteReader::Doubles(double *values, std::size_t count) { return Raw(values, count * sizeof(double)); }

bool ByteReader::Text(std::string &text) {
  std::size_t n = 0;
  if (!Count(n, UINT64_MAX, 1)) return false;
  text.resize(n);
  return Raw(text.data(), n);
}

namespace {

void WriteShapes(const ShapeVectors &s, ByteWriter &out) {
  out.Floats(s.target);
  out.Floats(s.weight);
  out.Words(s.start);
  out.Words(s.word[0]);
  out.Words(s.word[1]);
}

// A set is whole when its starts rise from 0 to the end of its values and
// every vector has its two words.
bool ReadShapes(ByteReader &in, ShapeVectors &s) {
  if (!in.Floats(s.target) || !in.Floats(s.weight) || !in.Words(s.start) || !in.Words(s.word[0]) ||
      !in.Words(s.word[1]))
    return false;
  // There is one start more than there are vectors: starts 0, 3, 5 describe two vectors of 3 and 2
  // values, with 5 targets, 5 weights and 2 entries in each word list. A set of no vectors still
  // needs its single 0. Testing for empty first is what makes front and back valid.
  if (s.start.empty() || s.start.front() != 0 || s.start.back() != s.target.size() ||
      s.weight.size() != s.target.size() || s.word[0].size() + 1 != s.start.size() ||
      s.word[1].size() != s.word[0].size())
    return false;
  for (std::size_t i = 1; i < s.start.size(); ++i)
    if (s.start[i] < s.start[i - 1]) return false;
  return true;
}

void WriteLsp(const LspVectors &s, ByteWriter &out) {
  out.Word(static_cast<uint64_t>(s.order));
  out.Floats(s.lsp);
  out.Floats(s.weight);
  out.Floats(s.memory);
  out.Words(s.depth);
  out.Word(s.chosen.size());
  for (const LspIndices &c : s.chosen) {
    // Going through uint32_t keeps a negative index to its low 32 bits: -1 is stored as
    // 4294967295, and ReadLsp narrows it back to -1.
    out.Word(static_cast<uint64_t>(static_cast<uint32_t>(c.mode)));
    out.Word(static_cast<uint64_t>(static_cast<uint32_t>(c.first)));
    for (int second : c.second) out.Word(static_cast<uint64_t>(static_cast<uint32_t>(second)));
  }
}

bool ReadLsp(ByteReader &in, LspVectors &s) {
  uint64_t order = 0;
  std::size_t count = 0;
  // The order is bounded before it is narrowed to int and used as a factor below. The count is
  // held to the bytes left at 8 for each word of an entry, before chosen is resized.
  if (!in.Word(order) || order > kMaxLspOrder || !in.Floats(s.lsp) || !in.Floats(s.weight) || !in.Floats(s.memory) ||
      !in.Words(s.depth) || !in.Count(count, UINT64_MAX, 8 * (2 + kMaxLspSplits)))
    return false;
  s.order = static_cast<int>(order);
  s.chosen.resize(count);
  for (LspIndices &c : s.chosen) {
    uint64_t w = 0;
    if (!in.Word(w)) return false;
    c.mode = static_cast<int>(static_cast<uint32_t>(w));
    if (!in.Word(w)) return false;
    c.first = static_cast<int>(static_cast<uint32_t>(w));
    for (int &second : c.second) {
      if (!in.Word(w)) return false;
      second = static_cast<int>(static_cast<uint32_t>(w));
    }
  }
  // The three float lists hold order values for each entry, laid end to end: 3 entries of order 10
  // need 30 in each, while depth needs 3.
  const std::size_t values = count * s.order;
  return s.lsp.size() == values && s.weight.size() == values && s.memory.size() == values && s.depth.size() == count;
}

void WriteBark(const BarkVectors &s, ByteWriter &out) {
  out.Word(static_cast<uint64_t>(s.length));
  out.Floats(s.target);
  out.Floats(s.weight);
  out.Words(s.index);
}

bool ReadBark(ByteReader &in, BarkVectors &s) {
  uint64_t length = 0;
  if (!in.Word(length) || length > 1024 || !in.Floats(s.target) || !in.Floats(s.weight) || !in.Words(s.index))
    return false;
  s.length = static_cast<int>(length);
  // Each index owns length consecutive targets, so 4 indices of length 8 go with 32 targets and 32
  // weights.
  return s.target.size() == s.index.size() * s.length && s.weight.size() == s.target.size();
}

}  // namespace

void WriteTableVectors(const TableVectors &v, ByteWriter &out) {
  WriteLsp(v.lsp, out);
  WriteShapes(v.peak, out);
  for (int f = 0; f < kFamilies; ++f) {
    WriteShapes(v.shape[f], out);
    WriteBark(v.bark[f], out);
  }
}

// Success does not mean the input is used up; a caller that expects nothing to follow can ask
// at_end.
bool ReadTableVectors(ByteReader &in, TableVectors &v) {
  if (!ReadLsp(in, v.lsp) || !ReadShapes(in, v.peak)) return false;
  for (int f = 0; f < kFamilies; ++f)
    if (!ReadShapes(in, v.shape[f]) || !ReadBark(in, v.bark[f])) return false;
  return true;
}

void WriteDatabase(const std::vector<DatabaseMode> &database, ByteWriter &out) {
  out.Word(database.size());
  for (const DatabaseMode &mode : database) {
    out.Word(static_cast<uint64_t>(mode.rate_code));
    out.Word(static_cast<uint64_t>(mode.bitrate_per_channel));
    for (const std::vector<float> &table : mode.tables) out.Floats(table);
  }
}

bool ReadDatabase(ByteReader &in, std::vector<DatabaseMode> &database) {
  std::size_t count = 0;
  // The item size is the least a mode can take: two 8-byte words, then an 8-byte count for each
  // table slot, even when the table is empty.
  if (!in.Count(count, kModeCount * 4, 16 + 8 * kCodebookSlots)) return false;
  database.assign(count, DatabaseMode{});
  for (DatabaseMode &mode : database) {
    uint64_t rate = 0, bitrate = 0;
    if (!in.Word(rate) || !in.Word(bitrate) || rate > 1000 || bitrate > 1000) return false;
    mode.rate_code = static_cast<int>(rate);
    mode.bitrate_per_channel = static_cast<int>(bitrate);
    for (std::vector<float> &table : mode.tables)
      if (!in.Floats(table)) return false;
  }
  return true;
}

uint64_t BytesDigest(const std::vector<uint8_t> &bytes) {
  // Empty input returns this starting value. The product wraps modulo 2^64, as unsigned arithmetic
  // does.
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> &bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool ReplaceFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error) {
  const std::filesystem::path p(path);
  tools::TemporaryFile temporary;
  // A bare file name has an empty parent path, so the current directory stands in for it. Keeping
  // the temporary in the target's directory matters because a rename cannot cross file systems.
  if (!temporary.Create(p.parent_path().empty() ? "." : p.parent_path().string(), p.filename().string(), ".part",
                        error))
    return false;
  if (!tools::WriteAll(temporary.fd(), bytes.data(), bytes.size())) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return temporary.RenameTo(path, error);
}

}  // namespace vqf::train
