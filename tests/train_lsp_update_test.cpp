#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "train/bootstrap_codebooks.h"
#include "train/lsp_update.h"

namespace vqf::train {
namespace {

constexpr int kRecord44k48 = 8;  // 20 LSPs in 4 splits
constexpr unsigned kSeed = 20261231;

LspBook BootstrapLspBook() { return MakeLspBook(kRecord44k48, BootstrapDatabase()[kRecord44k48].tables[0]); }

// Well-spaced ascending LSPs around the flat envelope's, the previous
// frame's memory near them, random choices, mostly predicted frames: the
// end guards and spacing of the rebuild never act on these.
LspVectors NoisyVectors(std::mt19937 &rng, const LspBook &book, int count) {
  const ModeParameters &m = book.mode;
  const int p = m.LspOrder;
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  std::normal_distribution<double> drift(0.0, 0.05);
  LspVectors set;
  for (int v = 0; v < count; ++v) {
    float lsp[kMaxLspOrder], memory[kMaxLspOrder], weight[kMaxLspOrder];
    for (int i = 0; i < p; ++i) {
      lsp[i] = static_cast<float>(M_PI * (i + 1 + jitter(rng)) / (p + 1));
      memory[i] = static_cast<float>(lsp[i] + drift(rng));
    }
    LspWeights(lsp, p, book.bounds, m.LspSplits, weight);
    LspIndices chosen{};
    chosen.mode = static_cast<int>(rng() % m.LspModes);
    chosen.first = static_cast<int>(rng() % m.NC0);
    for (int j = 0; j < m.LspSplits; ++j) chosen.second[j] = static_cast<int>(rng() % m.NC1);
    AddLspVector(set, p, lsp, weight, memory, v % 10 == 0 ? 0 : 1, chosen);
  }
  return set;
}

double ErrorOf(const LspVectors &set, const LspBook &book) { return LspDistortion(set, book).error; }

// sum w (lsp - lambda)^2 with lambda = (1 - D p) r + D p m and r the sum of
// the two stages, in double and without the rebuild's guards: the error the
// updates minimise, free of the rebuild's float rounding.
double ModelError(const LspVectors &set, const LspBook &book) {
  const ModeParameters &m = book.mode;
  const int p = m.LspOrder;
  auto row = [&](int r) { return book.rows.data() + static_cast<std::size_t>(r) * p; };
  double error = 0;
  for (std::size_t v = 0; v < VectorCount(set); ++v) {
    const LspIndices &c = set.chosen[v];
    const float *predictor = row(m.NC0 + m.NC1 + c.mode);
    for (int j = 0; j < m.LspSplits; ++j)
      for (int i = book.bounds[j]; i < book.bounds[j + 1]; ++i) {
        const double r = static_cast<double>(row(c.first)[i]) + row(m.NC0 + c.second[j])[i];
        const double a = set.depth[v] * static_cast<double>(predictor[i]);
        const double e = set.lsp[v * p + i] - ((1 - a) * r + a * set.memory[v * p + i]);
        error += set.weight[v * p + i] * e * e;
      }
  }
  return error;
}

// After enough rounds every value of every table is at the minimum of the
// error along its own axis: moving any first-stage, second-stage or
// predictor value either way raises it. No round raises it, and the
// rebuild's own error (with its guards and float rounding) follows.
TEST(TrainLspUpdate, RoundsDescendToAStationaryPointOfTheWeightedError) {
  std::mt19937 rng(kSeed);
  LspBook book = BootstrapLspBook();
  const LspVectors set = NoisyVectors(rng, book, 3000);
  const double rebuilt_before = ErrorOf(set, book);
  double before = ModelError(set, book);
  for (int round = 0; round < 60; ++round) {
    UpdateLspBook(set, 1, book);
    const double after = ModelError(set, book);
    ASSERT_LE(after, before * (1 + 1e-12)) << "round " << round;
    before = after;
  }
  EXPECT_NEAR(ErrorOf(set, book), before, 1e-4 * before);
  EXPECT_LT(ErrorOf(set, book), 0.5 * rebuilt_before);
  const ModeParameters &m = book.mode;
  const int p = m.LspOrder;
  const int predictor_row = m.NC0 + m.NC1;
  for (int row : {0, 7, m.NC0, m.NC0 + 5, predictor_row, predictor_row + 1})
    for (int i : {0, 9, p - 1}) {
      for (double step : {-2e-4, 2e-4}) {
        LspBook moved = book;
        moved.rows[static_cast<std::size_t>(row) * p + i] += static_cast<float>(step);
        EXPECT_GT(ModelError(set, moved), before) << "row " << row << " element " << i << " step " << step;
      }
    }
}

TEST(TrainLspUpdate, PredictorValuesStayWithinTheirRange) {
  std::mt19937 rng(kSeed + 1);
  LspBook book = BootstrapLspBook();
  LspVectors set = NoisyVectors(rng, book, 500);
  // Memories far from the LSPs on the far side pull a free fit below 0.
  for (std::size_t n = 0; n < set.memory.size(); ++n) set.memory[n] = 2 * set.lsp[n] - set.memory[n] + 0.4f;
  UpdateLspBook(set, 3, book);
  const ModeParameters &m = book.mode;
  for (int s = 0; s < m.LspModes; ++s)
    for (int i = 0; i < m.LspOrder; ++i) {
      const float v = book.rows[static_cast<std::size_t>(m.NC0 + m.NC1 + s) * m.LspOrder + i];
      EXPECT_GE(v, 0.f);
      EXPECT_LE(v, kMaxPrediction);
    }
}

// With every vector on first-stage codeword 0 and second-stage codeword 0,
// all other codewords are re-seeded, the first stage from the vectors of
// largest error, each then coding its vector exactly.
TEST(TrainLspUpdate, UnusedCodewordsAreReseededToCodeTheWorstVectors) {
  std::mt19937 rng(kSeed + 2);
  LspBook book = BootstrapLspBook();
  LspVectors set = NoisyVectors(rng, book, 200);
  for (LspIndices &c : set.chosen) {
    c.first = 0;
    for (int &k : c.second) k = 0;
  }
  const ModeParameters &m = book.mode;
  EXPECT_EQ(UpdateLspBook(set, 1, book), (m.NC0 - 1) + (m.NC1 - 1));
  std::vector<std::size_t> use = FirstStageUse(set, book);
  EXPECT_EQ(use[0], set.chosen.size());

  // Moving each vector to its best first-stage codeword: some now code
  // their vector with (almost) no error.
  int exact = 0;
  for (std::size_t v = 0; v < VectorCount(set); ++v) {
    double best = 1e30;
    for (int c = 0; c < m.NC0; ++c) {
      LspVectors one;
      LspIndices chosen = set.chosen[v];
      chosen.first = c;
      AddLspVector(one, set.order, &set.lsp[v * set.order], &set.weight[v * set.order], &set.memory[v * set.order],
                   set.depth[v], chosen);
      best = std::min(best, ErrorOf(one, book));
    }
    exact += best < 1e-9 ? 1 : 0;
  }
  EXPECT_EQ(exact, m.NC0 - 1);
}

}  // namespace
}  // namespace vqf::train
