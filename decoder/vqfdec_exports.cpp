// The exported C interface: an opaque handle over a StreamDecoder. No C++
// type or exception crosses it.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "decoder/stream_decoder.h"
#include "vqf/vqfdec.h"

// Lets a C caller open a VQF stream from a file descriptor or a memory block, query its mode,
// header and chunks, and pull decoded samples one block at a time. A handle is created, opened,
// then passed to a decode call until that returns zero or a negative code. The frame decoder held
// in the session doubles as the open flag: stream queries and decode calls test it through
// OpenFrames before reading stream data. Argument and state failures found here also leave a text
// in the session's status, where VqfDecoderMessage reads it, provided there is a handle to hold
// it.
#define VQF_EXPORT __attribute__((visibility("default")))

struct VqfDecoder {
  vqf::StreamDecoder stream;
  // The contents of every chunk, NUL-terminated, in chunk order.
  std::vector<std::string> chunk_texts;
};

namespace {

// Codes from the vqf functions are returned to the caller untranslated, so the two sets must agree
// value by value; a code changed on one side alone stops the build here.
static_assert(VQFDEC_ERR_ARGUMENT == vqf::kDecodeArgument && VQFDEC_ERR_NOT_OPEN == vqf::kDecodeNotOpen &&
                  VQFDEC_ERR_READ == vqf::kDecodeRead && VQFDEC_ERR_MEMORY == vqf::kDecodeMemory &&
                  VQFDEC_ERR_HEADER == vqf::kDecodeHeader && VQFDEC_ERR_CODEBOOK == vqf::kDecodeCodebook &&
                  VQFDEC_ERR_FRAME == vqf::kDecodeFrame && VQFDEC_ERR_TRUNCATED == vqf::kDecodeTruncated,
              "the interface's codes are the decoder's");

// Null both for a null handle and for one with no frame decoder, so callers cover the two cases
// with one test.
const vqf::FrameDecoder *OpenFrames(const VqfDecoder *d) { return d != nullptr ? d->stream.session.frames.get() : nullptr; }

// Needs a non-null handle, since the text goes into its status; entry points given a null handle
// return the bare code instead.
int Fail(VqfDecoder *d, int code, const char *text) {
  vqf::ReportText(d->stream.session.status, text);
  return code;
}

// Copies the chunk contents for the text accessor.
int KeepChunkTexts(VqfDecoder *d, int opened) {
  d->chunk_texts.clear();
  // A failed open keeps its own code, and the texts stay empty. A successful one is reported as 0,
  // whatever non-negative value came in.
  if (opened < 0) return opened;
  const vqf::VqfFileHeader &h = d->stream.header;
  for (int i = 0; i < h.chunk_count; ++i) {
    // A chunk's offset counts from the start of header_bytes to the chunk itself, and its contents
    // begin 8 bytes later: a chunk at offset 16 has its contents at 24.
    const auto *contents = reinterpret_cast<const char *>(d->stream.header_bytes.data() + h.chunks[i].offset + 8);
    // The explicit length keeps NUL bytes inside the contents, which a copy up to the first NUL
    // would cut off.
    d->chunk_texts.emplace_back(contents, h.chunks[i].length);
  }
  return 0;
}

// Shared by the 16-bit and float entry points. The handle, the open state and the buffer are
// checked before DecodeNextBlock, so a refused call does not use up a block and can be repeated
// with a proper buffer.
template <typename Sample>
int DecodeInto(VqfDecoder *d, Sample *pcm, size_t capacity) {
  if (d == nullptr) return VQFDEC_ERR_ARGUMENT;
  const vqf::FrameDecoder *frames = OpenFrames(d);
  if (frames == nullptr) return Fail(d, VQFDEC_ERR_NOT_OPEN, "no stream is open");
  if (pcm == nullptr || capacity < static_cast<size_t>(frames->mode.FrameLength))
    return Fail(d, VQFDEC_ERR_ARGUMENT, "the sample buffer is missing or shorter than one block");
  const int result = vqf::DecodeNextBlock(d->stream);
  // Zero and negative results go straight back, with pcm left untouched.
  if (result <= 0) return result;
  vqf::DeliverBlock(*frames, pcm);
  return frames->mode.FrameLength;
}

// Reads one value from the open mode, or gives VQFDEC_ERR_NOT_OPEN. Callers spell out Value
// because it cannot be deduced from a lambda; once it is known, the captureless lambda converts to
// the function pointer.
template <typename Value>
Value ModeValue(const VqfDecoder *d, Value (*of)(const vqf::ModeParameters &)) {
  const vqf::FrameDecoder *frames = OpenFrames(d);
  return frames != nullptr ? of(frames->mode) : VQFDEC_ERR_NOT_OPEN;
}

}  // namespace

extern "C" {

VQF_EXPORT VqfDecoder *VqfDecoderCreate(void) {
  try {
    return new VqfDecoder;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

VQF_EXPORT void VqfDecoderDestroy(VqfDecoder *decoder) { delete decoder; }

VQF_EXPORT int VqfDecoderOpenFd(VqfDecoder *decoder, int fd, const char *codebookPath) {
  if (decoder == nullptr) return VQFDEC_ERR_ARGUMENT;
  decoder->chunk_texts.clear();
  const int input = vqf::OpenInputDescriptor(decoder->stream, fd);
  if (input < 0) return input;
  try {
    // KeepChunkTexts runs inside the try as well, because copying the chunk contents allocates.
    return KeepChunkTexts(decoder, vqf::OpenStream(decoder->stream, codebookPath));
  } catch (const std::bad_alloc &) {
    // Dropping the frame decoder marks the handle as not open, so VqfDecoderText cannot index a
    // chunk_texts that was only partly filled.
    decoder->stream.session.frames.reset();
    return Fail(decoder, VQFDEC_ERR_MEMORY, "out of memory while opening the stream");
  }
}

VQF_EXPORT int VqfDecoderOpenMemory(VqfDecoder *decoder, const void *data, size_t size, const char *codebookPath) {
  if (decoder == nullptr) return VQFDEC_ERR_ARGUMENT;
  // A null pointer is accepted with size 0, which leaves the empty input for the open itself to
  // judge.
  if (data == nullptr && size > 0) return Fail(decoder, VQFDEC_ERR_ARGUMENT, "no data");
  decoder->chunk_texts.clear();
  const int input = vqf::OpenInputMemory(decoder->stream, data, size);
  if (input < 0) return input;
  try {
    return KeepChunkTexts(decoder, vqf::OpenStream(decoder->stream, codebookPath));
  } catch (const std::bad_alloc &) {
    decoder->stream.session.frames.reset();
    return Fail(decoder, VQFDEC_ERR_MEMORY, "out of memory while opening the stream");
  }
}

VQF_EXPORT int VqfDecoderSetPostFilter(VqfDecoder *decoder, int on) {
  if (decoder == nullptr) return VQFDEC_ERR_ARGUMENT;
  decoder->stream.session.postfilter = on != 0;
  return 0;
}

VQF_EXPORT const char *VqfDecoderSimdKernels(void) { return vqf::SimdKernelNames(); }

VQF_EXPORT const char *VqfDecoderMessage(const VqfDecoder *decoder) {
  return decoder != nullptr ? decoder->stream.session.status.LastMessage : "no decoder";
}

VQF_EXPORT int VqfDecoderChannels(const VqfDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return m.Channels; });
}

VQF_EXPORT int VqfDecoderSampleRate(const VqfDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return static_cast<int>(m.SamplingFrequency); });
}

VQF_EXPORT int VqfDecoderBitrate(const VqfDecoder *decoder) {
  // The total over the channels: two channels at 48 each give 96.
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return m.Channels * m.BitratePerChannel; });
}

VQF_EXPORT int VqfDecoderFrameLength(const VqfDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return m.FrameLength; });
}

VQF_EXPORT int VqfDecoderVersion(void) { return VQF_VERSION; }

VQF_EXPORT int VqfDecoderFrameBits(const VqfDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return m.FrameBits; });
}

VQF_EXPORT long long VqfDecoderFrameCount(const VqfDecoder *decoder) {
  return OpenFrames(decoder) != nullptr ? decoder->stream.frame_count : VQFDEC_ERR_NOT_OPEN;
}

VQF_EXPORT long long VqfDecoderDataSizeField(const VqfDecoder *decoder) {
  if (OpenFrames(decoder) == nullptr) return VQFDEC_ERR_NOT_OPEN;
  const vqf::VqfFileHeader &h = decoder->stream.header;
  // -1 stands for a header without this field, as distinct from a field that holds 0.
  return h.has_data_size ? static_cast<long long>(h.data_size) : -1;
}

VQF_EXPORT int VqfDecoderFrameCountKnown(const VqfDecoder *decoder) {
  return OpenFrames(decoder) != nullptr ? (decoder->stream.frame_count_known ? 1 : 0) : VQFDEC_ERR_NOT_OPEN;
}

VQF_EXPORT int VqfDecoderLengthKnown(const VqfDecoder *decoder) {
  return OpenFrames(decoder) != nullptr ? (decoder->stream.input.size_known() ? 1 : 0) : VQFDEC_ERR_NOT_OPEN;
}

VQF_EXPORT long long VqfDecoderDataBytes(const VqfDecoder *decoder) {
  return OpenFrames(decoder) != nullptr ? static_cast<long long>(decoder->stream.header.data_bytes)
                                        : VQFDEC_ERR_NOT_OPEN;
}

VQF_EXPORT int VqfDecoderTablesIdentity(const VqfDecoder *decoder, unsigned long long *identity) {
  if (OpenFrames(decoder) == nullptr) return VQFDEC_ERR_NOT_OPEN;
  // The identity comes from the session and is stored whether or not the header carries one; the
  // return value, 1 or 0, tells which. A caller interested only in that may pass null.
  if (identity != nullptr) *identity = decoder->stream.session.tables_identity;
  return decoder->stream.header.has_tables_identity ? 1 : 0;
}

VQF_EXPORT const char *VqfDecoderCodebookPath(const VqfDecoder *decoder) {
  return OpenFrames(decoder) != nullptr ? decoder->stream.session.codebook_path.c_str() : nullptr;
}

VQF_EXPORT int VqfDecoderChunkCount(const VqfDecoder *decoder) {
  return OpenFrames(decoder) != nullptr ? decoder->stream.header.chunk_count : VQFDEC_ERR_NOT_OPEN;
}

VQF_EXPORT int VqfDecoderChunk(const VqfDecoder *decoder, int index, char tag[5], long long *offset,
                               long long *length) {
  if (OpenFrames(decoder) == nullptr) return VQFDEC_ERR_NOT_OPEN;
  const vqf::VqfFileHeader &h = decoder->stream.header;
  // The tag buffer is required and must have room for 5 chars, four of the tag and the NUL; offset
  // and length are optional.
  if (index < 0 || index >= h.chunk_count || tag == nullptr) return VQFDEC_ERR_ARGUMENT;
  const vqf::VqfChunk &chunk = h.chunks[index];
  std::memcpy(tag, chunk.tag, 4);
  tag[4] = '\0';
  if (offset != nullptr) *offset = static_cast<long long>(chunk.offset);
  if (length != nullptr) *length = chunk.length;
  return 0;
}

VQF_EXPORT const char *VqfDecoderText(const VqfDecoder *decoder, const char *tag, int *length) {
  // The length test guarantees that the 4-byte comparison below stays within the caller's string.
  if (OpenFrames(decoder) == nullptr || tag == nullptr || std::strlen(tag) != 4) return nullptr;
  const vqf::VqfFileHeader &h = decoder->stream.header;
  for (int i = 0; i < h.chunk_count; ++i) {
    // Chunks are tried in file order, so when a tag occurs twice the first one is returned.
    if (std::memcmp(h.chunks[i].tag, tag, 4) != 0) continue;
    if (length != nullptr) *length = static_cast<int>(h.chunks[i].length);
    // Entry i matches h.chunks[i] because KeepChunkTexts adds one text per chunk. The pointer
    // refers to the handle's own string, so it ends with the next open or the destroy.
    return decoder->chunk_texts[static_cast<std::size_t>(i)].c_str();
  }
  return nullptr;
}

VQF_EXPORT int VqfDecoderWindowType(const VqfDecoder *decoder, long long frame) {
  return OpenFrames(decoder) != nullptr ? vqf::FrameWindowType(decoder->stream, frame) : VQFDEC_ERR_NOT_OPEN;
}

// The type of pcm selects the DecodeInto instance, and with it the sample format DeliverBlock
// writes.
VQF_EXPORT int VqfDecodeShort(VqfDecoder *decoder, int16_t *pcm, size_t capacity) {
  return DecodeInto(decoder, pcm, capacity);
}

VQF_EXPORT int VqfDecodeFloat(VqfDecoder *decoder, float *pcm, size_t capacity) {
  return DecodeInto(decoder, pcm, capacity);
}

}  // extern "C"
