// libFuzzer target of the encoder tool's reading path: any bytes as an
// input file (WAV, FLAC or anything else libsndfile reads), now and then
// as a stream (a pipe), opened,
// its texts read, downmixed and resampled to a mode the bytes pick, and
// read block by block as vqfenc does.
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tools/audio_source.h"

namespace {

constexpr int kRates[] = {8000, 11025, 16000, 22050, 44100};
// Enough to run the converter and the downmix through many blocks; a tiny
// input rate resampled up would otherwise give minutes of output.
constexpr long long kMaxFrames = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint32_t pick = vqf::fuzz::Hash(data, size);
  vqf::fuzz::MemoryFile input(data, size);
  vqf::fuzz::PipedBytes stream(data, (pick & 0x10000) != 0 ? size : 0);
  vqf::tools::AudioSource source;
  std::string error;
  // Now and then as raw PCM, the other way the tool reads.
  vqf::tools::RawFormat raw;
  if ((pick & 15) == 0) raw = {kRates[(pick >> 4) % 5], 1 + static_cast<int>((pick >> 7) & 1)};
  if (!source.Open((pick & 0x10000) != 0 ? stream.path() : input.path(), raw, error)) return 0;
  for (int which = SF_STR_FIRST; which <= SF_STR_LAST; ++which) source.Text(which);
  source.frames();
  const int channels = 1 + static_cast<int>((pick >> 8) & 1);
  if (!source.Configure(channels, kRates[(pick >> 9) % 5], error)) return 0;
  std::vector<short> block(2048 * 2);
  for (long long total = 0; total < kMaxFrames;) {
    const long long got = source.Read(block.data(), 2048);
    if (got <= 0) break;
    total += got;
    source.consumed();
  }
  return 0;
}
