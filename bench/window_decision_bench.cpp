// One frame's window decision (cepstral test and level detector of every
// channel) on a noise sample buffer, per mode, with the level detector
// over whole frames or sub-block after sub-block.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "analysis/fft.h"
#include "analysis/window_decision.h"
#include "base/cpu_features.h"
#include "input/sample_conversion.h"
#include "modes/mode_params.h"
#include "stream/frame_indices.h"

namespace vqf {
namespace {

struct DecisionBench {
  ModeParameters mode;
  FftTables fft;
  WindowDecisionState state;
  SampleBuffer buffer;
  FrameIndices indices;
};

// Arguments: channel mode, rate code, total bit rate, whole frames (1) or sub-blocks (0).
void BM_DecideWindowType(benchmark::State &state) {
  auto b = std::make_unique<DecisionBench>();
  Status status;
  DeriveModeParameters(status, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                       static_cast<int>(state.range(2)), 8, b->mode);
  BuildCosineTable(b->mode.FrameLength, b->fft);
  BuildTwiddleTable(b->fft);
  StartWindowDecision(status, b->mode, b->state);
  const bool whole = state.range(3) != 0;
  if (whole && !b->state.whole_frame_sums) {
    state.SkipWithError("no whole-frame sums here");
    return;
  }
  b->state.whole_frame_sums = whole;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-8000.f, 8000.f);
  for (float &v : b->buffer.samples) v = value(rng);
  const float *current = SampleSlot(b->buffer, b->mode, 1);
  for (auto _ : state) {
    const WindowDecision decision = DecideWindowType(current, b->mode, b->fft, status, b->state, b->indices);
    benchmark::DoNotOptimize(decision);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecideWindowType)
    ->ArgNames({"stereo", "rate", "kbit", "whole"})
    ->Args({1, 44, 96, 0})
    ->Args({1, 44, 96, 1})
    ->Args({0, 16, 16, 0})
    ->Args({0, 16, 16, 1})
    ->Args({0, 8, 8, 0})
    ->Args({0, 8, 8, 1})
    ->Args({1, 22, 64, 0})
    ->Args({1, 22, 64, 1});

}  // namespace
}  // namespace vqf
