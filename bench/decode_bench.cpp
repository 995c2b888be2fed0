// Decoding speed: a 20 s stream of music-like input, encoded once, decoded
// through the library's C interface to 16-bit PCM. Opening (header and
// codebooks) is left out of the timing; the x_realtime counter is seconds
// of audio per second of decoding.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "session/session.h"
#include "vqf/vqfdec.h"

namespace vqf {
namespace {

// Synthesizes PCM, encodes it in memory through a session whose two sink callbacks share one byte
// vector, and decodes the result repeatedly. Encoding happens once per benchmark setup, before the
// timed loop; one decoder object is then reopened on the same bytes for each iteration.
constexpr double kSeconds = 20.0;

long FixedSeconds(void *) { return 1767139200L; }

// Harmonic tones with a vibrato, plucks and a little noise.
std::vector<short> MusicLike(int rate, int channels) {
  const int frames = static_cast<int>(kSeconds * rate);
  std::vector<short> out(static_cast<std::size_t>(frames) * channels);
  // The constant seed gives the same noise on each call, so runs decode comparable input.
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 300.0);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The envelope restarts at 1 every 0.37 s and has decayed to about 0.05 (e^-2.96) by then,
    // which gives repeated sharp attacks.
    const double pluck = std::exp(-8.0 * std::fmod(t, 0.37));
    const double tone = 6000 * std::sin(2 * M_PI * 220 * t * (1 + 0.002 * std::sin(2 * M_PI * 5 * t))) +
                        3000 * std::sin(2 * M_PI * 330 * t) + 9000 * pluck * std::sin(2 * M_PI * 660 * t);
    // The tones sum to at most 18000 in magnitude, leaving ample room for the noise within a
    // short. The second channel is scaled by 0.7 and draws its own noise, so the two differ.
    for (int c = 0; c < channels; ++c)
      out[static_cast<std::size_t>(i) * channels + c] = static_cast<short>(tone * (c ? 0.7 : 1.0) + noise(rng));
  }
  return out;
}

// The encoder's bytes, appended to the vector that context points to.
int AppendBytes(void *context, const void *data, std::size_t size) {
  auto &bytes = *static_cast<std::vector<unsigned char> *>(context);
  const auto *from = static_cast<const unsigned char *>(data);
  bytes.insert(bytes.end(), from, from + size);
  return 0;
}

int PatchBytes(void *context, uint64_t offset, const void *data, std::size_t size) {
  auto &bytes = *static_cast<std::vector<unsigned char> *>(context);
  // Subtracting after the first test avoids the wraparound that offset + size could suffer: 8
  // bytes at offset 4 of 10 fail because 8 > 6. A patch never grows the vector.
  if (offset > bytes.size() || size > bytes.size() - offset) return 1;
  std::memcpy(bytes.data() + offset, data, size);
  return 0;
}

std::vector<unsigned char> EncodedStream(int channel_mode, int rate_code, int bitrate_total, int rate_hz) {
  std::vector<unsigned char> bytes;
  auto state = std::make_unique<EncoderState>();
  VqfEncoderSettings settings = DefaultSettings();
  settings.rateCode = rate_code, settings.channels = channel_mode + 1, settings.bitrate = bitrate_total;
  settings.choices = VQF_CHOICES_REFERENCE;
  settings.title = "bench", settings.copyright = "bench", settings.fileName = "bench";
  settings.codebookPath = VQF_CODEBOOK;
  const int block = StartSession(*state, settings, CallbackSink(AppendBytes, PatchBytes, &bytes));
  state->vq.clock = FixedSeconds;
  const std::vector<short> signal = MusicLike(rate_hz, channel_mode + 1);
  std::size_t at = 0;
  // The test for a positive block also keeps a zero block from looping forever. Both block and at
  // count interleaved samples, not frames.
  for (; block > 0 && at + block <= signal.size(); at += static_cast<std::size_t>(block))
    EncodeBlock(*state, signal.data() + at, block);
  // The tail is shorter than a block, possibly empty, when the loop has run.
  FinishSession(*state, signal.data() + at, static_cast<int>(signal.size() - at));
  return bytes;
}

void BM_Decode(benchmark::State &state) {
  const int channel_mode = static_cast<int>(state.range(0));
  const int rate_code = static_cast<int>(state.range(1));
  const int bitrate_total = static_cast<int>(state.range(2));
  // Codes 44, 22 and 11 are truncated rates; others are whole kilohertz, so 8 gives 8000.
  const int rate_hz = rate_code == 44 ? 44100 : rate_code == 22 ? 22050 : rate_code == 11 ? 11025 : rate_code * 1000;
  const std::vector<unsigned char> stream = EncodedStream(channel_mode, rate_code, bitrate_total, rate_hz);
  std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)> decoder(VqfDecoderCreate(), VqfDecoderDestroy);
  std::vector<short> pcm(4096);
  for (auto _ : state) {
    state.PauseTiming();
    if (VqfDecoderOpenMemory(decoder.get(), stream.data(), stream.size(), VQF_CODEBOOK) < 0) {
      state.SkipWithError(VqfDecoderMessage(decoder.get()));
      break;
    }
    state.ResumeTiming();
    while (VqfDecodeShort(decoder.get(), pcm.data(), pcm.size() / 2) > 0) {  // room for stereo
    }
  }
  // The library multiplies by the iteration count and divides by the time: 10 iterations in 0.5 s
  // give 400.
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
// Arguments are channel mode (1 is stereo), rate code and total bitrate over both channels.
BENCHMARK(BM_Decode)->Args({1, 44, 96})->Args({0, 44, 48})->Args({1, 22, 64})->Args({0, 8, 8})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vqf
