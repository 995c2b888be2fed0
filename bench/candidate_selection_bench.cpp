// The n best of 64 scored entries (KeepBestFloatCandidates,
// KeepBestFixedCandidates and their AVX2 forms) over a ring of gaussian
// score sets, per n.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/cpu_features.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

constexpr int kScoreSets = 64;  // more sets than the branch predictor learns

// One polarity array serves all the score sets; the scores lie end to end, kSearchEntries to a
// set.
struct ScoreSets {
  std::vector<float> score;
  std::vector<int32_t> fixed_score;  // the same sets scaled by 2^20
  int polarity[kSearchEntries];
};

// Built once, on first use, from a fixed seed, so the float, fixed and AVX2 runs select from the
// same scores.
const ScoreSets &Sets() {
  static const ScoreSets sets = [] {
    ScoreSets s;
    std::mt19937 rng(3u);
    std::normal_distribution<float> normal(0.f, 1.f);
    s.score.resize(static_cast<std::size_t>(kScoreSets * kSearchEntries));
    for (float &v : s.score) v = normal(rng);
    // A score of 1.5 becomes 1572864. An int32_t holds scaled scores up to about 2048 in
    // magnitude, far beyond what a unit gaussian draws.
    for (float v : s.score) s.fixed_score.push_back(static_cast<int32_t>(std::lround(std::ldexp(v, 20))));
    for (int e = 0; e < kSearchEntries; ++e) s.polarity[e] = e % 3 == 0 ? -1 : 1;
    return s;
  }();
  return sets;
}

// The unnamed second argument carries no value: its type picks the overload, so KeepBest can ask
// with Score{}.
const float *Scores(const ScoreSets &sets, float) { return sets.score.data(); }
const int32_t *Scores(const ScoreSets &sets, int32_t) { return sets.fixed_score.data(); }

// The kernel is a template argument, so the timed loop calls it directly and not through a
// run-time pointer. One list is reused across iterations.
template <typename Score, void (*Keep)(const Score *, const int *, int, CandidateList<Score> &)>
void KeepBest(benchmark::State &state) {
  const ScoreSets &sets = Sets();
  const Score *scores = Scores(sets, Score{});
  const int n = static_cast<int>(state.range(0));
  CandidateList<Score> list;
  int set = 0;
  for (auto _ : state) {
    Keep(scores + set * kSearchEntries, sets.polarity, n, list);
    benchmark::DoNotOptimize(list.count);
    set = (set + 1) % kScoreSets;
  }
}

void BM_KeepBestFloat(benchmark::State &state) { KeepBest<float, KeepBestFloatCandidates>(state); }
void BM_KeepBestFixed(benchmark::State &state) { KeepBest<int32_t, KeepBestFixedCandidates>(state); }
#if defined(__x86_64__)
void BM_KeepBestFloatAvx2(benchmark::State &state) {
  // Asks the processor and not Simd(), so a VQF_SIMD cap does not skip this run. The return keeps
  // AVX2 instructions from running where they would fault.
  if (!ProcessorSimd().avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  KeepBest<float, KeepBestFloatCandidatesAvx2>(state);
}
void BM_KeepBestFixedAvx2(benchmark::State &state) {
  if (!ProcessorSimd().avx2) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  KeepBest<int32_t, KeepBestFixedCandidatesAvx2>(state);
}
BENCHMARK(BM_KeepBestFloatAvx2)->Arg(3)->Arg(4)->Arg(8)->Arg(13)->Arg(16)->Arg(32);
BENCHMARK(BM_KeepBestFixedAvx2)->Arg(3)->Arg(4)->Arg(8)->Arg(13)->Arg(16)->Arg(32);
#endif
BENCHMARK(BM_KeepBestFloat)->Arg(3)->Arg(4)->Arg(8)->Arg(13)->Arg(16)->Arg(32);
BENCHMARK(BM_KeepBestFixed)->Arg(3)->Arg(4)->Arg(8)->Arg(13)->Arg(16)->Arg(32);

}  // namespace
}  // namespace vqf
