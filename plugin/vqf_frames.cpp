#include "plugin/vqf_frames.h"

#include <cstring>

namespace vqf::gst {

FrameFamily FamilyOfWindowType(int window_type) {
  if (window_type == 2) return FrameFamily::kShort;
  if (window_type == 4 || window_type == 7 || window_type == 8) return FrameFamily::kMedium;
  return FrameFamily::kLong;
}

int WindowTypeOfFrame(const uint8_t *frame) { return frame[0] >> 4; }

void ExtractFrameBits(const uint8_t *source, uint64_t first_bit, int frame_bits, uint8_t *out) {
  const uint8_t *from = source + first_bit / 8;
  const int shift = static_cast<int>(first_bit % 8);
  const std::size_t bytes = FrameBufferBytes(frame_bits);
  // Index (from the frame's first byte) of the last byte the bits touch.
  const std::size_t last = (static_cast<std::size_t>(shift) + frame_bits - 1) / 8;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned next = shift != 0 && i + 1 <= last ? from[i + 1] : 0u;
    out[i] = static_cast<uint8_t>((from[i] << shift) | (next >> (8 - shift)));
  }
  const int tail = frame_bits % 8;
  if (tail != 0) out[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - tail));
}

uint64_t AppendFrameBits(std::vector<uint8_t> &bytes, uint64_t bit_length, const uint8_t *frame, int frame_bits) {
  const uint64_t end = bit_length + static_cast<uint64_t>(frame_bits);
  bytes.resize((end + 7) / 8, 0);
  const int shift = static_cast<int>(bit_length % 8);
  uint8_t *to = bytes.data() + bit_length / 8;
  const std::size_t count = FrameBufferBytes(frame_bits);
  for (std::size_t i = 0; i < count; ++i) {
    to[i] |= static_cast<uint8_t>(frame[i] >> shift);
    if (shift != 0 && bit_length / 8 + i + 1 < bytes.size()) to[i + 1] |= static_cast<uint8_t>(frame[i] << (8 - shift));
  }
  return end;
}

namespace {

void PutWord(std::vector<uint8_t> &out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutTag(std::vector<uint8_t> &out, const char *tag) { out.insert(out.end(), tag, tag + std::strlen(tag)); }

}  // namespace

std::vector<uint8_t> BareStreamHeader(int channels, int rate_code, int bitrate, bool has_tables, uint64_t tables) {
  // COMM (24 bytes), empty NAME and COMT (8 each), CBID (16, when named),
  // DSIZ (12).
  const uint32_t kHeaderSize = 24 + 8 + 8 + (has_tables ? 16 : 0) + 12;
  std::vector<uint8_t> out;
  PutTag(out, "TWIN");
  PutTag(out, "97012000");
  PutWord(out, kHeaderSize);
  PutTag(out, "COMM");
  PutWord(out, 16);
  PutWord(out, channels == 2 ? 1 : 0);
  PutWord(out, static_cast<uint32_t>(bitrate));
  PutWord(out, static_cast<uint32_t>(rate_code));
  PutWord(out, 0);
  for (const char *tag : {"NAME", "COMT"}) {
    PutTag(out, tag);
    PutWord(out, 0);
  }
  if (has_tables) {
    PutTag(out, "CBID");
    PutWord(out, 8);
    PutWord(out, static_cast<uint32_t>(tables >> 32));
    PutWord(out, static_cast<uint32_t>(tables));
  }
  PutTag(out, "DSIZ");
  PutWord(out, 4);
  PutWord(out, 0);
  PutTag(out, "DATA");
  return out;
}

bool ParseTablesIdentity(const char *text, uint64_t &tables) {
  if (text == nullptr || std::strlen(text) != 16) return false;
  tables = 0;
  for (int i = 0; i < 16; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    tables = tables << 4 | static_cast<uint64_t>(digit);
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
