#include "stream/bit_writer.h"

#include <cstring>

namespace vqf {
namespace {

void WriteBlock(BitWriter &writer, int bytes) {
  if (!SinkAppend(writer.sink, writer.block, static_cast<std::size_t>(bytes)))
    ReportText(*writer.status, MessageText(Message::kWriteFailure));
}

}  // namespace

BitWriter *tealloc(BitWriterTable &table) {
  for (int i = 0; i < kBitWriterSlots; ++i) {
    if (table.in_use[i] == 0) {
      table.in_use[i] = 1;
      table.slots[i].slot = i;
      return &table.slots[i];
    }
  }
  return nullptr;
}

BitWriter *OpenBitWriter(BitWriterTable &table, const char *mode, const OutputSink &sink, Status &status) {
  BitWriter *writer = tealloc(table);
  if (writer == nullptr) return nullptr;
  writer->total_bits = 0;
  writer->data_start_bits = 0;
  writer->dsiz_byte_position = 0;
  std::strncpy(writer->mode, mode, sizeof writer->mode - 1);
  writer->mode[sizeof writer->mode - 1] = '\0';
  writer->bit_position = 0;
  std::memset(writer->block, 0, sizeof writer->block);
  writer->sink = sink;
  writer->status = &status;
  return writer;
}

BitWriter *OpenBitWriter(BitWriterTable &table, const char *mode, int fd, Status &status) {
  return OpenBitWriter(table, mode, DescriptorSink(fd), status);
}

bool PutValue(BitWriter &writer, uint32_t value, int width) {
  const bool overflow = width < 32 && (value >> width) != 0;
  // Copies whole runs of bits that fit in the current byte.
  while (width > 0) {
    const int free_in_byte = 8 - (writer.bit_position & 7);
    const int take = width < free_in_byte ? width : free_in_byte;
    const uint32_t bits = (value >> (width - take)) & ((1u << take) - 1u);
    writer.block[writer.bit_position >> 3] |= static_cast<uint8_t>(bits << (free_in_byte - take));
    writer.bit_position += take;
    writer.total_bits += static_cast<uint64_t>(take);
    width -= take;
    if (writer.bit_position == kBitWriterBlockBits) {
      WriteBlock(writer, kBitWriterBlockBytes);
      std::memset(writer.block, 0, sizeof writer.block);
      writer.bit_position = 0;
    }
  }
  return overflow;
}

void PutText(BitWriter &writer, const char *text, int length) {
  for (int i = 0; i < length; ++i) PutValue(writer, static_cast<unsigned char>(text[i]), 8);
}

bool CloseBitWriter(BitWriterTable &table, BitWriter &writer) {
  bool ok = true;
  if (std::strcmp(writer.mode, "wb") == 0 && writer.bit_position > 0) {
    const int bytes = (writer.bit_position + 7) / 8;
    ok = SinkAppend(writer.sink, writer.block, static_cast<std::size_t>(bytes));
    if (!ok) ReportText(*writer.status, MessageText(Message::kWriteFailure));
  }
  ReleaseBitWriter(table, writer);
  return ok;
}

void ReleaseBitWriter(BitWriterTable &table, BitWriter &writer) { table.in_use[writer.slot] = 0; }

}  // namespace vqf
