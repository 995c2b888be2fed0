// A frame-level decoding: the frame decoder of one mode with the tables a
// stream was coded with, fed one coded frame at a time from wherever the
// caller holds it. The stream decoder is a layer over it; hosts that demux
// themselves (a media framework) use it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decoder/frame_decoder.h"
#include "modes/codebook_location.h"
#include "report/messages.h"
#include "stream/frame_indices.h"

namespace vqf {

// Error codes, as the C interface returns them.
enum DecodeError {
  kDecodeArgument = -501,   // a null pointer or too small a buffer
  kDecodeNotOpen = -502,    // no stream opened successfully
  kDecodeRead = -503,       // reading the descriptor failed
  kDecodeMemory = -504,     // no memory for the file or the tables
  kDecodeHeader = -510,     // the header is malformed or holds no supported mode
  kDecodeCodebook = -511,   // the codebook database is missing or does not fit the mode
  kDecodeFrame = -520,      // a frame's window type is above 8
  kDecodeTruncated = -521,  // the file ends inside a frame
};

// The coding mode of a stream as its header gives it.
struct StreamMode {
  int channel_mode;   // 0 mono, 1 stereo
  int rate_code;      // kHz code
  int bitrate_total;  // kbit/s over the channels
  // The identity of the tables the stream names; none: the first released.
  bool has_tables_identity;
  uint64_t tables_identity;
};

// The places of the databases installed with the decoder.
bool DecoderCodebookPlaces(CodebookPlaces &places);

struct FrameSession {
  Status status;
  std::unique_ptr<FrameDecoder> frames;  // null until a mode is open
  FrameIndices indices;
  // The identity of the tables the stream was coded with, and the database
  // that holds them.
  uint64_t tables_identity = 0;
  std::string codebook_path;
  // Whether frames go through the post-filter; kept across opens.
  bool postfilter = true;
};

// Starts the frame decoder of mode with the tables it was coded with: those
// of the database at codebook_path, which is refused when they are other
// tables, or (codebook_path null) of the first database in places (null:
// the decoder's own, DecoderCodebookPlaces) that holds them. 0 or a
// negative DecodeError with the reason in status.
int OpenFrameSession(FrameSession &session, const StreamMode &mode, const char *codebook_path,
                     const CodebookPlaces *places = nullptr);

// Back to the histories of a stream's start, as after opening.
void ResetFrameSession(FrameSession &session);

// The frame of FrameBits bits that starts bit bits into bytes (size of
// them); frame only names it in messages. 1 when its decoding finished a
// block (left in frames->arrays.samples), 0 when not (the codec delay
// after an open or reset), or kDecodeTruncated when the frame does not lie
// within the bytes, kDecodeFrame for a window type above 8; a refused
// frame changes nothing.
int DecodeFrameBits(FrameSession &session, const uint8_t *bytes, std::size_t size, uint64_t bit, int64_t frame);

// The window type of the frame that starts bit bits into bytes (its first
// 4 bits), or kDecodeTruncated when they are not within size bytes.
int WindowTypeAt(const uint8_t *bytes, std::size_t size, uint64_t bit);

// The frames to decode, blocks dropped, after a reset so that frame target
// and those after it decode to the samples of a decoding from the start:
// the latest frame of each window family before a run of kPrerollRun
// frames, then that run (fewer near the start). The predictors reach back
// one frame (LSP), one block of overlap, and one frame of each family (the
// bark envelope), so the run's margin is two frames. window_type(context,
// frame) gives a frame's window type, negative when it cannot be had (the
// look back stops there). Ascending into frames; returns their count.
constexpr int kPrerollRun = 4;
constexpr int kMaxPrerollFrames = kPrerollRun + kBarkFamilies;
using WindowTypeSource = int (*)(void *context, int64_t frame);
int PrerollFrames(int64_t target, WindowTypeSource window_type, void *context, int64_t *frames);

}  // namespace vqf
