// A whole VQF stream being decoded: the file's bytes, its header, and the
// frame decoder of its mode, read frame after frame. One object per stream
// and no shared state, so streams decode side by side on any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/frame_decoder.h"
#include "decoder/vqf_file.h"
#include "report/messages.h"
#include "stream/frame_indices.h"

namespace vqf {

// Error codes, as the C interface returns them.
enum DecodeError {
  kDecodeArgument = -1,   // a null pointer or too small a buffer
  kDecodeNotOpen = -2,    // no stream opened successfully
  kDecodeRead = -3,       // reading the descriptor failed
  kDecodeMemory = -4,     // no memory for the file or the tables
  kDecodeHeader = -10,    // the header is malformed or holds no supported mode
  kDecodeCodebook = -11,  // the codebook database is missing or does not fit the mode
  kDecodeFrame = -20,     // a frame's window type is above 8
  kDecodeTruncated = -21, // the file ends inside a frame
};

// Path of TwinVQ2.cdb beside the module that holds the decoder.
bool DecoderCodebookPath(char *path, int size);

struct StreamDecoder {
  Status status;
  std::vector<uint8_t> bytes;
  VqfFileHeader header;
  std::unique_ptr<FrameDecoder> frames;  // null until a stream is open
  FrameIndices indices;
  int64_t frame_count;
  int64_t next_frame;
  int stopped;  // 0 while frames remain; then the sticky code (1 at the end)
  // Whether frames go through the post-filter; kept across opens.
  bool postfilter = true;
};

// Takes the file's bytes, parses the header and starts the frame decoder
// (codebook_path null: beside the library). 0 or a negative DecodeError.
int OpenStream(StreamDecoder &stream, std::vector<uint8_t> bytes, const char *codebook_path);

// Reads a descriptor to its end (a file, a pipe). 0 or kDecodeRead /
// kDecodeMemory with the reason in status.
int ReadDescriptor(Status &status, int fd, std::vector<uint8_t> &bytes);

// Decodes frames until one finishes an input block, left in
// frames->arrays.samples: 1, or 0 when the stream has no more blocks, or
// a negative DecodeError (sticky: later calls return it again). A truncated
// or malformed frame stops the stream; the blocks before it stay valid.
int DecodeNextBlock(StreamDecoder &stream);

// The window type of a frame (read from its first 4 bits, nothing decoded),
// or kDecodeTruncated when the frame is not wholly in the file.
int FrameWindowType(const StreamDecoder &stream, int64_t frame);

}  // namespace vqf
