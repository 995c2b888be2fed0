/*
 * Decodes a VQF stream block by block from a descriptor or from memory. The calls must run in
 * order: OpenInputDescriptor or OpenInputMemory, then OpenStream, which parses the header and
 * starts the frame session for its mode, then DecodeNextBlock until it gives 0 or a negative code.
 * Each frame is located by its bit position, fetched from the input and handed to DecodeFrameBits,
 * and each fetch also refreshes the length and frame count of a stream still being read. The field
 * stopped carries the outcome from one call to the next.
 */
#include "decoder/stream_decoder.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "decoder/frame_reader.h"
#include "modes/codebook_identity.h"
#include "modes/codebook_location.h"
#include "stream/frame_layout.h"

namespace vqf {
namespace {

// The text of an errno value; strerror_r (the GNU form, which returns the
// text) because decoders may fail on several threads at once.
struct ErrorText {
  // The returned text may be a constant string that leaves buffer untouched, so text is what to
  // print. It may also point into buffer, so the object must outlive its use and must not be
  // copied.
  explicit ErrorText(int error) : text(strerror_r(error, buffer, sizeof buffer)) {}
  char buffer[128];
  const char *text;
};

int Stop(StreamDecoder &s, int code) {
  s.stopped = code;
  return code;
}

StreamMode ModeOfHeader(const VqfFileHeader &h) {
  return StreamMode{h.channel_mode, h.rate_code, h.bitrate_total, h.has_tables_identity, h.tables_identity};
}

// Frames are packed bit after bit with no padding between them. With data at byte 100 and 1001-bit
// frames, frame 1 starts at bit 800 + 1001 = 1801, which is bit 1 of byte 225. Needs an open frame
// session.
uint64_t FrameStartBit(const StreamDecoder &s, int64_t frame) {
  return 8 * s.header.data_offset + static_cast<uint64_t>(frame) * static_cast<uint64_t>(s.session.frames->mode.FrameBits);
}

int ReportRead(Status &status, const InputSource &input) {
  Report(status, "reading descriptor %d at byte %llu: %s", input.descriptor(),
         static_cast<unsigned long long>(input.error_offset()), ErrorText(input.error()).text);
  return kDecodeRead;
}

int ReportTruncated(StreamDecoder &s, int64_t frame) {
  const uint64_t start = FrameStartBit(s, frame);
  Report(s.session.status,
         "frame %lld of %lld is truncated: it needs bytes %llu to %llu (bit %llu to %llu) but the file ends at byte "
         "%llu",
         static_cast<long long>(frame), static_cast<long long>(s.frame_count), static_cast<unsigned long long>(start / 8),
         static_cast<unsigned long long>((start + s.session.frames->mode.FrameBits - 1) / 8),
         static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + s.session.frames->mode.FrameBits - 1),
         static_cast<unsigned long long>(s.input.size()));
  return kDecodeTruncated;
}

// The frame's bytes: *bytes and the bit of the frame's start in them. 1
// when the frame lies wholly in the input; 0 when the input ends inside it
// or before it; a negative code when it could not be read or a forward
// stream has passed it.
int FetchFrame(const StreamDecoder &s, int64_t frame, const uint8_t *&bytes, int &bit) {
  const uint64_t start = FrameStartBit(s, frame);
  // Both ends are inclusive: a 1001-bit frame from bit 1801 ends at bit 2801, so bytes 225 to 350
  // are wanted, 126 in all.
  const uint64_t first = start / 8, last = (start + s.session.frames->mode.FrameBits - 1) / 8;
  if (s.input.Passed(first)) return kDecodeRead;
  const std::size_t want = static_cast<std::size_t>(last - first + 1);
  const std::size_t got = s.input.Fetch(first, want, bytes);
  // Must follow the fetch and precede the return: the fetch may have met the end of the input, and
  // DecodeFrame judges a short frame by the refreshed frame_count.
  UpdateInputLength(s);
  if (got == want) {
    bit = static_cast<int>(start & 7);
    return 1;
  }
  return s.input.failed() ? kDecodeRead : 0;
}

// Reads and decodes one frame into the synthesis. 1 when a block is done,
// 0 when not yet, 2 at the end of a stream whose length only its end told,
// or a negative code.
int DecodeFrame(StreamDecoder &s) {
  const int64_t frame = s.next_frame;
  const uint8_t *bytes = nullptr;
  int bit = 0;
  const int fetched = FetchFrame(s, frame, bytes, bit);
  // FetchFrame gives the same code for a failed read and for a frame already passed; the input's
  // failed() tells them apart, and just the first has an errno to report.
  if (fetched == kDecodeRead && s.input.failed()) return ReportRead(s.session.status, s.input);
  if (fetched == kDecodeRead) {
    Report(s.session.status, "frame %lld at byte %llu: the stream is read forward and has passed it",
           static_cast<long long>(frame), static_cast<unsigned long long>(FrameStartBit(s, frame) / 8));
    return kDecodeRead;
  }
  // A short frame that the count includes was cut; one beyond the count is the plain end. With no
  // announced size, fewer than 8 leftover bits are not counted, so padding in the last byte ends
  // the stream without an error.
  if (fetched == 0) return frame < s.frame_count ? ReportTruncated(s, frame) : 2;
  // Rounds up to whole bytes, counting the bits before the frame: (1 + 1001 + 7) / 8 = 126, the
  // number fetched.
  const std::size_t size = (static_cast<std::size_t>(bit) + s.session.frames->mode.FrameBits + 7) / 8;
  const int decoded = DecodeFrameBits(s.session, bytes, size, static_cast<uint64_t>(bit), frame);
  if (decoded == kDecodeFrame) {
    const uint64_t start = FrameStartBit(s, frame);
    Report(s.session.status, "frame %lld at byte %llu (bit %llu): window type %d is above 8",
           static_cast<long long>(frame), static_cast<unsigned long long>(start / 8),
           static_cast<unsigned long long>(start), s.session.indices.WindowType);
  }
  // A failed frame is not stepped over, so next_frame still names it.
  if (decoded >= 0) ++s.next_frame;
  return decoded;
}

// Dropping the session makes FrameWindowType answer kDecodeNotOpen after a failed open.
int OpenFailure(StreamDecoder &s, int code) {
  s.session.frames.reset();
  return code;
}

// The header: the fixed part first, so that anything else is refused after
// 16 bytes, then the chunks through the DATA tag.
int ReadHeader(StreamDecoder &s) {
  char message[kHeaderMessageSize];
  const uint8_t *bytes = nullptr;
  std::size_t got = s.input.Fetch(0, kFixedHeadBytes, bytes);
  if (s.input.failed()) return ReportRead(s.session.status, s.input);
  // Asked anew at each parse, since the second fetch may have reached the end and made the size
  // known.
  const auto file_size = [&] { return s.input.size_known() ? s.input.size() : kUnknownFileSize; };
  if (!ParseFixedHead(bytes, got, file_size(), s.header, message)) {
    ReportText(s.session.status, message);
    return kDecodeHeader;
  }
  // ParseFixedHead has already held this to kMaxHeaderExtent, so the cast loses nothing and the
  // fetch is bounded.
  const std::size_t extent = static_cast<std::size_t>(HeaderExtent(s.header));
  got = s.input.Fetch(0, extent, bytes);
  if (s.input.failed()) return ReportRead(s.session.status, s.input);
  if (!ParseVqfHeader(bytes, got, file_size(), s.header, message)) {
    ReportText(s.session.status, message);
    return kDecodeHeader;
  }
  try {
    s.header_bytes.assign(bytes, bytes + got);
  } catch (const std::bad_alloc &) {
    Report(s.session.status, "no memory for the header's %zu bytes", got);
    return kDecodeMemory;
  }
  return 0;
}

}  // namespace

bool DecoderCodebookPath(char *path, int size) {
  // The function's own address serves as a point inside the decoder's module.
  return CodebookPathBeside(reinterpret_cast<const void *>(&DecoderCodebookPath), path, size);
}

void UpdateInputLength(const StreamDecoder &s) {
  const uint64_t size = s.input.size();
  // Before the data is reached, size can be below data_offset, and the unsigned difference would
  // wrap.
  s.header.data_bytes = size > s.header.data_offset ? size - s.header.data_offset : 0;
  // Without a session there is no frame length to divide by; once count and size are both known,
  // nothing more can change.
  if (s.session.frames == nullptr || (s.frame_count_known && s.input.size_known())) return;
  const bool announced = AnnouncedFrameCount(s.header, s.session.frames->mode.FrameBits) >= 0;
  if (!announced) s.frame_count = FrameCountOf(s.header, s.session.frames->mode.FrameBits);
  s.frame_count_known = s.input.size_known() || announced;
}

int OpenInputDescriptor(StreamDecoder &s, int fd) {
  ResetStatus(s.session.status);
  s.session.frames.reset();
  if (!s.input.OpenDescriptor(fd)) {
    Report(s.session.status, "reading descriptor %d at byte 0: %s", fd, ErrorText(errno).text);
    return kDecodeRead;
  }
  return 0;
}

int OpenInputMemory(StreamDecoder &s, const void *data, std::size_t size) {
  ResetStatus(s.session.status);
  s.session.frames.reset();
  if (!s.input.OpenMemory(data, size)) {
    Report(s.session.status, "no memory for %zu bytes of input", size);
    return kDecodeMemory;
  }
  return 0;
}

// Any earlier stream is forgotten first, and stopped holds kDecodeNotOpen until the last step, so
// after a failed open DecodeNextBlock returns that code instead of touching a missing session.
int OpenStream(StreamDecoder &s, const char *codebook_path, const CodebookPlaces *places) {
  s.session.frames.reset();
  s.header_bytes.clear();
  s.frame_count = 0;
  s.frame_count_known = false;
  s.next_frame = 0;
  s.stopped = kDecodeNotOpen;
  const int header = ReadHeader(s);
  if (header < 0) return OpenFailure(s, header);
  const int started = OpenFrameSession(s.session, ModeOfHeader(s.header), codebook_path, places);
  if (started < 0) return OpenFailure(s, started);
  UpdateInputLength(s);
  // UpdateInputLength leaves an announced count alone, so it is set here, once.
  if (AnnouncedFrameCount(s.header, s.session.frames->mode.FrameBits) >= 0)
    s.frame_count = FrameCountOf(s.header, s.session.frames->mode.FrameBits);
  s.stopped = 0;
  return 0;
}

int DecodeNextBlock(StreamDecoder &s) {
  if (s.stopped != 0) return s.stopped > 0 ? 0 : s.stopped;
  // While the count is unknown it covers just what has been read, so reaching it does not end the
  // loop; DecodeFrame's 2 does.
  while (s.next_frame < s.frame_count || !s.frame_count_known) {
    const int result = DecodeFrame(s);
    if (result < 0) return Stop(s, result);
    if (result == 1) return 1;
    if (result == 2) break;
  }
  s.stopped = 1;
  return 0;
}

// Fetches the whole frame although its first bits suffice, so that a cut frame gives
// kDecodeTruncated. Leaves next_frame as it is, but may move a forward input on.
int FrameWindowType(const StreamDecoder &s, int64_t frame) {
  if (s.session.frames == nullptr) return kDecodeNotOpen;
  if (frame < 0) return kDecodeTruncated;
  const uint8_t *bytes = nullptr;
  int bit = 0;
  const int fetched = FetchFrame(s, frame, bytes, bit);
  if (fetched < 0) return fetched;
  if (fetched == 0) return kDecodeTruncated;
  // Passes on just the bytes the field touches: four bits starting at bit 6 need (6 + 4 + 7) / 8 =
  // 2.
  return WindowTypeAt(bytes, (static_cast<std::size_t>(bit) + kWindowTypeBits + 7) / 8, static_cast<uint64_t>(bit));
}

}  // namespace vqf
