#include "modes/codebook_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>


namespace vqf {
namespace {

// An open database with its size; closes on scope exit.
class DatabaseFile {
 public:
  explicit DatabaseFile(const char *path) {
    bool not_regular = false;
    fd_ = path != nullptr ? OpenCodebookFile(path, not_regular) : -1;
    struct stat info;
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0) size_ = info.st_size;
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

enum class TableRead { kRead, kUnreadable, kDamaged };

// Reads count x length floats at the slot's table into rows of stride and
// checks them. Unreadable: the table runs past the end of the file or is
// not there.
TableRead ReadTable(const char *path, const ModeParameters &mode, int slot, float *destination, int count, int length,
                    int stride, TableDamage &damage) {
  DatabaseFile file(path);
  uint32_t offset = 0;
  if (!LocateTable(file, mode.SamplingRateCode, mode.BitratePerChannel, slot, offset)) return TableRead::kUnreadable;
  // The whole table in one read; the largest, 64 long shape vectors of up
  // to 96 values, is 24 KiB.
  constexpr int kTableBytesMax = 4 * kCodebookEntries * kLongShapeRowStride;
  static_assert(kTableBytesMax >= 4 * 2 * kCodebookEntries * kPeakRowStride, "room for the peak books");
  unsigned char table[kTableBytesMax];
  if (length < 0 || length > stride || count < 0 || 4 * static_cast<int64_t>(length) * count > kTableBytesMax)
    return TableRead::kUnreadable;
  if (!file.Read(offset, table, 4u * static_cast<uint64_t>(length) * static_cast<uint64_t>(count)))
    return TableRead::kUnreadable;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < length; ++k) {
      uint32_t bits = Le32(table + 4 * (i * length + k));
      std::memcpy(&destination[i * stride + k], &bits, sizeof bits);
    }
  }
  return CheckTableValues(mode, slot, destination, count, length, stride, damage) ? TableRead::kRead
                                                                                  : TableRead::kDamaged;
}

// The damage of a table as reported: its name, then the fault.
void ReportDamage(Status &status, const char *name, TableDamage &damage) {
  Report(status, MessageText(Message::kCodebookDamaged), name, damage.text);
  std::snprintf(damage.table, sizeof damage.table, "%s", name);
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

double TableValueLimit(const ModeParameters &mode, int slot) {
  switch (slot) {
    case kSlotLsp:
      // LSPs are angles in [0, pi] and the predictor weights lie in [0, 1]:
      // a stage value beyond a full turn is no angle.
      return 2 * M_PI;
    case kSlotPeak:
    case kSlotLongShape0:
    case kSlotLongShape0 + 1:
    case kSlotShortShape0:
    case kSlotShortShape0 + 1:
    case kSlotMediumShape0:
    case kSlotMediumShape0 + 1:
      // The 16-bit search keeps every codeword value y as a whole number
      // and its square as trunc(y^2 / 4096), both in 16 bits: y^2 < 2^27,
      // |y| < 11585.24. The trainer clamps every pair, shape and peak, to
      // 11585.
      return 11585.0;
    default: {
      // A bark codeword c gives the band value max(1 + c, 0.1) (predicted
      // bands mix in the previous codeword), which divides the band before
      // the frame level is coded. That mu-law quantizer spans the levels
      // from its lowest cell centre, expand(step / 2), up to PowerMax: about
      // 1.1e4 at 256 cells and mu 100. A band value more than that span above
      // the 0.1 floor would push its coefficients below the smallest level
      // the quantizer codes, which no fit to coded spectra gives.
      const double limit = mode.PowerMax, mu = mode.LevelMu;
      const double lowest = limit * (std::pow(1.0 + mu, 0.5 * mode.PowerStep / limit) - 1.0) / mu;
      return 0.1 * limit / lowest;
    }
  }
}

bool CheckTableValues(const ModeParameters &mode, int slot, const float *rows, int count, int length, int stride,
                      TableDamage &damage) {
  const double limit = TableValueLimit(mode, slot);
  bool any_nonzero = false;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < length; ++k) {
      const float v = rows[i * stride + k];
      const char *fault = nullptr;
      if (!std::isfinite(v))
        fault = "is not finite";
      else if (std::fpclassify(v) == FP_SUBNORMAL)
        fault = "is denormal";
      else if (std::fabs(v) > limit)
        fault = "is beyond the largest magnitude";
      if (fault != nullptr) {
        std::snprintf(damage.text, sizeof damage.text, "value %g of vector %d, element %d %s (%g)",
                      static_cast<double>(v), i, k, fault, limit);
        return false;
      }
      any_nonzero = any_nonzero || v != 0.f;
    }
  }
  if (!any_nonzero && count > 0 && length > 0) {
    std::snprintf(damage.text, sizeof damage.text, "every value is zero");
    return false;
  }
  return true;
}

int OpenCodebookFile(const char *path, bool &not_regular) {
  not_regular = false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    not_regular = true;
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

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

namespace {

bool LoadLspTables(Status &status, const char *path, const ModeParameters &mode, Codebooks &codebooks,
                   TableDamage &damage) {
  std::memset(codebooks.lsp, 0, sizeof codebooks.lsp);
  std::memset(codebooks.lsp_predictor, 0, sizeof codebooks.lsp_predictor);
  const int codewords = mode.NC0 + mode.NC1;
  // The file holds the codewords and the predictor rows as one run.
  float rows[(64 + 16 + 2) * kLspRowStride] = {};
  const TableRead read =
      ReadTable(path, mode, kSlotLsp, rows, codewords + mode.LspModes, mode.LspOrder, kLspRowStride, damage);
  if (read == TableRead::kDamaged) ReportDamage(status, mode.LspCodebookName, damage);
  if (read != TableRead::kRead) return false;
  std::memcpy(codebooks.lsp, rows, sizeof(float) * codewords * kLspRowStride);
  std::memcpy(codebooks.lsp_predictor, rows + codewords * kLspRowStride, sizeof(float) * mode.LspModes * kLspRowStride);
  return true;
}

}  // namespace

bool LoadLspTables(Status &status, const char *path, const ModeParameters &mode, Codebooks &codebooks) {
  TableDamage damage;
  return LoadLspTables(status, path, mode, codebooks, damage);
}

namespace {

// LoadNamedTable, with the damage of a damaged table.
void LoadNamedTable(Status &status, const char *path, const ModeParameters &mode, const char *name,
                    float *destination, int count, int length, int stride, TableDamage &damage) {
  std::memset(destination, 0, sizeof(float) * count * stride);
  const int slot = SlotOfName(mode, name);
  if (slot < 0) {
    Report(status, MessageText(Message::kCodebookName), name);
    return;
  }
  const TableRead read = ReadTable(path, mode, slot, destination, count, length, stride, damage);
  if (read == TableRead::kRead) return;
  std::memset(destination, 0, sizeof(float) * count * stride);
  if (read == TableRead::kDamaged)
    ReportDamage(status, name, damage);
  else
    ReportText(status, MessageText(Message::kCodebookMissing));
}

}  // namespace

void LoadNamedTable(Status &status, const char *path, const ModeParameters &mode, const char *name,
                    float *destination, int count, int length, int stride) {
  TableDamage damage;
  LoadNamedTable(status, path, mode, name, destination, count, length, stride, damage);
}

bool LoadCodebooks(Status &status, const char *path, const ModeParameters &mode, Codebooks &codebooks,
                   TableDamage *damage) {
  TableDamage first;
  const bool lsp_ok = LoadLspTables(status, path, mode, codebooks, first);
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
  for (const Load &load : loads) {
    TableDamage table;
    LoadNamedTable(status, path, mode, load.name, load.destination, load.count, load.length, load.stride, table);
    if (first.table[0] == '\0') first = table;
  }
  if (damage != nullptr) *damage = first;
  return lsp_ok;
}

}  // namespace vqf
