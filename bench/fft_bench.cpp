// fft842 beside a plain iterative radix-2 transform of the same size and
// sign. Both restore their input before each call (an unscaled transform
// applied to its own output overflows within a few dozen calls); the copy
// alone is timed as BM_RestoreInput so that it can be subtracted.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "analysis/fft.h"

namespace vqf {
namespace {

constexpr int kTableFrameLength = 2048;

const FftTables &Tables() {
  static FftTables tables;
  static bool built = false;
  if (!built) {
    BuildCosineTable(kTableFrameLength, tables);
    BuildTwiddleTable(tables);
    built = true;
  }
  return tables;
}

// Textbook decimation in time: bit reversal, then log2 n passes of
// two-point butterflies with twiddles e^{+j 2 pi k / n} from a table.
struct PlainFft {
  int n;
  std::vector<float> cosine, sine;
  explicit PlainFft(int points) : n(points), cosine(points / 2), sine(points / 2) {
    for (int k = 0; k < n / 2; ++k) {
      cosine[k] = static_cast<float>(std::cos(2.0 * M_PI * k / n));
      sine[k] = static_cast<float>(std::sin(2.0 * M_PI * k / n));
    }
  }
  void Run(float *re, float *im) const {
    for (int i = 1, j = 0; i < n; ++i) {
      int bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j |= bit;
      if (i < j) std::swap(re[i], re[j]), std::swap(im[i], im[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
      const int half = len / 2, step = n / len;
      for (int i = 0; i < n; i += len) {
        for (int k = 0; k < half; ++k) {
          const float c = cosine[k * step], s = sine[k * step];
          const int a = i + k, b = a + half;
          const float vr = re[b] * c - im[b] * s, vi = re[b] * s + im[b] * c;
          re[b] = re[a] - vr, im[b] = im[a] - vi;
          re[a] += vr, im[a] += vi;
        }
      }
    }
  }
};

struct Signal {
  std::vector<float> re, im, work_re, work_im;
  explicit Signal(int n) : re(n), im(n), work_re(n), work_im(n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    for (int t = 0; t < n; ++t) re[t] = value(rng), im[t] = value(rng);
  }
  void Restore() {
    std::memcpy(work_re.data(), re.data(), sizeof(float) * re.size());
    std::memcpy(work_im.data(), im.data(), sizeof(float) * im.size());
  }
};

int Log2(int n) {
  int m = 0;
  while ((1 << m) < n) ++m;
  return m;
}

// The plain transform must agree with fft842, or its timing means nothing.
bool PlainAgrees(int n) {
  Signal a(n);
  a.Restore();
  Status status;
  fft842(status, Tables(), Log2(n), a.work_re.data(), a.work_im.data());
  Signal b(n);
  b.Restore();
  PlainFft(n).Run(b.work_re.data(), b.work_im.data());
  for (int k = 0; k < n; ++k)
    if (std::abs(a.work_re[k] - b.work_re[k]) + std::abs(a.work_im[k] - b.work_im[k]) > 1e-3f) return false;
  return true;
}

void BM_Fft842(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const FftTables &tables = Tables();
  Signal signal(n);
  Status status;
  for (auto _ : state) {
    signal.Restore();
    fft842(status, tables, Log2(n), signal.work_re.data(), signal.work_im.data());
    benchmark::DoNotOptimize(signal.work_re.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Fft842)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096);

void BM_PlainRadix2(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  if (!PlainAgrees(n)) {
    state.SkipWithError("plain radix-2 disagrees with fft842");
    return;
  }
  const PlainFft plain(n);
  Signal signal(n);
  for (auto _ : state) {
    signal.Restore();
    plain.Run(signal.work_re.data(), signal.work_im.data());
    benchmark::DoNotOptimize(signal.work_re.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainRadix2)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096);

void BM_RestoreInput(benchmark::State &state) {
  Signal signal(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    signal.Restore();
    benchmark::DoNotOptimize(signal.work_re.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RestoreInput)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096);

}  // namespace
}  // namespace vqf
