// MSB-first bit writer over the host's output sink. Bits are packed
// into a 1024-byte block; bit position p lands in byte p / 8 at bit
// 7 - p mod 8, so the file is a big-endian bit stream. A full block goes
// out with one append to the sink; the partial last block only at close.
#pragma once

#include <cstdint>

#include "report/messages.h"
#include "stream/output_sink.h"

namespace vqf {

constexpr int kBitWriterBlockBytes = 1024;
constexpr int kBitWriterBlockBits = 8 * kBitWriterBlockBytes;

struct BitWriter {
  int bit_position;                               // 0 .. 8191 within block
  uint8_t block[kBitWriterBlockBytes];
  OutputSink sink;                                // receives the blocks; never closed here
  uint64_t total_bits;                            // since open (64-bit: no wrap on long files)
  uint64_t data_start_bits;                       // total_bits after the DATA tag
  uint64_t dsiz_byte_position;                    // byte position of the DSIZ value, from open
  Status *status;                                 // where write failures are reported
};

// Resets writer for writing to sink from its first bit.
void OpenBitWriter(BitWriter &writer, const OutputSink &sink, Status &status);

// Writes the low width bits of value (width 1..32), most significant first.
// Returns true when value did not fit in width (only the low bits went out).
bool PutValue(BitWriter &writer, uint32_t value, int width);

// Writes length bytes of text, 8 bits each.
void PutText(BitWriter &writer, const char *text, int length);

// Flushes the partial block (ceil(bit_position / 8) bytes, unused low bits
// zero). Returns false when the flush failed; the failure is reported
// through the writer's status.
bool CloseBitWriter(BitWriter &writer);

}  // namespace vqf
