// A VQF stream being decoded: its input, its header, and the frame-level
// decoding of its mode, fed frame after frame; only a bounded window of the
// input is held, whatever its length. One object per stream and no shared
// state, so streams decode side by side on any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/frame_session.h"
#include "decoder/input_source.h"
#include "decoder/vqf_file.h"
#include "modes/codebook_location.h"
#include "report/messages.h"
#include "stream/frame_indices.h"

namespace vqf {

// Path of TwinVQ2.cdb beside the module that holds the decoder.
bool DecoderCodebookPath(char *path, int size);

struct StreamDecoder {
  // The frame decoder, its status (the stream's too), tables and settings.
  FrameSession session;
  // The input; mutable because reading a frame's window type from a stream
  // read forward moves it on.
  mutable InputSource input;
  mutable VqfFileHeader header;  // data_bytes grows as a forward stream is read
  // The bytes from the start of the file through the DATA tag.
  std::vector<uint8_t> header_bytes;
  // From DSIZ, or from the file's length; while a forward stream without a
  // data size has not ended, the frames that start in what was read.
  mutable int64_t frame_count;
  mutable bool frame_count_known;
  int64_t next_frame;
  int stopped;  // 0 while frames remain; then the sticky code (1 at the end)
};

// Parses the header of the input, which input holds open, and starts the
// frame decoder with the tables the file was coded with: those of the
// database at codebook_path, which is refused when they are other tables,
// or (codebook_path null) of the first database in places (null: the
// decoder's own, DecoderCodebookPlaces) that holds them. A file that
// records no identity was coded with the first released tables. Only the
// header is read: a file that is not VQF is refused after its first 16
// bytes. 0 or a negative DecodeError.
int OpenStream(StreamDecoder &stream, const char *codebook_path, const CodebookPlaces *places = nullptr);

// Opens the input on a duplicate of fd (a regular file is read at any
// offset, anything else forward), or on a copy of memory. 0 or
// kDecodeRead / kDecodeMemory with the reason in status.
int OpenInputDescriptor(StreamDecoder &stream, int fd);
int OpenInputMemory(StreamDecoder &stream, const void *data, std::size_t size);

// Decodes frames until one finishes an input block, left in
// session.frames->arrays.samples: 1, or 0 when the stream has no more
// blocks, or a negative DecodeError (sticky: later calls return it again). A truncated
// or malformed frame stops the stream; the blocks before it stay valid.
int DecodeNextBlock(StreamDecoder &stream);

// The window type of a frame (read from its first 4 bits, nothing decoded),
// kDecodeTruncated when the frame is not wholly in the file, or kDecodeRead
// for a frame that a forward stream has already passed or that could not
// be read.
int FrameWindowType(const StreamDecoder &stream, int64_t frame);

// The header's data size as far as the input is known; refreshes the frame
// count of a stream without a data size.
void UpdateInputLength(const StreamDecoder &stream);

}  // namespace vqf
