// Search of one sub-vector (pre-selection in both codebooks, then the joint
// pair search) in the float form and in the fixed-point form's portable and
// SSE2 kernels. Arguments: sub-vector length, candidates per codebook.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "vq/codebook_search.h"
#include "vq/cpu_features.h"

namespace vqf {
namespace {

constexpr int kTargets = 16;  // sub-vectors cycled through, so no one input is learnt

struct SearchSetup {
  std::vector<float> rows0, rows1, targets, weights;
  std::unique_ptr<FixedCodebook> fixed0 = std::make_unique<FixedCodebook>();
  std::unique_ptr<FixedCodebook> fixed1 = std::make_unique<FixedCodebook>();
  CodebookRef book0{}, book1{};

  explicit SearchSetup(int length)
      : rows0(kSearchEntries * kFixedRowStride), rows1(kSearchEntries * kFixedRowStride),
        targets(static_cast<std::size_t>(kTargets * length)), weights(static_cast<std::size_t>(kTargets * length)) {
    std::mt19937 rng(1);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    std::uniform_real_distribution<double> weight(0.5, 4.0);
    for (float &v : rows0) v = static_cast<float>(std::round(1000.0 * gaussian(rng)));
    for (float &v : rows1) v = static_cast<float>(std::round(1000.0 * gaussian(rng)));
    for (std::size_t i = 0; i < targets.size(); ++i) {
      weights[i] = static_cast<float>(weight(rng));
      targets[i] = static_cast<float>(weights[i] * 1000.0 * gaussian(rng));
    }
    BuildFixedCodebook(rows0.data(), kFixedRowStride, *fixed0);
    BuildFixedCodebook(rows1.data(), kFixedRowStride, *fixed1);
    book0 = {rows0.data(), kFixedRowStride, fixed0.get(), 1};
    book1 = {rows1.data(), kFixedRowStride, fixed1.get(), 1};
  }
};

void SearchFloat(benchmark::State &state, FloatSumForm form) {
  const int length = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const SearchSetup s(length);
  FloatCandidates list0, list1;
  float r[kMaxSearchLength];
  int32_t word0 = 0, word1 = 0;
  int i = 0;
  for (auto _ : state) {
    const float *t = s.targets.data() + i * length;
    const float *u = s.weights.data() + i * length;
    PreselectFloat(length, n, t, u, s.book0, list0, form);
    PreselectFloat(length, n, t, u, s.book1, list1, form);
    benchmark::DoNotOptimize(SearchBestPairFloat(length, u, s.book0, list0, s.book1, list1, word0, word1, r, form));
    i = (i + 1) % kTargets;
  }
}

void BM_SearchFloat(benchmark::State &state) { SearchFloat(state, FloatSumForm::kBaseline); }
void BM_SearchFloatAvx2(benchmark::State &state) {
  if (!HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  SearchFloat(state, FloatSumForm::kAvx2);
}

void SearchFixed(benchmark::State &state, FixedPointForm form) {
  const int length = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const SearchSetup s(length);
  FixedTarget target;
  FixedCandidates list0, list1;
  float r[kMaxSearchLength];
  int32_t word0 = 0, word1 = 0;
  int i = 0;
  for (auto _ : state) {
    ConvertTarget(length, s.targets.data() + i * length, s.weights.data() + i * length, target);
    PreselectFixed(form, n, target, s.book0, list0);
    PreselectFixed(form, n, target, s.book1, list1);
    benchmark::DoNotOptimize(SearchBestPairFixed(form, target, s.book0, list0, s.book1, list1, word0, word1, r));
    i = (i + 1) % kTargets;
  }
}

void BM_SearchFixedPortable(benchmark::State &state) { SearchFixed(state, FixedPointForm::kPortable); }
void BM_SearchFixedSse2(benchmark::State &state) { SearchFixed(state, FixedPointForm::kSse2); }
void BM_SearchFixedAvx2(benchmark::State &state) {
  if (!HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  SearchFixed(state, FixedPointForm::kAvx2);
}

// The fixed-point form's two stages apart, AVX2 kernels: the conversion of
// the target with both pre-selections, and the joint search alone on the
// lists they kept for each of the cycled targets.
void BM_PreselectFixedAvx2(benchmark::State &state) {
  if (!HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const int length = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const SearchSetup s(length);
  FixedTarget target;
  FixedCandidates list0, list1;
  int i = 0;
  for (auto _ : state) {
    ConvertTarget(length, s.targets.data() + i * length, s.weights.data() + i * length, target);
    PreselectFixed(FixedPointForm::kAvx2, n, target, s.book0, list0);
    PreselectFixed(FixedPointForm::kAvx2, n, target, s.book1, list1);
    benchmark::DoNotOptimize(list1.score[0]);
    i = (i + 1) % kTargets;
  }
}

void BM_JointSearchFixedAvx2(benchmark::State &state) {
  if (!HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const int length = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const SearchSetup s(length);
  struct Prepared {
    FixedTarget target;
    FixedCandidates list0, list1;
  };
  std::vector<Prepared> prepared(kTargets);
  for (int t = 0; t < kTargets; ++t) {
    Prepared &p = prepared[static_cast<std::size_t>(t)];
    ConvertTarget(length, s.targets.data() + t * length, s.weights.data() + t * length, p.target);
    PreselectFixed(FixedPointForm::kAvx2, n, p.target, s.book0, p.list0);
    PreselectFixed(FixedPointForm::kAvx2, n, p.target, s.book1, p.list1);
  }
  float r[kMaxSearchLength];
  int32_t word0 = 0, word1 = 0;
  int i = 0;
  for (auto _ : state) {
    const Prepared &p = prepared[static_cast<std::size_t>(i)];
    benchmark::DoNotOptimize(
        SearchBestPairFixed(FixedPointForm::kAvx2, p.target, s.book0, p.list0, s.book1, p.list1, word0, word1, r));
    i = (i + 1) % kTargets;
  }
}

// Sub-vector lengths of the families: 14 (long and medium at 44/48), 15
// (short at 44/48), 17 (long at 8/8 and 44/40), 29 (short at 11/8, the
// longest of any mode); candidate counts 8 and 32.
void FamilyLengths(benchmark::internal::Benchmark *b) {
  for (int length : {14, 15, 17, 29})
    for (int n : {8, 32}) b->Args({length, n});
}
BENCHMARK(BM_SearchFloat)->Apply(FamilyLengths);
BENCHMARK(BM_SearchFloatAvx2)->Apply(FamilyLengths);
BENCHMARK(BM_SearchFixedPortable)->Apply(FamilyLengths);
BENCHMARK(BM_SearchFixedSse2)->Apply(FamilyLengths);
BENCHMARK(BM_SearchFixedAvx2)->Apply(FamilyLengths);
BENCHMARK(BM_PreselectFixedAvx2)->Apply(FamilyLengths);
BENCHMARK(BM_JointSearchFixedAvx2)->Apply(FamilyLengths);

}  // namespace
}  // namespace vqf
