// The periodic peak component of one long 44 kHz stereo frame: the pitch
// search alone (both channels, every spacing), and the whole stage (search,
// gathering, level, shape search, refit and reconstruction). Codebooks are
// synthetic, unit-variance like the bootstrap ones.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "envelope/peak_component.h"

namespace vqf {
namespace {

struct Fixture {
  ModeParameters mode{};
  std::unique_ptr<ModeTables> tables = std::make_unique<ModeTables>();
  std::unique_ptr<Codebooks> books = std::make_unique<Codebooks>();
  std::unique_ptr<PeakState> state = std::make_unique<PeakState>();
  std::unique_ptr<FrameIndices> indices = std::make_unique<FrameIndices>();
  std::vector<float> spectrum, envelope, peak;

  Fixture(int channel_mode = 1, int rate_code = 44, int bitrate = 96) {
    Status status;
    DeriveModeParameters(status, channel_mode, rate_code, bitrate, 8, mode);
    ModeKey key;
    UpdateModeTables(mode, key, *tables);
    StartPeakComponent(mode, *state);
    std::mt19937 rng(3);
    std::normal_distribution<float> unit(0.f, 1.f);
    for (float &v : books->peak) v = unit(rng);
    FillSpectra(rng);
  }

  // Harmonics of about 180 Hz and 250 Hz over noise, on a smooth envelope.
  void FillSpectra(std::mt19937 &rng) {
    std::normal_distribution<float> noise(0.f, 20.f);
    const int n = mode.FrameLength;
    spectrum.resize(static_cast<std::size_t>(mode.TotalFrameLength));
    envelope.resize(spectrum.size());
    peak.resize(spectrum.size());
    const double spacing[2] = {16.76, 23.27};
    for (int ch = 0; ch < mode.Channels; ++ch) {
      for (int k = 0; k < n; ++k) {
        const double e = std::exp(std::sin(1.3 * ch + 7.0 * k / n));
        const double harmonic = std::fmod(k + 0.5, spacing[ch]) < 1.0 ? 3000.0 : 0.0;
        envelope[ch * n + k] = static_cast<float>(e);
        spectrum[ch * n + k] = static_cast<float>((harmonic + noise(rng)) / e);
      }
    }
  }
};

void BM_PitchSearch44kStereo(benchmark::State &bench) {
  Fixture f;
  const int n = f.mode.FrameLength;
  for (auto _ : bench) {
    for (int ch = 0; ch < f.mode.Channels; ++ch) {
      int32_t pitch = SearchPitch(*f.state, f.spectrum.data() + ch * n, f.envelope.data() + ch * n);
      benchmark::DoNotOptimize(pitch);
    }
  }
}

// The mode with the most runs per spacing (N = 512, PitchLength 36).
void BM_PitchSearch22kMono32(benchmark::State &bench) {
  Fixture f(0, 22, 32);
  for (auto _ : bench) {
    int32_t pitch = SearchPitch(*f.state, f.spectrum.data(), f.envelope.data());
    benchmark::DoNotOptimize(pitch);
  }
}

// The start-time tables of the mode with the most runs.
void BM_StartPeak22kMono32(benchmark::State &bench) {
  Fixture f(0, 22, 32);
  for (auto _ : bench) {
    StartPeakComponent(f.mode, *f.state);
    benchmark::DoNotOptimize(f.state->scored_bins);
  }
}

void BM_PeakStage44kStereo(benchmark::State &bench) {
  Fixture f;
  const PeakStageArrays arrays = {f.spectrum.data(), f.envelope.data(), f.peak.data()};
  for (auto _ : bench) {
    QuantizePeakComponent(f.mode, *f.tables, *f.books, *f.state, 0, arrays, *f.indices);
    benchmark::DoNotOptimize(f.peak.data());
  }
}

void BM_PeakDecode44kStereo(benchmark::State &bench) {
  Fixture f;
  QuantizePeakComponent(f.mode, *f.tables, *f.books, *f.state, 0, {f.spectrum.data(), f.envelope.data(), f.peak.data()},
                        *f.indices);
  f.indices->WindowType = 0;
  for (auto _ : bench) {
    DecodePeakComponent(f.mode, *f.tables, *f.books, *f.state, *f.indices, f.peak.data());
    benchmark::DoNotOptimize(f.peak.data());
  }
}

BENCHMARK(BM_PitchSearch44kStereo);
BENCHMARK(BM_PitchSearch22kMono32);
BENCHMARK(BM_StartPeak22kMono32);
BENCHMARK(BM_PeakStage44kStereo);
BENCHMARK(BM_PeakDecode44kStereo);

}  // namespace
}  // namespace vqf
