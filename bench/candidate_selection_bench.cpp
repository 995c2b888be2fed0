// The n best of 64 scored entries (KeepBestFloatCandidates and its AVX2
// form) over a ring of gaussian score sets, per n.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vq/codebook_search_internal.h"
#include "vq/cpu_features.h"

namespace vqf {
namespace {

constexpr int kScoreSets = 64;  // more sets than the branch predictor learns

struct ScoreSets {
  std::vector<float> score;
  int polarity[kSearchEntries];
};

const ScoreSets &Sets() {
  static const ScoreSets sets = [] {
    ScoreSets s;
    std::mt19937 rng(3u);
    std::normal_distribution<float> normal(0.f, 1.f);
    s.score.resize(static_cast<std::size_t>(kScoreSets * kSearchEntries));
    for (float &v : s.score) v = normal(rng);
    for (int e = 0; e < kSearchEntries; ++e) s.polarity[e] = e % 3 == 0 ? -1 : 1;
    return s;
  }();
  return sets;
}

template <void (*Keep)(const float *, const int *, int, FloatCandidates &)>
void KeepBest(benchmark::State &state) {
  const ScoreSets &sets = Sets();
  const int n = static_cast<int>(state.range(0));
  FloatCandidates list;
  int set = 0;
  for (auto _ : state) {
    Keep(sets.score.data() + set * kSearchEntries, sets.polarity, n, list);
    benchmark::DoNotOptimize(list.count);
    set = (set + 1) % kScoreSets;
  }
}

void BM_KeepBestFloat(benchmark::State &state) { KeepBest<KeepBestFloatCandidates>(state); }
#if defined(__x86_64__)
void BM_KeepBestFloatAvx2(benchmark::State &state) {
  if (!HasAvx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  KeepBest<KeepBestFloatCandidatesAvx2>(state);
}
BENCHMARK(BM_KeepBestFloatAvx2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);
#endif
BENCHMARK(BM_KeepBestFloat)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

}  // namespace
}  // namespace vqf
