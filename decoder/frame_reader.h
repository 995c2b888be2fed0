// Reading one frame's fields from the stream through the layout that the
// packer writes with (VisitFrameFields), MSB first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modes/mode_params.h"
#include "stream/frame_indices.h"

namespace vqf {

// An MSB-first reader over bytes the caller has checked: every read must
// lie within them.
class StreamBitReader {
 public:
  StreamBitReader(const uint8_t *bytes, uint64_t bit) : bytes_(bytes), bit_(bit) {}
  // width 0 .. 32 bits.
  uint32_t Read(int width);

 private:
  const uint8_t *bytes_;
  uint64_t bit_;
};

// Fills indices from the frame that starts at bit of bytes; the frame's
// FrameBits must lie within them. Returns false when the window type is
// above 8 (indices.WindowType then holds it and nothing else is read).
bool ReadFrameIndices(const ModeParameters &mode, const ModeTables &tables, const uint8_t *bytes, uint64_t bit,
                      FrameIndices &indices);

}  // namespace vqf
