// The VQF file header: magic, version, header size, then chunks (4-byte
// tag, 32-bit big-endian length, contents) ending with DSIZ and the DATA tag
// after which the frames follow without a length.
#pragma once

#include <cstdint>

#include "stream/bit_writer.h"

namespace vqf {

constexpr char kVqfMagic[] = "TWIN";
constexpr char kVqfVersion[] = "97012000";
// The chunk of our own that names the tables a file was coded with: 8
// bytes, the 64-bit identity of the mode's tables, big-endian. It sits
// between ALBM and DSIZ; readers that walk the chunk list pass over it. A
// file without it was coded with the first released database.
constexpr char kTablesIdentityTag[] = "CBID";
constexpr uint32_t kTablesIdentityLength = 8;

// A text field with its byte count; a negative length means the chunk is
// absent (allowed for copyright, file name, author and album only).
struct HeaderText {
  const char *text;
  int length;
};

struct HeaderFields {
  int channel_mode;       // COMM: 0 mono, 1 stereo
  int bitrate_total;      // COMM: kbit/s over all channels
  int rate_code;          // COMM: kHz code
  int comm_last_word;     // COMM: always 0
  HeaderText title;       // NAME
  HeaderText comment;     // COMT
  HeaderText copyright;   // "(c) "
  HeaderText file_name;   // FILE, with ".vqf" appended when missing
  HeaderText author;      // AUTH
  HeaderText album;       // ALBM
  // CBID: written only when has_tables_identity (never by the exported
  // functions, whose files keep their first bytes).
  bool has_tables_identity = false;
  uint64_t tables_identity = 0;
};

// 4 when ".vqf" must be appended to the file name in the FILE chunk: the
// name is non-empty and either shorter than 5 bytes or does not end in
// ".vqf" (compared without regard to case); 0 otherwise.
int FileNameSuffixLength(const char *name, int length);

// The header-size field: every byte after it up to and including the DSIZ
// chunk (the DATA tag is not counted).
uint32_t HeaderSize(const HeaderFields &fields);

// Writes the header. Records in the writer the byte position of the DSIZ
// value and the bit count at the start of the data.
void WriteHeader(BitWriter &writer, const HeaderFields &fields);

// The DSIZ value of data_bits bits of frames: one more than their whole
// bytes, as stored files have it. A size past the 32-bit field gives 0, the
// value of a file whose size is not known (as on a pipe), which readers take
// to the end of the file; a wrapped value would cut the file short.
uint32_t DataSizeField(uint64_t data_bits);

}  // namespace vqf
