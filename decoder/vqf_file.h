// Reading the VQF file header from the bytes of a whole file: the magic,
// the version, the header size, every chunk up to the DATA tag, the coding
// mode of COMM and the data size of DSIZ; and where each frame lies. The
// bytes are untrusted: every length and offset is checked against the
// header's end and the file's end before it is used, and a fault is told
// with the byte offset and chunk tag where it lies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modes/mode_params.h"

namespace vqf {

constexpr int kMaxHeaderChunks = 64;
constexpr std::size_t kHeaderMessageSize = 256;
// The fixed part: magic (4), version (8), header size (4).
constexpr std::size_t kFixedHeadBytes = 16;

struct VqfChunk {
  char tag[4];
  uint64_t offset;  // of the tag, from the start of the file
  uint32_t length;  // of the contents, which start at offset + 8
};

struct VqfFileHeader {
  uint32_t header_size;  // bytes after the size field up to the DATA tag
  VqfChunk chunks[kMaxHeaderChunks];
  int chunk_count;
  // COMM
  int channel_mode;   // 0 mono, 1 stereo
  int bitrate_total;  // kbit/s over all channels
  int rate_code;      // kHz code
  // DSIZ: one more than the whole bytes of frame data; 0 (or no chunk) when
  // the writer could not seek back, and the frames then run to the end.
  bool has_data_size;
  uint32_t data_size;
  // CBID: the identity of the tables the file was coded with; none in the
  // files of the exported encoder functions (the first released tables).
  bool has_tables_identity;
  uint64_t tables_identity;
  uint64_t data_offset;  // first byte of the first frame, after the DATA tag
  uint64_t data_bytes;   // bytes from data_offset to the end of the file (as far as read, until it is known)
};

// The file's size while a stream read forward has not reached its end.
constexpr uint64_t kUnknownFileSize = UINT64_MAX;
// Bytes from the start of the file through the DATA tag that the decoder
// holds at most: the header is kept whole (its texts are handed out), and
// a header size near 4 GiB must not make it read or hold that much. The
// encoder's texts come to a few kilobytes.
constexpr std::size_t kMaxHeaderExtent = std::size_t{1} << 20;

// The fixed part (magic, version, header size) from the first available
// bytes of a file of file_size bytes: false with a message when it is not
// a VQF file's, or its header would end past the file or past
// kMaxHeaderExtent. A forward stream is rejected from its first 16 bytes.
bool ParseFixedHead(const uint8_t *bytes, std::size_t available, uint64_t file_size, VqfFileHeader &header,
                    char (&message)[kHeaderMessageSize]);
// Bytes from the start of the file through the DATA tag.
uint64_t HeaderExtent(const VqfFileHeader &header);

// Parses the header from the first available bytes of a file of file_size
// bytes (kUnknownFileSize: not known yet), which must hold HeaderExtent
// bytes or the whole file. False with a message naming the fault and its
// byte offset when the bytes are not a VQF header this decoder reads, or
// the COMM chunk holds no supported mode. data_bytes is 0 while the size
// is unknown.
bool ParseVqfHeader(const uint8_t *bytes, std::size_t available, uint64_t file_size, VqfFileHeader &header,
                    char (&message)[kHeaderMessageSize]);
// The same over a whole file of size bytes.
bool ParseVqfHeader(const uint8_t *bytes, std::size_t size, VqfFileHeader &header,
                    char (&message)[kHeaderMessageSize]);

// The chunk with this 4-byte tag, or null.
const VqfChunk *FindChunk(const VqfFileHeader &header, const char *tag);

// The frames a data size d announces for a mode of frame_bits bits per
// frame: the stream holds the frames of 8 (d - 1) to 8 d - 1 bits, which no
// two frame counts share (frames exceed 8 bits). -1 when the header gives
// no length: no DSIZ, a 0 (the writer could not patch it), or a value of
// fewer frames than a finished file holds (the two of the codec delay and
// one block), which only a damaged field gives.
int64_t AnnouncedFrameCount(const VqfFileHeader &header, int frame_bits);

// Frames in the stream: those the data size announces; without that, the
// frames that start in the file, so that a cut frame at the end (8 or more
// bits past the last whole frame) is counted and found truncated when read.
int64_t FrameCountOf(const VqfFileHeader &header, int frame_bits);

// True when frame (0-based) lies wholly within the file.
bool FrameInFile(const VqfFileHeader &header, int frame_bits, int64_t frame);

}  // namespace vqf
