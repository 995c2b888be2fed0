/*
 * Stateless helpers that cut one frame out of a bit-packed stream, and check and convert a table
 * identity and a sampling rate.
 */
#include "plugin/vqf_frames.h"

#include <cstring>

namespace vqf::gst {

void ExtractFrameBits(const uint8_t *source, uint64_t first_bit, int frame_bits, uint8_t *out) {
  const uint8_t *from = source + first_bit / 8;
  const int shift = static_cast<int>(first_bit % 8);
  const std::size_t bytes = FrameBufferBytes(frame_bits);
  // Index (from the frame's first byte) of the last byte the bits touch.
  const std::size_t last = (static_cast<std::size_t>(shift) + frame_bits - 1) / 8;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Reading stops at last, so no byte beyond the frame is touched: with first_bit 13 and
    // frame_bits 10, shift is 5 and last is 1, so out[1] takes nothing from from[2].
    const unsigned next = shift != 0 && i + 1 <= last ? from[i + 1] : 0u;
    out[i] = static_cast<uint8_t>((from[i] << shift) | (next >> (8 - shift)));
  }
  const int tail = frame_bits % 8;
  if (tail != 0) out[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - tail));
}

bool ParseTablesIdentity(const char *text, unsigned long long &tables) {
  if (text == nullptr || std::strlen(text) != 16) return false;
  tables = 0;
  for (int i = 0; i < 16; ++i) {
    const char c = text[i];
    // Upper-case digits are refused. A bad digit leaves tables holding the digits before it, so
    // its value counts only on true.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    tables = tables << 4 | static_cast<unsigned long long>(digit);
  }
  return true;
}

int RateCodeOfRate(int rate) {
  switch (rate) {
    case 8000: return 8;
    case 11025: return 11;
    case 16000: return 16;
    case 22050: return 22;
    case 44100: return 44;
    default: return 0;
  }
}

}  // namespace vqf::gst
