// The lag sums behind the LPC fit: a 2N-point windowed block, lags 0 .. 20,
// in the portable, SSE2 and AVX2 forms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "analysis/dsp_helpers_internal.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

// Arguments: the form (0 portable, 1 SSE2, 2 AVX2) and n.
void BM_LagSums(benchmark::State &state) {
  const int form = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  if (form == 2 && !ProcessorSimd().avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  std::vector<float> x(n);
  for (float &v : x) v = value(rng);
  double sums[kMaxLspOrder + 1];
  const LagSums run = form == 0 ? LagSumsPortable : form == 1 ? LagSumsSse2 : LagSumsAvx2;
  for (auto _ : state) {
    run(x.data(), n, kMaxLspOrder, sums);
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_LagSums)->ArgNames({"form", "n"})->ArgsProduct({{0, 1, 2}, {512, 1024, 2048}});

}  // namespace
}  // namespace vqf
