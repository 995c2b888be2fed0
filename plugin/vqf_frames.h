// The VQF frame layout as the plugin's elements see it: frames are a fixed
// number of bits each and follow the DATA tag back to back, without byte
// alignment. Between elements every frame travels alone, shifted so that
// its first bit is the first bit of its buffer (the last byte's unused low
// bits zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vqf::gst {

// The window-type families whose envelope predictors keep their own memory.
enum class FrameFamily { kLong, kMedium, kShort };
constexpr int kFrameFamilies = 3;
constexpr int kMaxWindowType = 8;

// The family of a window type 0 .. 8: 2 short; 4, 7, 8 medium; else long.
FrameFamily FamilyOfWindowType(int window_type);

// The window type a frame buffer starts with (its first 4 bits).
int WindowTypeOfFrame(const uint8_t *frame);

// Bytes of one frame buffer: ceil(frame_bits / 8).
inline std::size_t FrameBufferBytes(int frame_bits) { return (static_cast<std::size_t>(frame_bits) + 7) / 8; }

// Copies frame_bits bits starting first_bit bits into source (MSB first)
// to the start of out (FrameBufferBytes of them), zeroing the bits past
// the frame. source must hold every byte the bits touch.
void ExtractFrameBits(const uint8_t *source, uint64_t first_bit, int frame_bits, uint8_t *out);

// Appends a frame buffer to a bit stream of bit_length bits held in bytes
// (grown as needed, unused bits zero); returns the new bit length.
uint64_t AppendFrameBits(std::vector<uint8_t> &bytes, uint64_t bit_length, const uint8_t *frame, int frame_bits);

// The header of a stream with no text and a data size of 0 (frames run to
// the end), ending with the DATA tag: what a decoder needs to read frames
// of this mode coded with the tables of this identity (none: the first
// released tables). rate_code in kHz (8, 11, 16, 22, 44), bitrate the
// total.
std::vector<uint8_t> BareStreamHeader(int channels, int rate_code, int bitrate, bool has_tables, uint64_t tables);

// The identity of a "tables" caps field: 16 hex digits. False for another
// text.
bool ParseTablesIdentity(const char *text, uint64_t &tables);

// The kHz code of a sampling rate in Hz, or 0 for a rate no mode has.
int RateCodeOfRate(int rate);

}  // namespace vqf::gst
