#include "modes/codebook_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace vqf {
namespace {

// An open database with its size; closes on scope exit.
class DatabaseFile {
 public:
  explicit DatabaseFile(const char *path) {
    fd_ = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    struct stat info;
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) size_ = info.st_size;
  }
  ~DatabaseFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  DatabaseFile(const DatabaseFile &) = delete;
  DatabaseFile &operator=(const DatabaseFile &) = delete;

  // Reads exactly count bytes at offset; false for anything past the end.
  bool Read(uint64_t offset, void *destination, uint64_t count) const {
    if (fd_ < 0 || offset > static_cast<uint64_t>(size_) || count > static_cast<uint64_t>(size_) - offset)
      return false;
    auto *out = static_cast<unsigned char *>(destination);
    while (count > 0) {
      ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<uint64_t>(got);
      count -= static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
  off_t size_ = 0;
};

int16_t Le16(const unsigned char *p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

uint32_t Le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Finds the file offset of the mode's table in slot; false when the tag
// differs, the directory or offset table is cut short, the mode is absent
// (the last matching entry wins) or the slot is outside the table.
bool LocateTable(const DatabaseFile &file, int rate_code, int bitrate_per_channel, int slot, uint32_t &offset) {
  unsigned char head[kCodebookTagSize + 4];
  if (!file.Read(0, head, sizeof head) || std::memcmp(head, kCodebookTag, kCodebookTagSize) != 0) return false;
  const int modes = Le16(head + kCodebookTagSize);
  const int slots = Le16(head + kCodebookTagSize + 2);
  if (modes <= 0 || slots <= slot) return false;

  const uint64_t directory_start = sizeof head;
  int found = -1;
  for (int d = 0; d < modes; ++d) {
    unsigned char entry[4];
    if (!file.Read(directory_start + 4u * d, entry, sizeof entry)) return false;
    if (Le16(entry) == rate_code && Le16(entry + 2) == bitrate_per_channel) found = d;
  }
  if (found < 0) return false;

  const uint64_t offsets_start = directory_start + 4u * static_cast<uint64_t>(modes);
  unsigned char word[4];
  if (!file.Read(offsets_start + 4u * (static_cast<uint64_t>(found) * slots + slot), word, sizeof word)) return false;
  offset = Le32(word);
  return true;
}

// Reads count x length floats at the slot's table into rows of stride.
// Rejects a table that runs past the end of the file or holds a value that
// is not finite.
bool ReadTable(const char *path, const ModeParameters &mode, int slot, float *destination, int count, int length,
               int stride) {
  DatabaseFile file(path);
  uint32_t offset = 0;
  if (!LocateTable(file, mode.SamplingRateCode, mode.BitratePerChannel, slot, offset)) return false;
  // The whole table in one read; the largest, 64 long shape vectors of up
  // to 96 values, is 24 KiB.
  constexpr int kTableBytesMax = 4 * kCodebookEntries * kLongShapeRowStride;
  static_assert(kTableBytesMax >= 4 * 2 * kCodebookEntries * kPeakRowStride, "room for the peak books");
  unsigned char table[kTableBytesMax];
  if (length < 0 || length > stride || count < 0 || 4 * static_cast<int64_t>(length) * count > kTableBytesMax)
    return false;
  if (!file.Read(offset, table, 4u * static_cast<uint64_t>(length) * static_cast<uint64_t>(count))) return false;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < length; ++k) {
      uint32_t bits = Le32(table + 4 * (i * length + k));
      float value;
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value)) return false;
      destination[i * stride + k] = value;
    }
  }
  return true;
}

int SlotOfName(const ModeParameters &mode, const char *name) {
  if (std::strcmp(name, mode.LspCodebookName) == 0) return kSlotLsp;
  if (std::strcmp(name, mode.PitchCodebookName) == 0) return kSlotPeak;
  for (int i = 0; i < 6; ++i)
    if (std::strcmp(name, mode.VqCodebookName[i]) == 0) return kSlotLongShape0 + i;
  if (std::strcmp(name, mode.FwCodebookName) == 0) return kSlotBarkLong;
  if (std::strcmp(name, mode.FwCodebookNameS) == 0) return kSlotBarkShort;
  if (std::strcmp(name, mode.FwCodebookNameM) == 0) return kSlotBarkMedium;
  return -1;
}

}  // namespace

TableShape CodebookTableShape(const ModeParameters &mode, int slot) {
  switch (slot) {
    case kSlotLsp: return {mode.NC0 + mode.NC1 + mode.LspModes, mode.LspOrder};
    case kSlotPeak: return {2 * kCodebookEntries, mode.PitchSubLength};
    case kSlotLongShape0:
    case kSlotLongShape0 + 1: return {kCodebookEntries, mode.CB_LENmono};
    case kSlotShortShape0:
    case kSlotShortShape0 + 1: return {kCodebookEntries, mode.CB_LEN_Smono};
    case kSlotMediumShape0:
    case kSlotMediumShape0 + 1: return {kCodebookEntries, mode.CB_LEN_Mmono};
    case kSlotBarkLong: return {mode.FW_CB_SIZE, mode.FW_CB_LEN};
    case kSlotBarkShort: return {mode.FW_CB_SIZE_S, mode.FW_CB_LEN_S};
    case kSlotBarkMedium: return {mode.FW_CB_SIZE_M, mode.FW_CB_LEN_M};
    default: return {0, 0};
  }
}

bool LoadLspTables(const char *path, const ModeParameters &mode, Codebooks &codebooks) {
  std::memset(codebooks.lsp, 0, sizeof codebooks.lsp);
  std::memset(codebooks.lsp_predictor, 0, sizeof codebooks.lsp_predictor);
  const int codewords = mode.NC0 + mode.NC1;
  // The file holds the codewords and the predictor rows as one run.
  float rows[(64 + 16 + 2) * kLspRowStride] = {};
  if (!ReadTable(path, mode, kSlotLsp, rows, codewords + mode.LspModes, mode.LspOrder, kLspRowStride)) return false;
  std::memcpy(codebooks.lsp, rows, sizeof(float) * codewords * kLspRowStride);
  std::memcpy(codebooks.lsp_predictor, rows + codewords * kLspRowStride, sizeof(float) * mode.LspModes * kLspRowStride);
  return true;
}

void LoadNamedTable(Status &status, const char *path, const ModeParameters &mode, const char *name,
                    float *destination, int count, int length, int stride) {
  std::memset(destination, 0, sizeof(float) * count * stride);
  const int slot = SlotOfName(mode, name);
  if (slot < 0) {
    Report(status, MessageText(Message::kCodebookName), name);
    return;
  }
  if (!ReadTable(path, mode, slot, destination, count, length, stride)) {
    std::memset(destination, 0, sizeof(float) * count * stride);
    ReportText(status, MessageText(Message::kCodebookMissing));
  }
}

bool LoadCodebooks(Status &status, const char *path, const ModeParameters &mode, Codebooks &codebooks) {
  const bool lsp_ok = LoadLspTables(path, mode, codebooks);
  struct Load {
    const char *name;
    float *destination;
    int count, length, stride;
  };
  const Load loads[] = {
      {mode.VqCodebookName[0], codebooks.long_shape[0], kCodebookEntries, mode.CB_LENmono, kLongShapeRowStride},
      {mode.VqCodebookName[1], codebooks.long_shape[1], kCodebookEntries, mode.CB_LENmono, kLongShapeRowStride},
      {mode.VqCodebookName[2], codebooks.short_shape[0], kCodebookEntries, mode.CB_LEN_Smono, kBlockShapeRowStride},
      {mode.VqCodebookName[3], codebooks.short_shape[1], kCodebookEntries, mode.CB_LEN_Smono, kBlockShapeRowStride},
      {mode.VqCodebookName[4], codebooks.medium_shape[0], kCodebookEntries, mode.CB_LEN_Mmono, kBlockShapeRowStride},
      {mode.VqCodebookName[5], codebooks.medium_shape[1], kCodebookEntries, mode.CB_LEN_Mmono, kBlockShapeRowStride},
      {mode.FwCodebookName, codebooks.bark_long, mode.FW_CB_SIZE, mode.FW_CB_LEN, kBarkLongRowStride},
      {mode.FwCodebookNameS, codebooks.bark_short, mode.FW_CB_SIZE_S, mode.FW_CB_LEN_S, kBarkShortRowStride},
      {mode.FwCodebookNameM, codebooks.bark_medium, mode.FW_CB_SIZE_M, mode.FW_CB_LEN_M, kBarkMediumRowStride},
      {mode.PitchCodebookName, codebooks.peak, 2 * kCodebookEntries, mode.PitchSubLength, kPeakRowStride},
  };
  for (const Load &load : loads)
    LoadNamedTable(status, path, mode, load.name, load.destination, load.count, load.length, load.stride);
  return lsp_ok;
}

}  // namespace vqf
