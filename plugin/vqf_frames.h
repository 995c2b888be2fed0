// The VQF frame layout as the plugin's elements see it: frames are a fixed
// number of bits each and follow the DATA tag back to back, without byte
// alignment. Between elements every frame travels alone, shifted so that
// its first bit is the first bit of its buffer (the last byte's unused low
// bits zero).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqf::gst {

// Bytes of one frame buffer: ceil(frame_bits / 8).
inline std::size_t FrameBufferBytes(int frame_bits) { return (static_cast<std::size_t>(frame_bits) + 7) / 8; }

// Copies frame_bits bits starting first_bit bits into source (MSB first)
// to the start of out (FrameBufferBytes of them), zeroing the bits past
// the frame. source must hold every byte the bits touch.
void ExtractFrameBits(const uint8_t *source, uint64_t first_bit, int frame_bits, uint8_t *out);

// The identity of a "tables" caps field: 16 hex digits. False for another
// text.
bool ParseTablesIdentity(const char *text, unsigned long long &tables);

// The kHz code of a sampling rate in Hz, as the encoder's settings take
// it, or 0 for a rate no mode has.
int RateCodeOfRate(int rate);

}  // namespace vqf::gst
