/*
 * Builds a codebook database image in memory and puts finished bytes on disk. The image grows
 * front to back, except that the offset table is reserved first and filled in as each table's
 * start becomes known. Writing goes to a sibling temporary file that takes the final name only
 * once complete.
 */
#include "modes/codebook_writer.h"

#include <cstdio>
#include <cstring>

namespace vqf {
namespace {

// Keeps only the low 16 bits: 300 becomes the bytes 0x2c, 0x01.
void PutLe16(std::vector<uint8_t> &out, int value) {
  out.push_back(static_cast<uint8_t>(value & 0xff));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xff));
}

void PutLe32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutLe32At(std::vector<uint8_t> &out, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> SerializeCodebookDatabase(const std::vector<DatabaseMode> &modes) {
  std::vector<uint8_t> out(kCodebookTag, kCodebookTag + kCodebookTagSize);
  PutLe16(out, static_cast<int>(modes.size()));
  PutLe16(out, kCodebookSlots);
  for (const DatabaseMode &mode : modes) {
    PutLe16(out, mode.rate_code);
    PutLe16(out, mode.bitrate_per_channel);
  }
  const std::size_t offsets_at = out.size();
  out.resize(out.size() + 4 * modes.size() * kCodebookSlots);
  for (std::size_t d = 0; d < modes.size(); ++d) {
    for (int slot = 0; slot < kCodebookSlots; ++slot) {
      // Offsets count bytes from the start of the image, tag included. An empty table gets the
      // same offset as the table after it.
      PutLe32At(out, offsets_at + 4 * (d * kCodebookSlots + slot), static_cast<uint32_t>(out.size()));
      for (float value : modes[d].tables[slot]) {
        uint32_t bits;
        // Copies the float's bit pattern, so the stored value is exact and its byte order is the
        // same on every host.
        std::memcpy(&bits, &value, sizeof bits);
        PutLe32(out, bits);
      }
    }
  }
  return out;
}

bool WriteFileAtomically(const std::string &path, const std::vector<uint8_t> &bytes) {
  const std::string temporary = path + ".tmp";
  std::FILE *file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The close comes first in the test so that it runs even after a short write; it can also fail
  // itself, when buffered bytes are flushed.
  if (std::fclose(file) != 0 || !written) {
    std::remove(temporary.c_str());
    return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

ModeParameters ModeForTables(int record_index) {
  const ModeRecord &record = ModeRecordAt(record_index);
  ModeParameters mode{};
  Status status;
  // Channel mode 0 means one channel, so the per-channel bitrate is also the total that the
  // derivation divides by channels.
  DeriveModeParameters(status, 0, record.SamplingRateCode, record.BitratePerChannel, 0, mode);
  return mode;
}

}  // namespace vqf
