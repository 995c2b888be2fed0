// The LPC/LSP stage for one frame: analysis, quantization and inverse
// envelope of every channel (encoder), and the rebuild from the indices
// (decoder). Codebooks are synthetic but shaped like trained ones.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "envelope/lpc_lsp.h"
#include "envelope/lsp_quantizer.h"
#include "input/sample_conversion.h"

namespace vqf {
namespace {

// The constructor builds everything before a timed loop starts, so the loops measure the stage
// alone. Its order matters: the mode comes first because the later steps take their lengths and
// counts from it.
struct Fixture {
  ModeParameters mode{};
  std::unique_ptr<ModeTables> mode_tables = std::make_unique<ModeTables>();
  std::unique_ptr<FftTables> fft = std::make_unique<FftTables>();
  std::unique_ptr<Codebooks> books = std::make_unique<Codebooks>();
  LspTables tables{};
  LspSearchTables search{};
  std::unique_ptr<LspState> state = std::make_unique<LspState>();
  std::unique_ptr<SampleBuffer> samples = std::make_unique<SampleBuffer>();
  std::unique_ptr<FrameIndices> indices = std::make_unique<FrameIndices>();
  std::vector<float> envelope;

  Fixture(int channel_mode, int rate_code, int bitrate_per_channel) {
    Status status;
    // The rate argument is per channel, while this call takes the total: 48 with channel_mode 1
    // becomes 48 * 2 = 96.
    DeriveModeParameters(status, channel_mode, rate_code, bitrate_per_channel * (channel_mode + 1), 8, mode);
    ModeKey key;
    UpdateModeTables(mode, key, *mode_tables);
    BuildCosineTable(mode.FrameLength, *fft);
    BuildLspTables(status, mode, tables);
    ResetLspState(*state);
    FillCodebooks();
    // Must follow FillCodebooks, because the search tables are derived from the codebook contents.
    BuildLspSearchTables(mode, *books, search);
    FillSamples();
    envelope.assign(static_cast<std::size_t>(mode.TotalFrameLength), 0.f);
  }

  // First stage: ascending jittered grids in (0, pi); second stage:
  // corrections of a few hundredths; predictors between 0.2 and 0.7.
  void FillCodebooks() {
    // A fixed seed gives each run of a build the same codebooks, so timings can be compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    const int p = mode.LspOrder;
    // Entry i falls between i + 0.6 and i + 1.0 steps of 3.1 / (p + 1), and the next one starts at
    // i + 1.6. The jitter can therefore never swap neighbours, and the last entry stays at or
    // below 3.1 * p / (p + 1), under pi.
    for (int c = 0; c < mode.NC0; ++c)
      for (int i = 0; i < p; ++i) books->lsp[c * kLspRowStride + i] = 3.1f * (i + 0.6f + 0.4f * unit(rng)) / (p + 1);
    // Second-stage rows follow the NC0 first-stage rows in the same array; each correction lies
    // within 0.02 of zero.
    for (int k = 0; k < mode.NC1; ++k)
      for (int i = 0; i < p; ++i) books->lsp[(mode.NC0 + k) * kLspRowStride + i] = 0.04f * (unit(rng) - 0.5f);
    // Predictor row 0 spans 0.2 to 0.3 and row 1 spans 0.6 to 0.7.
    for (int s = 0; s < mode.LspModes; ++s)
      for (int i = 0; i < p; ++i) books->lsp_predictor[s * kLspRowStride + i] = 0.2f + 0.4f * s + 0.1f * unit(rng);
  }

  // Second-order resonant noise in the previous and current slots.
  void FillSamples() {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.f, 1000.f);
    for (int c = 0; c < mode.Channels; ++c) {
      // The filter memory is cleared per channel but runs on from slot 0 into slot 1, so the
      // signal has no jump where the current frame meets the previous one.
      float y1 = 0.f, y2 = 0.f;
      for (int slot = 0; slot < 2; ++slot) {
        float *channel = SampleSlot(*samples, mode, slot) + c * mode.FrameLength;
        for (int t = 0; t < mode.FrameLength; ++t) {
          // The poles have radius sqrt(0.8), about 0.89, so the recursion is stable and the
          // samples stay bounded in practice.
          const float y = noise(rng) + 1.6f * y1 - 0.8f * y2;
          y2 = y1;
          y1 = y;
          channel[t] = y;
        }
      }
    }
  }
};

// With LspChoice::kFlattest the choice reads a transform spectrum: noise
// falling by 20 dB over the band.
void EncodeFrame(benchmark::State &bench, int channel_mode, int rate_code, int bitrate_per_channel,
                 LspChoice choice = LspChoice::kNearest) {
  Fixture f(channel_mode, rate_code, bitrate_per_channel);
  // Set after the fixture is built, so both choices run on the same tables, codebooks and samples.
  f.mode.choices.lsp = choice;
  const float *current = SampleSlot(*f.samples, f.mode, 1);
  std::vector<float> spectrum(static_cast<std::size_t>(f.mode.TotalFrameLength));
  std::mt19937 rng(13);
  std::normal_distribution<float> noise(0.f, 1000.f);
  // The divisor climbs from 1 at the first bin to nearly 10 at the last, which is the 20 dB; the
  // modulo restarts the slope for each channel.
  for (std::size_t j = 0; j < spectrum.size(); ++j)
    spectrum[j] = noise(rng) / (1.f + 9.f * static_cast<float>(j % f.mode.FrameLength) / f.mode.FrameLength);
  for (auto _ : bench) {
    EncodeLspStage(f.mode, *f.mode_tables, *f.fft, *f.books, f.tables, f.search, current, spectrum.data(), 0,
                   *f.state, *f.indices, f.envelope.data());
    benchmark::DoNotOptimize(f.envelope.data());
  }
}

void DecodeFrame(benchmark::State &bench, int channel_mode, int rate_code, int bitrate_per_channel) {
  Fixture f(channel_mode, rate_code, bitrate_per_channel);
  // One untimed encode supplies the indices that the loop decodes. The state is not reset
  // afterwards, so decoding carries on from what the encoder left in it.
  EncodeLspStage(f.mode, *f.mode_tables, *f.fft, *f.books, f.tables, f.search, SampleSlot(*f.samples, f.mode, 1),
                 nullptr, 0, *f.state, *f.indices, f.envelope.data());
  for (auto _ : bench) {
    DecodeLspStage(f.mode, *f.fft, *f.books, f.tables, *f.indices, *f.state, f.envelope.data());
    benchmark::DoNotOptimize(f.envelope.data());
  }
}

// The quantizer alone on one channel's LSPs: an evenly spread vector with a
// small ripple, the memory at the first stage's mean row.
void QuantizeOneChannel(benchmark::State &bench, int channel_mode, int rate_code, int bitrate_per_channel) {
  Fixture f(channel_mode, rate_code, bitrate_per_channel);
  const int p = f.mode.LspOrder;
  float lsp[kMaxLspOrder], memory[kMaxLspOrder], lambda[kMaxLspOrder];
  for (int i = 0; i < p; ++i) {
    // The ripple adds 0, 0.1 or 0.2 of a step, so positions run 0.8, 1.9, 3.0, 3.8 and remain
    // ascending.
    lsp[i] = 3.1f * (i + 0.8f + 0.1f * static_cast<float>(i % 3)) / (p + 1);
    // 0.8 is the mean of the first stage's offset, 0.6 + 0.4 * 0.5.
    memory[i] = 3.1f * (i + 0.8f) / (p + 1);
  }
  LspIndices indices{};
  for (auto _ : bench) {
    // The quantizer gets a fresh copy each time, so every iteration starts from the same memory.
    // The copying is part of the measured time.
    float held[kMaxLspOrder];
    for (int i = 0; i < p; ++i) held[i] = memory[i];
    QuantizeLsp(f.mode, *f.books, f.search, f.tables.LspSplitBounds, lsp, 1, held, indices, lambda);
    benchmark::DoNotOptimize(lambda);
  }
}

// The arguments are channel mode, rate code and kbit/s per channel, so this is 96 kbit/s in total.
void BM_QuantizeLsp44kStereo(benchmark::State &bench) { QuantizeOneChannel(bench, 1, 44, 48); }
void BM_QuantizeLsp22kStereo(benchmark::State &bench) { QuantizeOneChannel(bench, 1, 22, 32); }
void BM_QuantizeLsp8kMono(benchmark::State &bench) { QuantizeOneChannel(bench, 0, 8, 8); }
BENCHMARK(BM_QuantizeLsp44kStereo);
BENCHMARK(BM_QuantizeLsp22kStereo);
BENCHMARK(BM_QuantizeLsp8kMono);

void BM_LspStageEncode44kStereo(benchmark::State &bench) { EncodeFrame(bench, 1, 44, 48); }
void BM_LspStageEncode22kStereo(benchmark::State &bench) { EncodeFrame(bench, 1, 22, 32); }
void BM_LspStageEncode8kMono(benchmark::State &bench) { EncodeFrame(bench, 0, 8, 8); }
void BM_LspStageEncodeFlattest44kStereo(benchmark::State &bench) {
  EncodeFrame(bench, 1, 44, 48, LspChoice::kFlattest);
}
void BM_LspStageEncodeFlattest22kStereo(benchmark::State &bench) {
  EncodeFrame(bench, 1, 22, 32, LspChoice::kFlattest);
}
void BM_LspStageDecode44kStereo(benchmark::State &bench) { DecodeFrame(bench, 1, 44, 48); }
void BM_LspStageDecode8kMono(benchmark::State &bench) { DecodeFrame(bench, 0, 8, 8); }

BENCHMARK(BM_LspStageEncode44kStereo);
BENCHMARK(BM_LspStageEncode22kStereo);
BENCHMARK(BM_LspStageEncode8kMono);
BENCHMARK(BM_LspStageEncodeFlattest44kStereo);
BENCHMARK(BM_LspStageEncodeFlattest22kStereo);
BENCHMARK(BM_LspStageDecode44kStereo);
BENCHMARK(BM_LspStageDecode8kMono);

}  // namespace
}  // namespace vqf
