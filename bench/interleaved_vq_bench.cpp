// One frame of sencode per block family at 44 kHz stereo (44/48), with the
// 16-bit search where the draws ask for it and with the float search only,
// at the largest candidate count (32).
// The clock is fixed, so every iteration makes the same draws.
#include <benchmark/benchmark.h>

#include <random>

#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "stream/frame_indices.h"
#include "vq/gain_update.h"
#include "vq/interleaved_vq.h"
#include "vq/vq_family_layout.h"

namespace vqf {
namespace {

constexpr float kCodewordScale = 1000.f;  // so that the 16-bit copies keep the codewords' detail

struct VqBench {
  ModeParameters mode;
  ModeTables tables;
  Codebooks codebooks;
  VqState state;
  FrameIndices indices;
  float spectrum[kMaxTotalFrameLength];
  float weights[kMaxTotalFrameLength];
  float gains[kMaxVqBlocks];
};

constexpr int32_t kFramePower = 150;

long FixedSeconds(void *) { return 1767139200L; }

void FillGaussian(std::mt19937 &rng, float scale, float *values, int count) {
  std::normal_distribution<float> normal(0.f, scale);
  for (int i = 0; i < count; ++i) values[i] = normal(rng);
}

VqBench &Setup() {
  static VqBench bench;
  static bool built = false;
  if (!built) {
    Status status;
    DeriveModeParameters(status, 1, 44, 96, 32, bench.mode);
    ModeKey key;
    UpdateModeTables(bench.mode, key, bench.tables);
    std::mt19937 rng(5);
    for (int book = 0; book < 2; ++book) {
      FillGaussian(rng, kCodewordScale, bench.codebooks.long_shape[book], kCodebookEntries * kLongShapeRowStride);
      FillGaussian(rng, kCodewordScale, bench.codebooks.short_shape[book], kCodebookEntries * kBlockShapeRowStride);
      FillGaussian(rng, kCodewordScale, bench.codebooks.medium_shape[book], kCodebookEntries * kBlockShapeRowStride);
    }
    StartVq(bench.mode, bench.tables, bench.codebooks, bench.mode.choices.search, bench.state);
    bench.state.clock = FixedSeconds;
    FillGaussian(rng, kCodewordScale, bench.spectrum, kMaxTotalFrameLength);
    std::uniform_real_distribution<float> weight(0.3f, 3.f);
    for (float &w : bench.weights) w = weight(rng);
    bench.indices = {};
    for (int b = 0; b < kMaxVqBlocks; ++b) bench.gains[b] = BlockGain(bench.mode, kFramePower, 16);
    built = true;
  }
  return bench;
}

// state.range(0): window type (0 long, 2 short, 4 medium); range(1): simd.
void BM_Sencode(benchmark::State &state) {
  VqBench &bench = Setup();
  bench.indices.WindowType = static_cast<int32_t>(state.range(0));
  const FamilyLayout layout = LayoutOf(bench.mode, bench.tables, bench.codebooks, FamilyOf(bench.indices.WindowType));
  for (int ch = 0; ch < layout.channels; ++ch) bench.indices.power[FramePowerWordOf(layout, ch)] = kFramePower;
  const bool simd = state.range(1) != 0;
  const VqFrameInput input = {bench.spectrum, bench.weights, bench.gains};
  const Status status;
  for (auto _ : state) {
    sencode(status, bench.mode, bench.tables, bench.codebooks, simd, input, bench.state, bench.indices);
    benchmark::DoNotOptimize(bench.indices.shape0[0]);
  }
}
BENCHMARK(BM_Sencode)->ArgNames({"window_type", "simd"})->ArgsProduct({{0, 2, 4}, {1, 0}});

}  // namespace
}  // namespace vqf
