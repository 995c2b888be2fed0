#include "decoder/stream_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "decoder/frame_reader.h"
#include "modes/codebook_location.h"
#include "stream/frame_layout.h"

namespace vqf {
namespace {

// Nothing larger can be a VQF file: DSIZ counts the data in 32 bits.
constexpr uint64_t kMaxFileBytes = (uint64_t{1} << 32) + (uint64_t{1} << 20);
constexpr std::size_t kReadChunk = 1 << 16;

// The text of an errno value; strerror_r (the GNU form, which returns the
// text) because decoders may fail on several threads at once.
struct ErrorText {
  explicit ErrorText(int error) : text(strerror_r(error, buffer, sizeof buffer)) {}
  char buffer[128];
  const char *text;
};

int Stop(StreamDecoder &s, int code) {
  s.stopped = code;
  return code;
}

bool CodebookReadable(Status &status, const char *path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Report(status, "codebook database '%s': %s", path, ErrorText(errno).text);
    return false;
  }
  ::close(fd);
  return true;
}

int StartDecoder(StreamDecoder &s, const char *codebook_path) {
  char beside[PATH_MAX];
  if (codebook_path == nullptr) {
    if (!DecoderCodebookPath(beside, sizeof beside)) {
      Report(s.status, "cannot find the directory of the decoder library to look for %s", kCodebookFileName);
      return kDecodeCodebook;
    }
    codebook_path = beside;
  }
  if (!CodebookReadable(s.status, codebook_path)) return kDecodeCodebook;
  s.frames.reset(new (std::nothrow) FrameDecoder);
  if (s.frames == nullptr) {
    Report(s.status, "no memory for the decoder's tables");
    return kDecodeMemory;
  }
  const VqfFileHeader &h = s.header;
  switch (StartFrameDecoder(s.status, h.channel_mode, h.rate_code, h.bitrate_total, codebook_path, *s.frames)) {
    case DecoderStart::kStarted:
      return 0;
    case DecoderStart::kCodebooks:
      s.frames.reset();
      return kDecodeCodebook;
    default:
      s.frames.reset();
      return kDecodeHeader;
  }
}

uint64_t FrameStartBit(const StreamDecoder &s, int64_t frame) {
  return 8 * s.header.data_offset + static_cast<uint64_t>(frame) * static_cast<uint64_t>(s.frames->mode.FrameBits);
}

int ReportTruncated(StreamDecoder &s, int64_t frame) {
  const uint64_t start = FrameStartBit(s, frame);
  Report(s.status,
         "frame %lld of %lld is truncated: it needs bytes %llu to %llu (bit %llu to %llu) but the file ends at byte "
         "%zu",
         static_cast<long long>(frame), static_cast<long long>(s.frame_count), static_cast<unsigned long long>(start / 8),
         static_cast<unsigned long long>((start + s.frames->mode.FrameBits - 1) / 8),
         static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + s.frames->mode.FrameBits - 1),
         s.bytes.size());
  return kDecodeTruncated;
}

// Reads and decodes one frame into the synthesis. 1 when a block is done,
// 0 when not yet, or a negative code.
int DecodeFrame(StreamDecoder &s) {
  const int64_t frame = s.next_frame;
  FrameDecoder &d = *s.frames;
  if (!FrameInFile(s.header, d.mode.FrameBits, frame)) return ReportTruncated(s, frame);
  const uint64_t start = FrameStartBit(s, frame);
  if (!ReadFrameIndices(d.mode, d.tables, s.bytes.data(), start, s.indices)) {
    Report(s.status, "frame %lld at byte %llu (bit %llu): window type %d is above 8", static_cast<long long>(frame),
           static_cast<unsigned long long>(start / 8), static_cast<unsigned long long>(start), s.indices.WindowType);
    return kDecodeFrame;
  }
  ++s.next_frame;
  DecodeFrameSpectrum(d, s.indices);
  if (s.postfilter) PostFilterDecodedFrame(d, s.indices);
  return SynthesizeDecodedFrame(s.status, d, s.indices.WindowType) ? 1 : 0;
}

}  // namespace

bool DecoderCodebookPath(char *path, int size) {
  return CodebookPathBeside(reinterpret_cast<const void *>(&DecoderCodebookPath), path, size);
}

int ReadDescriptor(Status &status, int fd, std::vector<uint8_t> &bytes) {
  bytes.clear();
  for (;;) {
    if (bytes.size() > kMaxFileBytes) {
      Report(status, "input of more than %llu bytes: too large for a VQF file",
             static_cast<unsigned long long>(kMaxFileBytes));
      return kDecodeRead;
    }
    const std::size_t at = bytes.size();
    try {
      bytes.resize(at + kReadChunk);
    } catch (const std::bad_alloc &) {
      Report(status, "no memory for %zu bytes of input", at + kReadChunk);
      return kDecodeMemory;
    }
    const ssize_t got = ::read(fd, bytes.data() + at, kReadChunk);
    if (got < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    if (got < 0) {
      Report(status, "reading descriptor %d at byte %zu: %s", fd, at, ErrorText(errno).text);
      return kDecodeRead;
    }
    bytes.resize(at + static_cast<std::size_t>(got));
    if (got == 0) return 0;
  }
}

int OpenStream(StreamDecoder &s, std::vector<uint8_t> bytes, const char *codebook_path) {
  ResetStatus(s.status);
  s.frames.reset();
  s.bytes = std::move(bytes);
  s.frame_count = 0;
  s.next_frame = 0;
  s.stopped = kDecodeNotOpen;
  char message[kHeaderMessageSize];
  if (!ParseVqfHeader(s.bytes.data(), s.bytes.size(), s.header, message)) {
    ReportText(s.status, message);
    return kDecodeHeader;
  }
  const int started = StartDecoder(s, codebook_path);
  if (started < 0) return started;
  s.frame_count = FrameCountOf(s.header, s.frames->mode.FrameBits);
  s.stopped = 0;
  return 0;
}

int DecodeNextBlock(StreamDecoder &s) {
  if (s.stopped != 0) return s.stopped > 0 ? 0 : s.stopped;
  while (s.next_frame < s.frame_count) {
    const int result = DecodeFrame(s);
    if (result < 0) return Stop(s, result);
    if (result > 0) return 1;
  }
  s.stopped = 1;
  return 0;
}

int FrameWindowType(const StreamDecoder &s, int64_t frame) {
  if (s.frames == nullptr) return kDecodeNotOpen;
  if (frame < 0 || !FrameInFile(s.header, s.frames->mode.FrameBits, frame)) return kDecodeTruncated;
  StreamBitReader reader(s.bytes.data(), FrameStartBit(s, frame));
  return static_cast<int>(reader.Read(kWindowTypeBits));
}

}  // namespace vqf
