/*
 * Parses and checks the header of a VQF file held in memory, then derives frame counts from its
 * fields. HeaderParser first checks the fixed 16 bytes, then walks the chunks into a table of
 * tags, offsets and lengths, and the readers of the single fields look their chunk up in that
 * table, so the walk must come first. The first fault found writes the message and ends the parse
 * with false, leaving the header partly filled. Callers with a partial input run ParseFixedHead,
 * fetch HeaderExtent bytes, and then run ParseVqfHeader, which starts over from a cleared header.
 */
#include "decoder/vqf_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stream/vqf_header.h"

namespace vqf {
namespace {

constexpr std::size_t kChunkHeadBytes = 8;  // tag + length
constexpr std::size_t kDataTagBytes = 4;
constexpr uint32_t kMinCommLength = 12;  // channel mode, bit rate, rate code
constexpr uint32_t kDsizLength = 4;
// The codec delay's two frames and the one that carries a block.
constexpr int64_t kFewestFinishedFrames = 3;

uint32_t Be32(const uint8_t *p) {
  // Widening before the shift keeps a first byte of 128 or more out of an int's sign bit. The
  // bytes 00 00 01 02 give 258.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A tag or other short text as printable characters, for messages.
void Printable(const uint8_t *p, std::size_t n, char *out) {
  // Bytes outside printable ASCII become '?', so file contents cannot put control characters into
  // a message. out must hold n + 1 characters.
  for (std::size_t i = 0; i < n; ++i) out[i] = p[i] >= 0x20 && p[i] < 0x7f ? static_cast<char>(p[i]) : '?';
  out[n] = '\0';
}

// Lives for one parse: it keeps references to the caller's header and message and a pointer to the
// bytes, and owns none of them.
class HeaderParser {
 public:
  // bytes: the first `available` bytes of a file of file_size bytes
  // (kUnknownFileSize while a stream read forward has not ended).
  HeaderParser(const uint8_t *bytes, std::size_t available, uint64_t file_size, VqfFileHeader &header,
               char (&message)[kHeaderMessageSize])
      : bytes_(bytes), available_(available), size_(file_size), header_(header), message_(message) {}

  // The magic, the version, and a header size that fits the file and the
  // decoder's limit.
  bool FixedHead() {
    // Clearing resets chunk_count and the has_ flags, so a header that is used again, or parsed a
    // second time by Parse, does not keep old chunks.
    header_ = VqfFileHeader{};
    if (!FixedPart()) return false;
    // Summed in 64 bits: in 32 bits a header size of 4294967295 plus 16 would wrap to 15 and pass
    // the checks below.
    const uint64_t header_end = kFixedHeadBytes + uint64_t{header_.header_size};
    // An unknown size is the largest 64-bit value, so this test passes and the limit below is what
    // bounds the header.
    if (header_end + kDataTagBytes > size_)
      return Fail("header size %u at byte 12 runs past the end of the file (%llu bytes): the DATA tag would be at "
                  "byte %llu",
                  header_.header_size, Size(), static_cast<unsigned long long>(header_end));
    // With the limit of 1048576 bytes, the largest header size accepted is 1048556: 16 bytes come
    // before it and 4 after.
    if (header_end + kDataTagBytes > kMaxHeaderExtent)
      return Fail("header size %u at byte 12: the DATA tag would be at byte %llu, past the %zu bytes of header this "
                  "decoder reads",
                  header_.header_size, static_cast<unsigned long long>(header_end), kMaxHeaderExtent);
    return true;
  }

  bool Parse() {
    if (!FixedHead()) return false;
    const uint64_t header_end = kFixedHeadBytes + uint64_t{header_.header_size};
    // The file may be long enough while fewer bytes were handed in. Past this test, each byte up
    // to the end of the DATA tag can be read.
    if (header_end + kDataTagBytes > available_)
      return Fail("the header's %llu bytes were not all read", static_cast<unsigned long long>(header_end + 4));
    // Chunks fills the table the other three search, and the short circuit keeps the message of
    // the first fault from being overwritten.
    if (!Chunks(header_end) || !Comm() || !DataSize() || !TablesIdentity()) return false;
    // Tested after the chunks, so a bad chunk is named before a missing DATA tag that may merely
    // follow from it.
    if (std::memcmp(bytes_ + header_end, "DATA", kDataTagBytes) != 0) {
      char tag[kDataTagBytes + 1];
      Printable(bytes_ + header_end, kDataTagBytes, tag);
      return Fail("no DATA tag at byte %llu (16 + header size %u): found '%s'",
                  static_cast<unsigned long long>(header_end), header_.header_size, tag);
    }
    header_.data_offset = header_end + kDataTagBytes;
    // FixedHead has made sure that the DATA tag ends within the file, so the difference cannot
    // wrap.
    header_.data_bytes = size_ != kUnknownFileSize ? size_ - header_.data_offset : 0;
    return true;
  }

 private:
  // Returns false so that a check can end with it. The format attribute counts the hidden this as
  // argument 1, hence 2 and 3. Text beyond the message's 256 bytes is cut.
  bool Fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
    return false;
  }

  unsigned long long Size() const { return static_cast<unsigned long long>(size_); }

  bool FixedPart() {
    // size_ tells of a file that is too short, available_ of bytes that were not handed in; they
    // get separate messages, and both must be tested before the bytes are read.
    if (size_ < 4) return Fail("truncated header: the file has %llu bytes, too few for the magic", Size());
    if (available_ < 4) return Fail("the magic was not read");
    if (std::memcmp(bytes_, kVqfMagic, 4) != 0) {
      char magic[5];
      Printable(bytes_, 4, magic);
      return Fail("bad magic at byte 0: '%s' (a VQF file starts with 'TWIN')", magic);
    }
    if (size_ < kFixedHeadBytes)
      return Fail("truncated header: the file has %llu bytes, too few for the version and header size", Size());
    if (available_ < kFixedHeadBytes) return Fail("the version and header size were not read");
    if (std::memcmp(bytes_ + 4, kVqfVersion, 8) != 0) {
      char version[9];
      Printable(bytes_ + 4, 8, version);
      return Fail("unsupported version '%s' at byte 4 (this decoder reads %s)", version, kVqfVersion);
    }
    header_.header_size = Be32(bytes_ + 12);
    return true;
  }

  // The chunks from byte 16 to the header's end; each must fit in both the
  // header and the file.
  bool Chunks(uint64_t header_end) {
    // Chunks must fill the header exactly. With header size 28 the end is byte 44: a chunk at 16
    // of length 12 ends at 16 + 8 + 12 = 36, and an empty one at 36 ends at 44, which stops the
    // loop.
    uint64_t at = kFixedHeadBytes;
    while (at < header_end) {
      if (at + kChunkHeadBytes > header_end)
        return Fail("chunk at byte %llu: its tag and length are cut by the header's end at byte %llu",
                    static_cast<unsigned long long>(at), static_cast<unsigned long long>(header_end));
      char tag[5];
      Printable(bytes_ + at, 4, tag);
      const uint32_t length = Be32(bytes_ + at + 4);
      // A 64-bit sum, so even the largest length cannot wrap back below the ends it is compared
      // with.
      const uint64_t end = at + kChunkHeadBytes + length;
      // For a known size the next test would refuse this chunk too; asking first gives the message
      // that names the file's end.
      if (end > size_)
        return Fail("chunk '%s' at byte %llu: length %u runs past the end of the file (%llu bytes)", tag,
                    static_cast<unsigned long long>(at), length, Size());
      if (end > header_end)
        return Fail("chunk '%s' at byte %llu: length %u runs past the header's end at byte %llu", tag,
                    static_cast<unsigned long long>(at), length, static_cast<unsigned long long>(header_end));
      // Tested before the write, so chunk_count cannot pass the end of the table.
      if (header_.chunk_count == kMaxHeaderChunks)
        return Fail("chunk '%s' at byte %llu: more than %d chunks in the header", tag,
                    static_cast<unsigned long long>(at), kMaxHeaderChunks);
      VqfChunk &chunk = header_.chunks[header_.chunk_count++];
      std::memcpy(chunk.tag, bytes_ + at, 4);
      chunk.offset = at;
      chunk.length = length;
      at = end;
    }
    return true;
  }

  bool Comm() {
    const VqfChunk *comm = FindChunk(header_, "COMM");
    if (comm == nullptr) return Fail("no COMM chunk in the header (bytes 16 to %u)", 16 + header_.header_size);
    const unsigned long long at = comm->offset;
    if (comm->length < kMinCommLength)
      return Fail("chunk 'COMM' at byte %llu: length %u, too short for the mode (at least %u)", at, comm->length,
                  kMinCommLength);
    const uint8_t *words = bytes_ + comm->offset + kChunkHeadBytes;
    const uint32_t channel_mode = Be32(words), bitrate = Be32(words + 4), rate = Be32(words + 8);
    // Must come before the division: a channel mode of 4294967295 would make channels wrap to 0.
    if (channel_mode > 1)
      return Fail("chunk 'COMM' at byte %llu: channel mode %u is not 0 (mono) or 1 (stereo)", at, channel_mode);
    const uint32_t channels = channel_mode + 1;
    // The field holds the total and the mode table is searched per channel: stereo 96 looks up 48.
    // An odd total such as 97 is refused first, since dividing would round it to 48 as well.
    if (bitrate % channels != 0 ||
        FindModeRecord(static_cast<int>(rate), static_cast<int>(bitrate / channels)) == nullptr)
      return Fail("chunk 'COMM' at byte %llu: %u kHz at %u kbit/s %s is not one of the 18 modes", at, rate, bitrate,
                  channels == 1 ? "mono" : "stereo");
    header_.channel_mode = static_cast<int>(channel_mode);
    header_.bitrate_total = static_cast<int>(bitrate);
    header_.rate_code = static_cast<int>(rate);
    return true;
  }

  bool DataSize() {
    const VqfChunk *dsiz = FindChunk(header_, "DSIZ");
    // The chunk is optional; has_data_size then stays false from the clearing in FixedHead.
    if (dsiz == nullptr) return true;
    if (dsiz->length != kDsizLength)
      return Fail("chunk 'DSIZ' at byte %llu: length %u, must be 4", static_cast<unsigned long long>(dsiz->offset),
                  dsiz->length);
    header_.has_data_size = true;
    // A 0 is accepted here and taken as no length by AnnouncedFrameCount.
    header_.data_size = Be32(bytes_ + dsiz->offset + kChunkHeadBytes);
    return true;
  }

  bool TablesIdentity() {
    const VqfChunk *chunk = FindChunk(header_, kTablesIdentityTag);
    if (chunk == nullptr) return true;
    if (chunk->length != kTablesIdentityLength)
      return Fail("chunk '%s' at byte %llu: length %u, must be %u", kTablesIdentityTag,
                  static_cast<unsigned long long>(chunk->offset), chunk->length, kTablesIdentityLength);
    const uint8_t *value = bytes_ + chunk->offset + kChunkHeadBytes;
    header_.has_tables_identity = true;
    // The high word comes first: words 1 and 2 give 0x0000000100000002.
    header_.tables_identity = (uint64_t{Be32(value)} << 32) | Be32(value + 4);
    return true;
  }

  const uint8_t *bytes_;
  std::size_t available_;
  uint64_t size_;
  VqfFileHeader &header_;
  char (&message_)[kHeaderMessageSize];
};

}  // namespace

bool ParseFixedHead(const uint8_t *bytes, std::size_t available, uint64_t file_size, VqfFileHeader &header,
                    char (&message)[kHeaderMessageSize]) {
  // Leaves an empty message when the parse succeeds.
  message[0] = '\0';
  return HeaderParser(bytes, available, file_size, header, message).FixedHead();
}

bool ParseVqfHeader(const uint8_t *bytes, std::size_t available, uint64_t file_size, VqfFileHeader &header,
                    char (&message)[kHeaderMessageSize]) {
  message[0] = '\0';
  return HeaderParser(bytes, available, file_size, header, message).Parse();
}

bool ParseVqfHeader(const uint8_t *bytes, std::size_t size, VqfFileHeader &header,
                    char (&message)[kHeaderMessageSize]) {
  return ParseVqfHeader(bytes, size, size, header, message);
}

uint64_t HeaderExtent(const VqfFileHeader &header) {
  // Needs nothing but header_size, so it can be used as soon as ParseFixedHead has succeeded. A
  // header size of 28 gives 16 + 28 + 4 = 48.
  return kFixedHeadBytes + uint64_t{header.header_size} + kDataTagBytes;
}

const VqfChunk *FindChunk(const VqfFileHeader &header, const char *tag) {
  // Compares four raw bytes, as stored tags have no terminator. Of several chunks with the same
  // tag the first in the file is used.
  for (int i = 0; i < header.chunk_count; ++i)
    if (std::memcmp(header.chunks[i].tag, tag, 4) == 0) return &header.chunks[i];
  return nullptr;
}

int64_t AnnouncedFrameCount(const VqfFileHeader &header, int frame_bits) {
  // Zero must leave here, because 8 * 0 - 1 would wrap to a huge count.
  if (!header.has_data_size || header.data_size == 0) return -1;
  // Ten frames of 1001 bits are 10010 bits, or 1251 whole bytes, stored as 1252; (8 * 1252 - 1) /
  // 1001 gives back 10.
  const auto frames = static_cast<int64_t>((8 * uint64_t{header.data_size} - 1) / static_cast<uint64_t>(frame_bits));
  return frames >= kFewestFinishedFrames ? frames : -1;
}

int64_t FrameCountOf(const VqfFileHeader &header, int frame_bits) {
  if (const int64_t announced = AnnouncedFrameCount(header, frame_bits); announced >= 0) return announced;
  const uint64_t bits = 8 * header.data_bytes;
  const uint64_t whole = bits / static_cast<uint64_t>(frame_bits);
  // Up to 7 leftover bits are padding in the last byte. With 1001-bit frames, 1252 bytes leave 6
  // bits and count 10 frames; 1253 bytes leave 14 and count 11, the last one cut.
  const bool cut_frame = bits - whole * static_cast<uint64_t>(frame_bits) >= 8;
  return static_cast<int64_t>(whole + (cut_frame ? 1 : 0));
}

bool FrameInFile(const VqfFileHeader &header, int frame_bits, int64_t frame) {
  // Compares the bit just past the frame with the bits present: frame 9 of 1001 bits needs 10010,
  // which 1252 bytes (10016) hold and 1251 (10008) do not.
  return static_cast<uint64_t>(frame + 1) * static_cast<uint64_t>(frame_bits) <= 8 * header.data_bytes;
}

}  // namespace vqf
