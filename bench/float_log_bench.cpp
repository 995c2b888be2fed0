// The cepstral test's logarithms: std::log rounded to float against the
// AVX2 and FMA form, on 2048 powers spread as a frame's spectrum spreads them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis/dsp_helpers.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

constexpr int kPowers = 2048;

std::vector<double> Powers() {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> exponent(-33.0, 56.0);
  std::vector<double> v(kPowers);
  for (double &x : v) x = std::exp2(exponent(rng));
  return v;
}

// Argument: 1 for the AVX2 and FMA form.
void BM_FloatLogs(benchmark::State &state) {
  const bool avx2 = state.range(0) != 0;
  if (avx2 && !(ProcessorSimd().avx2 && ProcessorSimd().fma)) {
    state.SkipWithError("no AVX2 and FMA on this processor");
    return;
  }
  const std::vector<double> v = Powers();
  std::vector<float> out(kPowers);
  for (auto _ : state) {
#if defined(__x86_64__)
    if (avx2)
      FloatLogsAvx2Fma(kPowers, v.data(), out.data());
    else
#endif
      FloatLogs(kPowers, v.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloatLogs)->ArgName("avx2")->Arg(0)->Arg(1);

}  // namespace
}  // namespace vqf
