// Search of one sub-vector (pre-selection in both codebooks, then the joint
// pair search) in the float form and in the fixed-point form's portable and
// SSE2 kernels. Arguments: sub-vector length, candidates per codebook.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "base/cpu_features.h"
#include "vq/codebook_search.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

constexpr int kTargets = 16;  // sub-vectors cycled through, so no one input is learnt

// The input of one benchmark run. The fixed-point codebooks are built from the same rows as the
// float ones, so both forms search the same entries. book0 and book1 point into buffers this
// object owns, so it must outlive the searches that use them.
struct SearchSetup {
  std::vector<float> rows0, rows1, targets, weights;
  std::unique_ptr<FixedCodebook> fixed0 = std::make_unique<FixedCodebook>();
  std::unique_ptr<FixedCodebook> fixed1 = std::make_unique<FixedCodebook>();
  CodebookRef book0{}, book1{};

  explicit SearchSetup(int length)
      : rows0(kSearchEntries * kFixedRowStride), rows1(kSearchEntries * kFixedRowStride),
        targets(static_cast<std::size_t>(kTargets * length)), weights(static_cast<std::size_t>(kTargets * length)) {
    // The seed is fixed and the rows, whose size does not depend on length, are drawn first: runs
    // of different lengths share the same codebooks and differ in targets and weights.
    std::mt19937 rng(1);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    std::uniform_real_distribution<double> weight(0.5, 4.0);
    for (float &v : rows0) v = static_cast<float>(std::round(1000.0 * gaussian(rng)));
    for (float &v : rows1) v = static_cast<float>(std::round(1000.0 * gaussian(rng)));
    for (std::size_t i = 0; i < targets.size(); ++i) {
      weights[i] = static_cast<float>(weight(rng));
      // The target is stored already multiplied by its weight: weight 2 and a draw of 0.5 give
      // 1000.
      targets[i] = static_cast<float>(weights[i] * 1000.0 * gaussian(rng));
    }
    // Has to follow the loops that fill the rows, since the fixed-point form is derived from their
    // values.
    BuildFixedCodebook(rows0.data(), kFixedRowStride, *fixed0);
    BuildFixedCodebook(rows1.data(), kFixedRowStride, *fixed1);
    book0 = {rows0.data(), kFixedRowStride, fixed0.get(), 1};
    book1 = {rows1.data(), kFixedRowStride, fixed1.get(), 1};
  }
};

// Times the whole float search of a sub-vector: each pre-selection fills the list of its own
// codebook, and the pair search then reads both. Setup stays outside the timed loop.
void SearchFloat(benchmark::State &state, FloatSumForm form) {
  const int length = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const SearchSetup s(length);
  FloatCandidates list0, list1;
  float r[kMaxSearchLength];
  int32_t word0 = 0, word1 = 0;
  int i = 0;
  for (auto _ : state) {
    // Targets and weights are packed without padding: at length 14, sub-vector 3 takes values 42
    // to 55.
    const float *t = s.targets.data() + i * length;
    const float *u = s.weights.data() + i * length;
    PreselectFloat(length, n, t, u, s.book0, list0, form);
    PreselectFloat(length, n, t, u, s.book1, list1, form);
    benchmark::DoNotOptimize(SearchBestPairFloat(length, u, s.book0, list0, s.book1, list1, word0, word1, r, form));
    i = (i + 1) % kTargets;
  }
}

void BM_SearchFloat(benchmark::State &state) { SearchFloat(state, FloatSumForm::kSse2); }
void BM_SearchFloatAvx2(benchmark::State &state) {
  if (!ProcessorSimd().avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  SearchFloat(state, FloatSumForm::kAvx2);
}

// The fixed-point counterpart of SearchFloat on the same data. The target is converted once per
// iteration and shared by both pre-selections and the pair search, so the conversion is part of
// the measured time.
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
  // Must come before the search, because passing kAvx2 asks for that form outright, whatever
  // Simd() would choose.
  if (!ProcessorSimd().avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  SearchFixed(state, FixedPointForm::kAvx2);
}

// The float search's kernels alone: the pre-selection's sums over all 64
// entries of a book (length, form: 0 portable, 1 SSE2, 2 AVX2) and the
// joint search's cross sums of rows rows against 32 candidates (length,
// rows, form: 0 portable, 2 AVX2).
void BM_FloatEntrySums(benchmark::State &state) {
  const int length = static_cast<int>(state.range(0));
#if defined(__x86_64__)
  const FloatEntrySums sums[] = {FloatEntrySumsPortable, FloatEntrySumsSse2, FloatEntrySumsAvx2};
#else
  // Keeps three slots so that the form argument stays a valid index off x86-64. Form 2 is still
  // skipped there, as ProcessorSimd() reports no AVX2.
  const FloatEntrySums sums[] = {FloatEntrySumsPortable, FloatEntrySumsPortable, FloatEntrySumsPortable};
#endif
  const int form = static_cast<int>(state.range(1));
  if (form == 2 && !ProcessorSimd().avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const SearchSetup s(length);
  double dot[kSearchEntries], energy[kSearchEntries];
  int i = 0;
  for (auto _ : state) {
    // Reads the first codebook alone; the targets still cycle as in the full search.
    sums[form](length, s.targets.data() + i * length, s.weights.data() + i * length, s.rows0.data(), kFixedRowStride,
               dot, energy);
    benchmark::DoNotOptimize(dot);
    benchmark::DoNotOptimize(energy);
    i = (i + 1) % kTargets;
  }
}
// Three lengths by three forms: nine runs.
BENCHMARK(BM_FloatEntrySums)->ArgNames({"length", "form"})->ArgsProduct({{14, 17, 29}, {0, 1, 2}});

// Unlike the searches above, this repeats one fixed input, so it measures the arithmetic of the
// kernel. rows must not exceed kCrossRows, the first dimension of both z and cross.
void BM_FloatCrossSums(benchmark::State &state) {
  const int length = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const bool avx2 = state.range(2) == 2;
  if (avx2 && !ProcessorSimd().avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  // Chosen before the loop, so the selection itself is not timed.
  const FloatCrossSums sums = SelectFloatCrossSums(avx2 ? FloatSumForm::kAvx2 : FloatSumForm::kSse2);
  const SearchSetup s(length);
  float z[kCrossRows][kMaxSearchLength];
  // Row r starts at target r, so the rows differ. The modulo matters only past kTargets rows.
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < length; ++k) z[r][k] = s.targets[(r * length + k) % s.targets.size()];
  constexpr int kCount = 32;
  int entries[kMaxCandidates];
  // 37 is odd and so shares no factor with 64: the 32 entries are distinct and scattered (0, 37,
  // 10, 47, ...), and the kernel does not walk the codebook in sequence.
  for (int c = 0; c < kCount; ++c) entries[c] = (c * 37) % kSearchEntries;
  double cross[kCrossRows][kMaxCandidates];
  for (auto _ : state) {
    sums(length, rows, z, s.rows1.data(), kFixedRowStride, entries, kCount, cross);
    benchmark::DoNotOptimize(cross);
  }
}
BENCHMARK(BM_FloatCrossSums)->ArgNames({"length", "rows", "form"})->ArgsProduct({{14, 29}, {1, 3, 8}, {0, 2}});

// The fixed-point form's two stages apart, AVX2 kernels: the conversion of
// the target with both pre-selections, and the joint search alone on the
// lists they kept for each of the cycled targets.
void BM_PreselectFixedAvx2(benchmark::State &state) {
  if (!ProcessorSimd().avx2) {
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
    // Consumes a result of the second pre-selection, as no pair search follows to use the lists.
    benchmark::DoNotOptimize(list1.score[0]);
    i = (i + 1) % kTargets;
  }
}

void BM_JointSearchFixedAvx2(benchmark::State &state) {
  if (!ProcessorSimd().avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const int length = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const SearchSetup s(length);
  // What the joint search needs for one target: the converted target and the two lists selected
  // for it, which must stay together.
  struct Prepared {
    FixedTarget target;
    FixedCandidates list0, list1;
  };
  std::vector<Prepared> prepared(kTargets);
  // Conversion and pre-selection for all targets happen here, ahead of the timed loop, which
  // leaves the pair search as the measured work.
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
  // Four lengths by two counts give eight runs per benchmark. The order of the pair matters: the
  // benchmarks read length from range(0) and the candidate count from range(1).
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
