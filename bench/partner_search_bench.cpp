// The tuned search of one conjugate pair (SearchPartnersFloat) on gaussian
// codebooks, per sub-vector length and kept count, in each form.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "vq/partner_search.h"

namespace vqf {
namespace {

// Holds the same two codebooks twice, row by row and as ColumnCodebook, since the search is given
// both. The benchmark's CodebookRef and input structures point into these vectors, so this object
// must outlive them.
struct PartnerBench {
  std::vector<float> rows[2];
  std::unique_ptr<ColumnCodebook> columns[2];
  std::vector<float> target, weight;
};

PartnerBench MakeBench(int length) {
  std::mt19937 rng(11u);
  std::normal_distribution<float> normal(0.f, 1.f);
  std::uniform_real_distribution<float> spread(0.1f, 4.f);
  PartnerBench b;
  for (int book = 0; book < 2; ++book) {
    // Rows are kMaxSearchLength wide whatever length is tested, so the codebook size and row
    // stride stay equal across the length arguments.
    b.rows[book].resize(static_cast<std::size_t>(kSearchEntries * kMaxSearchLength));
    for (float &v : b.rows[book]) v = normal(rng);
    b.columns[book] = std::make_unique<ColumnCodebook>();
    BuildColumnCodebook(b.rows[book].data(), kMaxSearchLength, kMaxSearchLength, *b.columns[book]);
  }
  for (int k = 0; k < length; ++k) {
    b.weight.push_back(spread(rng));
    // The target is already multiplied by its weight, so the weight has to be drawn and stored
    // first.
    b.target.push_back(b.weight.back() * normal(rng));
  }
  return b;
}

// state.range(0): length; range(1): kept entries; range(2): the form, 0
// portable, 1 AVX2 and FMA, 2 AVX-512.
void BM_SearchPartners(benchmark::State &state) {
  const int length = static_cast<int>(state.range(0));
  const PartnerForm form = static_cast<PartnerForm>(state.range(2));
  // This test must come before any search, because running instructions the processor lacks would
  // end the whole program instead of skipping one case.
  if (!RunsPartnerForm(form, ProcessorSimd())) {
    state.SkipWithError("the processor does not run this form");
    return;
  }
  const PartnerBench b = MakeBench(length);
  const PartnerSearchInput input = {length, static_cast<int>(state.range(1)), b.target.data(), b.weight.data()};
  const CodebookRef book0 = {b.rows[0].data(), kMaxSearchLength, nullptr, 1};
  const CodebookRef book1 = {b.rows[1].data(), kMaxSearchLength, nullptr, 1};
  FloatCandidates list;
  int32_t word0 = 0, word1 = 0;
  std::vector<float> reconstruction(static_cast<std::size_t>(length));
  for (auto _ : state) {
    benchmark::DoNotOptimize(SearchPartnersFloat(form, input, book0, *b.columns[0], book1, *b.columns[1], list,
                                                 word0, word1, reconstruction.data()));
  }
}
// The product gives 3 * 3 * 3 = 27 cases, with the form varying from AVX-512 down to portable.
BENCHMARK(BM_SearchPartners)->ArgNames({"length", "kept", "form"})->ArgsProduct({{12, 24, 48}, {8, 16, 32}, {2, 1, 0}});

}  // namespace
}  // namespace vqf
