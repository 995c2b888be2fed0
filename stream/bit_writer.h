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
constexpr int kBitWriterSlots = 50;

struct BitWriter {
  int bit_position;                               // 0 .. 8191 within block
  uint8_t block[kBitWriterBlockBytes];
  char mode[4];                                   // "wb": close flushes the partial block
  OutputSink sink;                                // receives the blocks; never closed here
  uint64_t total_bits;                            // since open (64-bit: no wrap on long files)
  uint64_t data_start_bits;                       // total_bits after the DATA tag
  uint64_t dsiz_byte_position;                    // byte position of the DSIZ value, from open
  int slot;
  Status *status;                                 // where write failures are reported
};

struct BitWriterTable {
  int32_t in_use[kBitWriterSlots];
  BitWriter slots[kBitWriterSlots];
};

// Takes the first free slot and marks it in use; null when all are taken.
BitWriter *tealloc(BitWriterTable &table);

// Takes a slot and resets it for writing to sink; null when none is free.
BitWriter *OpenBitWriter(BitWriterTable &table, const char *mode, const OutputSink &sink, Status &status);
// The same over a file descriptor, appending from its current offset.
BitWriter *OpenBitWriter(BitWriterTable &table, const char *mode, int fd, Status &status);

// Writes the low width bits of value (width 1..32), most significant first.
// Returns true when value did not fit in width (only the low bits went out).
bool PutValue(BitWriter &writer, uint32_t value, int width);

// Writes length bytes of text, 8 bits each.
void PutText(BitWriter &writer, const char *text, int length);

// Flushes the partial block (ceil(bit_position / 8) bytes, unused low bits
// zero) when the mode is "wb" and releases the slot. Returns false when the
// flush failed; the failure is reported through the writer's status.
bool CloseBitWriter(BitWriterTable &table, BitWriter &writer);

// Marks the slot free without writing anything.
void ReleaseBitWriter(BitWriterTable &table, BitWriter &writer);

}  // namespace vqf
