#include "decoder/frame_reader.h"

#include "stream/frame_layout.h"

namespace vqf {

uint32_t StreamBitReader::Read(int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i, ++bit_) value = (value << 1) | ((bytes_[bit_ >> 3] >> (7 - (bit_ & 7))) & 1u);
  return value;
}

bool ReadFrameIndices(const ModeParameters &mode, const ModeTables &tables, const uint8_t *bytes, uint64_t bit,
                      FrameIndices &indices) {
  StreamBitReader reader(bytes, bit);
  return VisitFrameFields(mode, tables, indices, [&](int32_t &value, int width, const char *, int) {
    value = static_cast<int32_t>(reader.Read(width));
  });
}

}  // namespace vqf
