#include "decoder/frame_reader.h"

#include "stream/frame_layout.h"

namespace vqf {

uint32_t StreamBitReader::Read(int width) {
  if (width == 0) return 0;
  // A field of up to 32 bits that starts up to 7 bits into a byte spans at
  // most five bytes; only those are read, so the last field of the data
  // reads nothing past it.
  const int skip = static_cast<int>(bit_ & 7);
  const int bytes = (skip + width + 7) >> 3;
  const uint8_t *from = bytes_ + (bit_ >> 3);
  uint64_t window = 0;
  for (int k = 0; k < bytes; ++k) window = window << 8 | from[k];
  bit_ += static_cast<uint64_t>(width);
  return static_cast<uint32_t>((window >> (8 * bytes - skip - width)) & ((uint64_t{1} << width) - 1));
}

bool ReadFrameIndices(const ModeParameters &mode, const ModeTables &tables, const uint8_t *bytes, uint64_t bit,
                      FrameIndices &indices) {
  StreamBitReader reader(bytes, bit);
  return VisitFrameFields(mode, tables, indices, [&](int32_t &value, int width, const char *, int) {
    value = static_cast<int32_t>(reader.Read(width));
  });
}

}  // namespace vqf
