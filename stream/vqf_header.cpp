/*
 * Computes the header's size and writes its chunks in a fixed order. The size goes out ahead of
 * the chunks, so HeaderSize and WriteHeader must agree on which chunks are present and how long
 * each is. WriteHeader also leaves in the writer the positions needed to fill in DSIZ once the
 * data is complete.
 */
#include "stream/vqf_header.h"

#include <cctype>

namespace vqf {
namespace {

constexpr uint32_t kCommLength = 16;
constexpr uint32_t kChunkHead = 8;  // tag + length

// COMM (24 bytes) and the NAME and COMT chunk heads.
constexpr uint32_t kFixedHeaderBytes = 24 + 2 * kChunkHead;
constexpr uint32_t kDsizChunkBytes = 12;

void PutTag(BitWriter &writer, const char *tag) { PutText(writer, tag, 4); }

void PutChunk(BitWriter &writer, const char *tag, const HeaderText &text) {
  PutTag(writer, tag);
  PutValue(writer, static_cast<uint32_t>(text.length), 32);
  PutText(writer, text.text, text.length);
}

// An empty text still costs its 8-byte chunk head; only a negative length costs nothing.
uint32_t OptionalChunkBytes(const HeaderText &text, int extra) {
  return text.length >= 0 ? static_cast<uint32_t>(text.length + extra) + kChunkHead : 0;
}

}  // namespace

int FileNameSuffixLength(const char *name, int length) {
  if (length <= 0) return 0;
  // A bare ".vqf" has no name before the suffix, so it becomes ".vqf.vqf"; "a.vqf" is the shortest
  // name left as it is.
  if (length < 5) return 4;
  const char *ext = name + length - 4;
  const bool has_suffix = ext[0] == '.' && std::tolower(static_cast<unsigned char>(ext[1])) == 'v' &&
                          std::tolower(static_cast<unsigned char>(ext[2])) == 'q' &&
                          std::tolower(static_cast<unsigned char>(ext[3])) == 'f';
  return has_suffix ? 0 : 4;
}

uint32_t HeaderSize(const HeaderFields &f) {
  const int suffix = FileNameSuffixLength(f.file_name.text, f.file_name.length);
  return static_cast<uint32_t>(f.title.length + f.comment.length) + kFixedHeaderBytes +
         OptionalChunkBytes(f.copyright, 0) + OptionalChunkBytes(f.file_name, suffix) +
         OptionalChunkBytes(f.author, 0) + OptionalChunkBytes(f.album, 0) +
         (f.has_tables_identity ? kChunkHead + kTablesIdentityLength : 0) + kDsizChunkBytes;
}

void WriteHeader(BitWriter &writer, const HeaderFields &f) {
  PutText(writer, kVqfMagic, 4);
  PutText(writer, kVqfVersion, 8);
  PutValue(writer, HeaderSize(f), 32);

  PutTag(writer, "COMM");
  PutValue(writer, kCommLength, 32);
  PutValue(writer, static_cast<uint32_t>(f.channel_mode), 32);
  PutValue(writer, static_cast<uint32_t>(f.bitrate_total), 32);
  PutValue(writer, static_cast<uint32_t>(f.rate_code), 32);
  PutValue(writer, static_cast<uint32_t>(f.comm_last_word), 32);

  PutChunk(writer, "NAME", f.title);
  PutChunk(writer, "COMT", f.comment);
  if (f.copyright.length >= 0) PutChunk(writer, "(c) ", f.copyright);
  if (f.file_name.length >= 0) {
    const int suffix = FileNameSuffixLength(f.file_name.text, f.file_name.length);
    PutTag(writer, "FILE");
    // The length must include the suffix written separately below, or a reader would lose its
    // place in the chunk list.
    PutValue(writer, static_cast<uint32_t>(f.file_name.length + suffix), 32);
    PutText(writer, f.file_name.text, f.file_name.length);
    if (suffix != 0) PutText(writer, ".vqf", 4);
  }
  if (f.author.length >= 0) PutChunk(writer, "AUTH", f.author);
  if (f.album.length >= 0) PutChunk(writer, "ALBM", f.album);
  if (f.has_tables_identity) {
    PutTag(writer, kTablesIdentityTag);
    PutValue(writer, kTablesIdentityLength, 32);
    // PutValue takes at most 32 bits, so the identity goes out as two halves, high one first.
    PutValue(writer, static_cast<uint32_t>(f.tables_identity >> 32), 32);
    PutValue(writer, static_cast<uint32_t>(f.tables_identity), 32);
  }

  PutTag(writer, "DSIZ");
  PutValue(writer, 4, 32);
  // Everything so far was written in whole bytes, so the division is exact.
  writer.dsiz_byte_position = writer.total_bits / 8;
  // Zero holds the place, and stays as the value for an unknown size if the sink cannot be
  // patched.
  PutValue(writer, 0, 32);

  PutTag(writer, "DATA");
  writer.data_start_bits = writer.total_bits;
}

uint32_t DataSizeField(uint64_t data_bits) {
  // Four frames of 4458 bits are 17832 bits, or 2229 bytes, giving 2230. The sum is made in 64
  // bits so that the test below sees a value past the field instead of a wrapped one.
  const uint64_t value = data_bits / 8 + 1;
  return value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

}  // namespace vqf
