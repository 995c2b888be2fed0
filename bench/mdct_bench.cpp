// One frame of the MDCT stage per block family, 44 kHz stereo (44/48):
// windowing and transforms of both channels, on a noise sample buffer.
#include <benchmark/benchmark.h>

#include <random>

#include "analysis/fft.h"
#include "analysis/mdct.h"
#include "input/sample_conversion.h"
#include "modes/mode_params.h"

namespace vqf {
namespace {

struct MdctBench {
  ModeParameters mode;
  ModeTables tables;
  FftTables fft;
  MdctState state;
  SampleBuffer buffer;
  float spectrum[kMaxTotalFrameLength];
};

MdctBench &Setup() {
  static MdctBench bench;
  static bool built = false;
  if (!built) {
    Status status;
    DeriveModeParameters(status, 1, 44, 96, 8, bench.mode);
    ModeKey key;
    UpdateModeTables(bench.mode, key, bench.tables);
    BuildCosineTable(bench.mode.FrameLength, bench.fft);
    BuildTwiddleTable(bench.fft);
    BuildMdctState(bench.mode, bench.state);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-30000.f, 30000.f);
    for (float &v : bench.buffer.samples) v = value(rng);
    built = true;
  }
  return bench;
}

// Argument: the window type, 0 long, 2 short, 8 medium.
void BM_MdctStage(benchmark::State &state) {
  MdctBench &b = Setup();
  const int type = static_cast<int>(state.range(0));
  const float *current = SampleSlot(b.buffer, b.mode, 1);
  Status status;
  for (auto _ : state) {
    MdctStage(status, b.mode, b.tables, b.fft, b.state, current, type, b.spectrum);
    benchmark::DoNotOptimize(b.spectrum);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MdctStage)->ArgName("type")->Arg(0)->Arg(2)->Arg(8);

}  // namespace
}  // namespace vqf
