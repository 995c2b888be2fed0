// libFuzzer target of the decoder: any bytes as a VQF file, decoded to the
// end through the C interface. Every outcome must be a return code; the
// sanitizers catch any read out of bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vqf/vqfdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VqfDecoder *decoder = VqfDecoderCreate();
  if (VqfDecoderOpenMemory(decoder, data, size, VQF_FUZZ_CODEBOOK) == 0) {
    std::vector<short> pcm(static_cast<std::size_t>(VqfDecoderBlockLength(decoder)));
    for (long long f = 0; f < VqfDecoderFrameCount(decoder) && VqfDecoderWindowType(decoder, f) >= 0; ++f) {
    }
    while (VqfDecodeShort(decoder, pcm.data(), static_cast<int>(pcm.size())) > 0) {
    }
  }
  VqfDecoderDestroy(decoder);
  return 0;
}
