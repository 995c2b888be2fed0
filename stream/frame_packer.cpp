/*
 * Counts and writes a frame's bits by passing different callbacks to the same field visitor.
 */
#include "stream/frame_packer.h"

#include "stream/frame_layout.h"

namespace vqf {

int FrameBitCount(const ModeParameters &m, const ModeTables &t, int window_type) {
  // Only the window type matters, since widths do not depend on the zeroed indices; a type above 8
  // counts just its own 4 bits.
  FrameIndices scratch{};
  scratch.WindowType = window_type;
  int bits = 0;
  VisitFrameFields(m, t, scratch, [&](int32_t &, int width, const char *, int) { bits += width; });
  return bits;
}

void wr_istrm(const Status &status, const ModeParameters &mode, const ModeTables &tables,
              const FrameIndices &indices, BitWriter &writer) {
  // The visitor hands out mutable references, because a reader fills fields through them, so the
  // const input is copied.
  FrameIndices frame = indices;
  int bits = 0;
  VisitFrameFields(mode, tables, frame, [&](int32_t &value, int width, const char *name, int index) {
    // PutValue stands first so that the field is written whatever the test finds.
    if (PutValue(writer, static_cast<uint32_t>(value), width) || value < 0)
      Trace(status, "%s %d, %d %d\n", name, index, width, value);
    bits += width;
  });
  if (bits != mode.FrameBits)
    Trace(status, "wr_istrm(): %d: Number of bits must be %d per frame.\n", bits, mode.FrameBits);
}

}  // namespace vqf
