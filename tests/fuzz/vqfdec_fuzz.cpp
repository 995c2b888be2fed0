// libFuzzer target of the decoder: any bytes as a VQF file, opened from
// memory, from a regular file (read at offsets) and from a pipe (read
// forward), and taken through every function of the C interface: the
// properties, the chunks and texts, the window types, and decoding to the
// end in 16-bit and float samples. Every outcome must be a return code; the
// sanitizers catch any read out of bounds.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "vqf/vqfdec.h"

namespace {

const char *const kTags[] = {"NAME", "COMT", "(c) ", "FILE", "AUTH", "ALBM", "DSIZ", "COMM", "DATA", "\xff\xff\xff\xff"};

void Inspect(VqfDecoder *d) {
  VqfDecoderChannels(d);
  VqfDecoderSampleRate(d);
  VqfDecoderBitrate(d);
  VqfDecoderFrameBits(d);
  VqfDecoderDataSizeField(d);
  VqfDecoderDataBytes(d);
  VqfDecoderLengthKnown(d);
  VqfDecoderFrameCountKnown(d);
  VqfDecoderMessage(d);
  const int chunks = VqfDecoderChunkCount(d);
  for (int i = -1; i <= chunks; ++i) {
    char tag[5];
    long long offset = 0, length = 0;
    if (VqfDecoderChunk(d, i, tag, &offset, &length) == 0) {
      int text_length = 0;
      const char *text = VqfDecoderText(d, tag, &text_length);
      // The text is followed by a NUL: reading it all must stay in bounds.
      if (text != nullptr && std::strlen(text) > static_cast<std::size_t>(text_length)) __builtin_trap();
    }
  }
  for (const char *tag : kTags) VqfDecoderText(d, tag, nullptr);
  VqfDecoderText(d, "", nullptr);
}

// Window types of the first frames and a few past the end, then every
// block, switching between 16-bit and float samples.
void DecodeAll(VqfDecoder *d, bool forward, uint32_t variant) {
  Inspect(d);
  const int block = VqfDecoderFrameLength(d);  // sample frames
  if (block <= 0) return;
  const auto values = static_cast<std::size_t>(block) * static_cast<std::size_t>(VqfDecoderChannels(d));
  std::vector<short> pcm16(values);
  std::vector<float> pcm(values);
  // A forward stream must not skip the frames it is to decode.
  if (!forward) {
    for (long long f = -1; f < VqfDecoderFrameCount(d) + 2; ++f) VqfDecoderWindowType(d, f);
  }
  VqfDecoderSetPostFilter(d, static_cast<int>(variant & 1));
  if (VqfDecodeShort(d, pcm16.data(), static_cast<std::size_t>(block) - 1) != VQFDEC_ERR_ARGUMENT) __builtin_trap();
  for (int n = 0;; ++n) {
    const int got = (n + variant) % 3 == 0 ? VqfDecodeFloat(d, pcm.data(), static_cast<std::size_t>(block))
                                           : VqfDecodeShort(d, pcm16.data(), static_cast<std::size_t>(block));
    if (got <= 0) break;
  }
  Inspect(d);
  if (forward) VqfDecoderWindowType(d, 0);
}

void FromPipe(VqfDecoder *d, const uint8_t *data, std::size_t size, uint32_t variant) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  // Inputs are kept below the pipe's 64 KiB buffer, so writing first
  // cannot block.
  const std::size_t n = size < 60000 ? size : 60000;
  const bool written = ::write(ends[1], data, n) == static_cast<ssize_t>(n) || n == 0;
  ::close(ends[1]);
  if (written && VqfDecoderOpenFd(d, ends[0], VQF_FUZZ_CODEBOOK) == 0) DecodeAll(d, true, variant);
  ::close(ends[0]);
}

// The frame-by-frame interface on the same bytes: opened from them as a
// header, every frame of the data after it at its bit offset (shifted by a
// few bits in some runs, so that frames are read unaligned and past the
// end), with a reset and a preroll half way.
void FrameByFrame(const uint8_t *data, std::size_t size, uint32_t variant) {
  VqfFrameDecoder *d = nullptr;
  if (VqfFrameDecoderOpenHeader(data, size, VQF_FUZZ_CODEBOOK, &d) == 0) {
    const int bits = VqfFrameDecoderFrameBits(d);
    const std::size_t channels = static_cast<std::size_t>(VqfFrameDecoderChannels(d));
    std::vector<float> pcm(static_cast<std::size_t>(VqfFrameDecoderFrameLength(d)) * channels);
    const uint64_t shift = variant % 3 == 0 ? variant % 11 : 0;
    const uint64_t total = 8 * static_cast<uint64_t>(size);
    for (uint64_t bit = shift, n = 0; bit <= total; bit += static_cast<uint64_t>(bits), ++n) {
      if (n == 8) {
        VqfFrameDecoderReset(d);
        long long frames[VQF_PREROLL_MAX];
        VqfFramePreroll(
            4, [](void *context, long long frame) { return static_cast<int>((frame * 7 + *static_cast<uint32_t *>(context)) % 16); },
            &variant, frames);
      }
      VqfFrameDecodeFloat(d, data, size, bit, pcm.data(), pcm.size() / channels);
      VqfFrameWindowType(data, size, bit);
    }
  }
  VqfFrameDecoderDestroy(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint32_t variant = vqf::fuzz::Hash(data, size);
  VqfDecoder *decoder = VqfDecoderCreate();
  if (VqfDecoderOpenMemory(decoder, data, size, VQF_FUZZ_CODEBOOK) == 0) DecodeAll(decoder, false, variant);
  {
    vqf::fuzz::MemoryFile file(data, size);
    if (VqfDecoderOpenFd(decoder, file.fd(), VQF_FUZZ_CODEBOOK) == 0) DecodeAll(decoder, false, variant >> 1);
  }
  FromPipe(decoder, data, size, variant >> 2);
  FrameByFrame(data, size, variant >> 3);
  // Every function on a decoder whose last open failed.
  VqfDecoderOpenMemory(decoder, data, size < 8 ? size : 8, VQF_FUZZ_CODEBOOK);
  Inspect(decoder);
  VqfDecoderWindowType(decoder, 0);
  short one[1];
  VqfDecodeShort(decoder, one, 1);
  VqfDecoderDestroy(decoder);
  return 0;
}
