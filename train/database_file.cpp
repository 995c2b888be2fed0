/*
 * Reads a codebook database into one entry per listed mode, and converts between an entry's flat
 * tables and the book types that the updates work on. Reading takes the whole file into memory
 * first, then checks the tag, the directory and each table's extent before it decodes the values.
 * The accessors return copies, so a changed book has no effect on the database until the matching
 * Store function writes it back to the same family.
 */
#include "train/database_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "modes/codebook_database.h"

namespace vqf::train {
namespace {

// Assembles a little-endian number of up to 4 bytes from its last byte down: 34 12 (hex) gives
// 0x1234. It checks no bounds, so callers must have compared at + size with the buffer first.
uint32_t Le(const std::vector<uint8_t> &bytes, std::size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

int RecordOf(int rate_code, int bitrate_per_channel) {
  for (int i = 0; i < kModeCount; ++i) {
    const ModeRecord &r = ModeRecordAt(i);
    if (r.SamplingRateCode == rate_code && r.BitratePerChannel == bitrate_per_channel) return i;
  }
  return -1;
}

// Far above any database of the modes (every mode with all its tables
// takes some 0.4 MB): a larger file is read no further.
constexpr off_t kMaxDatabaseBytes = 64 << 20;

// The whole file, opened as the encoder opens a database: without blocking
// (a FIFO), a regular file only (not a directory or a device that never
// ends), and of a bounded size.
bool ReadDatabaseBytes(const std::string &path, std::vector<uint8_t> &bytes, std::string &error) {
  bool not_regular = false;
  const int fd = OpenCodebookFile(path.c_str(), not_regular);
  if (fd < 0) {
    error = path + (not_regular ? ": not a regular file" : ": " + std::string(std::strerror(errno)));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // Checked before the resize, so an oversized file costs no memory.
  if (ok && st.st_size > kMaxDatabaseBytes) {
    error = path + ": " + std::to_string(st.st_size) + " bytes, larger than any codebook database (at most " +
            std::to_string(kMaxDatabaseBytes) + ")";
    ok = false;
  } else if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      // A read interrupted by a signal before it got any data is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The file may have shrunk since fstat; cutting the buffer to what arrived lets the size
    // checks in ReadDatabase work on real bytes instead of zero padding.
    bytes.resize(got);
  }
  // The message is built before close, which may change errno.
  if (!ok && error.empty()) error = path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool ReadDatabase(const std::string &path, std::vector<DatabaseMode> &modes, std::string &error) {
  std::vector<uint8_t> bytes;
  if (!ReadDatabaseBytes(path, bytes, error)) return false;
  const std::size_t head = kCodebookTagSize + 4;
  if (bytes.size() < head || std::memcmp(bytes.data(), kCodebookTag, kCodebookTagSize) != 0) {
    error = path + ": not a codebook database";
    return false;
  }
  const std::size_t count = Le(bytes, kCodebookTagSize, 2);
  const std::size_t slots = Le(bytes, kCodebookTagSize + 2, 2);
  // The directory is 4 bytes per mode (rate code and bitrate), then 4 bytes per mode and slot.
  // With 9 modes and 11 slots the offsets start at head + 36 and end at head + 432. Slots beyond
  // kCodebookSlots are accepted but not read; they still count in the stride d * slots below.
  const std::size_t offsets = head + 4 * count;
  if (slots < kCodebookSlots || bytes.size() < offsets + 4 * count * slots) {
    error = path + ": directory too short";
    return false;
  }
  // Earlier failures leave the caller's modes untouched; after this point a failure leaves the
  // entries read so far.
  modes.clear();
  for (std::size_t d = 0; d < count; ++d) {
    const int rate = static_cast<int>(Le(bytes, head + 4 * d, 2));
    const int bitrate = static_cast<int>(Le(bytes, head + 4 * d + 2, 2));
    const int record = RecordOf(rate, bitrate);
    if (record < 0) {
      error = path + ": lists mode " + std::to_string(rate) + "/" + std::to_string(bitrate) + ", which does not exist";
      return false;
    }
    const ModeParameters mode = ModeForTables(record);
    DatabaseMode entry{rate, bitrate, {}};
    for (int slot = 0; slot < kCodebookSlots; ++slot) {
      const TableShape shape = CodebookTableShape(mode, slot);
      const std::size_t values = static_cast<std::size_t>(shape.vectors) * shape.length;
      const std::size_t at = Le(bytes, offsets + 4 * (d * slots + static_cast<std::size_t>(slot)), 4);
      // The first test keeps the subtraction from wrapping below zero. With 1000 bytes and a table
      // at 900, 25 values (100 bytes) just fit and 26 do not.
      if (at > bytes.size() || bytes.size() - at < 4 * values) {
        error = path + ": table " + std::to_string(slot) + " of mode " + std::to_string(rate) + "/" +
                std::to_string(bitrate) + " lies past the end";
        return false;
      }
      entry.tables[slot].resize(values);
      for (std::size_t v = 0; v < values; ++v) {
        // Decoding the word first and then copying its bits makes the result independent of the
        // host's byte order and of the table's alignment in the file.
        const uint32_t word = Le(bytes, at + 4 * v, 4);
        std::memcpy(&entry.tables[slot][v], &word, sizeof word);
      }
    }
    modes.push_back(std::move(entry));
  }
  return true;
}

// Returns nullptr when the mode is not listed, and the last entry when it is listed twice. The
// pointer goes into the vector and is invalid once that reallocates.
DatabaseMode *FindMode(std::vector<DatabaseMode> &modes, int record) {
  const ModeRecord &r = ModeRecordAt(record);
  DatabaseMode *found = nullptr;
  for (DatabaseMode &m : modes)
    if (m.rate_code == r.SamplingRateCode && m.bitrate_per_channel == r.BitratePerChannel) found = &m;
  return found;
}

// Each family has two adjacent slots, so families 0, 1 and 2 start at offsets 0, 2 and 4; the
// second book of a pair is the next slot.
int ShapeSlotOf(int family) { return kSlotLongShape0 + 2 * family; }

PairBooks ShapePair(const DatabaseMode &mode, int record, int family) {
  PairBooks books;
  books.length = CodebookTableShape(ModeForTables(record), ShapeSlotOf(family)).length;
  for (int b = 0; b < 2; ++b) books.rows[b] = mode.tables[ShapeSlotOf(family) + b];
  return books;
}

void StoreShapePair(const PairBooks &books, int family, DatabaseMode &mode) {
  for (int b = 0; b < 2; ++b) mode.tables[ShapeSlotOf(family) + b] = books.rows[b];
}

LspBook LspBookOf(const DatabaseMode &mode, int record) { return MakeLspBook(record, mode.tables[kSlotLsp]); }

void StoreLspBook(const LspBook &book, DatabaseMode &mode) { mode.tables[kSlotLsp] = book.rows; }

// Both peak books share one slot, the first filling its front half and the second the rest.
// StorePeakPair joins them in the same order, so the two books must keep equal sizes for the next
// split to fall between them.
PairBooks PeakPair(const DatabaseMode &mode, int record) {
  PairBooks books;
  books.length = ModeForTables(record).PitchSubLength;
  const std::vector<float> &slot = mode.tables[kSlotPeak];
  const auto half = slot.begin() + static_cast<std::ptrdiff_t>(slot.size() / 2);
  books.rows[0].assign(slot.begin(), half);
  books.rows[1].assign(half, slot.end());
  return books;
}

void StorePeakPair(const PairBooks &books, DatabaseMode &mode) {
  std::vector<float> &slot = mode.tables[kSlotPeak];
  slot = books.rows[0];
  slot.insert(slot.end(), books.rows[1].begin(), books.rows[1].end());
}

// The shape supplies the entry count and length, which the flat table does not carry. The bark
// slots follow one another in family order.
BarkBook BarkBookOf(const DatabaseMode &mode, int record, int family) {
  const TableShape shape = CodebookTableShape(ModeForTables(record), kSlotBarkLong + family);
  return {shape.vectors, shape.length, mode.tables[kSlotBarkLong + family]};
}

void StoreBarkBook(const BarkBook &book, int family, DatabaseMode &mode) {
  mode.tables[kSlotBarkLong + family] = book.rows;
}

}  // namespace vqf::train
