/*
 * Packs values into bytes and hands them to the sink in blocks. OpenBitWriter must run first;
 * PutValue then fills the block, which goes out as soon as it is full, and CloseBitWriter sends
 * the rest. A failed append is reported through status, not by PutValue's result, which only tells
 * of overflow.
 */
#include "stream/bit_writer.h"

#include <cstring>

namespace vqf {
namespace {

void WriteBlock(BitWriter &writer, int bytes) {
  if (!SinkAppend(writer.sink, writer.block, static_cast<std::size_t>(bytes)))
    ReportText(*writer.status, MessageText(Message::kWriteFailure));
}

}  // namespace

void OpenBitWriter(BitWriter &writer, const OutputSink &sink, Status &status) {
  writer.total_bits = 0;
  writer.data_start_bits = 0;
  writer.dsiz_byte_position = 0;
  writer.bit_position = 0;
  std::memset(writer.block, 0, sizeof writer.block);
  writer.sink = sink;
  writer.status = &status;
}

bool PutValue(BitWriter &writer, uint32_t value, int width) {
  // Width 32 is tested apart because shifting a 32-bit value by 32 is undefined.
  const bool overflow = width < 32 && (value >> width) != 0;
  // Copies whole runs of bits that fit in the current byte.
  while (width > 0) {
    const int free_in_byte = 8 - (writer.bit_position & 7);
    const int take = width < free_in_byte ? width : free_in_byte;
    // Takes the highest bits still unwritten. For value 45 (101101), width 6, at bit position 5:
    // the first pass puts 101 in the low three bits of byte 0, the second 101 in the top three of
    // byte 1.
    const uint32_t bits = (value >> (width - take)) & ((1u << take) - 1u);
    writer.block[writer.bit_position >> 3] |= static_cast<uint8_t>(bits << (free_in_byte - take));
    writer.bit_position += take;
    writer.total_bits += static_cast<uint64_t>(take);
    width -= take;
    if (writer.bit_position == kBitWriterBlockBits) {
      WriteBlock(writer, kBitWriterBlockBytes);
      // Bits are OR-ed in, so stale ones would corrupt the next block.
      std::memset(writer.block, 0, sizeof writer.block);
      writer.bit_position = 0;
    }
  }
  return overflow;
}

void PutText(BitWriter &writer, const char *text, int length) {
  for (int i = 0; i < length; ++i) PutValue(writer, static_cast<unsigned char>(text[i]), 8);
}

bool CloseBitWriter(BitWriter &writer) {
  // bit_position is not reset here, so a second close would append the same bytes again.
  if (writer.bit_position == 0) return true;
  const int bytes = (writer.bit_position + 7) / 8;
  const bool ok = SinkAppend(writer.sink, writer.block, static_cast<std::size_t>(bytes));
  if (!ok) ReportText(*writer.status, MessageText(Message::kWriteFailure));
  return ok;
}

}  // namespace vqf
