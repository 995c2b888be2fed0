/*
 * Fits the rows of an LSP table to collected vectors by weighted means and measures the error that
 * is left. UpdateLspBook drives the fitting: each stage update turns the vectors into targets with
 * TargetOf, gathers them in RowSums and writes the quotients back into LspBook::rows, and the
 * predictor update does the same with ratios of its own. The choices in LspVectors::chosen stay
 * fixed throughout, so a changed table only meets new choices once the vectors are collected
 * again. LspDistortion and the first-stage re-seeding measure through RebuildLsp instead, on a
 * Codebooks copy of the rows. The set's order must equal the mode's LspOrder, since both index
 * flat arrays.
 */
#include "train/lsp_update.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "modes/codebook_database.h"
#include "modes/codebook_writer.h"

namespace vqf::train {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Takes any absolute row number, not just a first-stage one: the next two helpers reach their
// groups by adding NC0, or NC0 + NC1, to the index.
const float *FirstRow(const LspBook &b, int c) { return b.rows.data() + static_cast<std::size_t>(c) * b.mode.LspOrder; }
const float *SecondRow(const LspBook &b, int k) { return FirstRow(b, b.mode.NC0 + k); }
const float *PredictorRow(const LspBook &b, int s) { return FirstRow(b, b.mode.NC0 + b.mode.NC1 + s); }
float *MutableRow(LspBook &b, int row) { return b.rows.data() + static_cast<std::size_t>(row) * b.mode.LspOrder; }

// split_of[i]: the split that element i belongs to.
void SplitOfElements(const LspBook &b, int *split_of) {
  for (int j = 0; j < b.mode.LspSplits; ++j)
    for (int i = b.bounds[j]; i < b.bounds[j + 1]; ++i) split_of[i] = j;
}

// The least-squares view of one vector under the current predictor rows:
// target t and weight w (1 - D p)^2 per element.
struct TargetDomain {
  double t[kMaxLspOrder];
  double weight[kMaxLspOrder];
};

// With depth 0 the norm is 1, so the target is the LSP itself and the weight is unchanged. With
// depth 1, predictor 0.5, lsp 1.0 and memory 0.8, the norm is 0.5, the target (1.0 - 0.4) / 0.5 =
// 1.2 and the weight a quarter of w.
TargetDomain TargetOf(const LspVectors &set, const LspBook &b, std::size_t v) {
  const int p = set.order;
  const float *lsp = set.lsp.data() + v * p;
  const float *w = set.weight.data() + v * p;
  const float *m = set.memory.data() + v * p;
  const float *predictor = PredictorRow(b, set.chosen[v].mode);
  const double depth = set.depth[v];
  TargetDomain d;
  for (int i = 0; i < p; ++i) {
    const double norm = 1.0 - depth * predictor[i];
    d.t[i] = (lsp[i] - depth * predictor[i] * m[i]) / norm;
    d.weight[i] = w[i] * norm * norm;
  }
  return d;
}

// r = c1[first] + c2[second of each element's split], before the guards.
void SumOfStages(const LspBook &b, const LspIndices &chosen, const int *split_of, double *r) {
  const float *first = FirstRow(b, chosen.first);
  for (int i = 0; i < b.mode.LspOrder; ++i) r[i] = first[i] + SecondRow(b, chosen.second[split_of[i]])[i];
}

// Weighted sums per row and element; rows with no weight keep their values.
struct RowSums {
  std::vector<double> num, den;
  // den takes its size from num, which works because members are initialised in the order they are
  // declared; num must stay first.
  RowSums(int rows, int order) : num(static_cast<std::size_t>(rows) * order), den(num.size()) {}
  void Add(int row, int order, int i, double weight, double value) {
    num[static_cast<std::size_t>(row) * order + i] += weight * value;
    den[static_cast<std::size_t>(row) * order + i] += weight;
  }
  void Solve(LspBook &b, int first_row, int rows, double low, double high) const {
    const int p = b.mode.LspOrder;
    for (int row = 0; row < rows; ++row)
      for (int i = 0; i < p; ++i) {
        const std::size_t at = static_cast<std::size_t>(row) * p + i;
        // A zero denominator means that no weight reached this value, so it is skipped rather than
        // set to 0 / 0. Clamping the mean gives the best value within the bounds, because the
        // error is a quadratic in that one value.
        if (den[at] > 0)
          MutableRow(b, first_row + row)[i] = static_cast<float>(std::clamp(num[at] / den[at], low, high));
      }
  }
};

// Makes the clamp in Solve harmless for the stage rows while still fitting in a float.
constexpr double kUnbounded = 1e30;

enum class Stage { kFirst, kSecond };

// Each value of one stage becomes the weighted mean of t - (the other
// stage's value) over the vectors whose choice uses it.
void UpdateStage(const LspVectors &set, const int *split_of, Stage stage, LspBook &b) {
  const int p = set.order;
  const bool first = stage == Stage::kFirst;
  const int rows = first ? b.mode.NC0 : b.mode.NC1;
  RowSums sums(rows, p);
  for (std::size_t v = 0; v < VectorCount(set); ++v) {
    const TargetDomain d = TargetOf(set, b, v);
    const LspIndices &c = set.chosen[v];
    for (int i = 0; i < p; ++i) {
      // Element i of a second-stage row is shaped only by vectors that chose the row for the split
      // holding i; the same row may serve several splits of one vector.
      const int second = c.second[split_of[i]];
      const double partner = first ? SecondRow(b, second)[i] : FirstRow(b, c.first)[i];
      sums.Add(first ? c.first : second, p, i, d.weight[i], d.t[i] - partner);
    }
  }
  sums.Solve(b, first ? 0 : b.mode.NC0, rows, -kUnbounded, kUnbounded);
}

// lambda = r + p (m - r) for predicted frames: the best p of an element is
// sum w (lsp - r)(m - r) / sum w (m - r)^2, a weighted mean of
// (lsp - r) / (m - r) with weight w (m - r)^2.
void UpdatePredictors(const LspVectors &set, const int *split_of, LspBook &b) {
  const int p = set.order;
  RowSums sums(b.mode.LspModes, p);
  for (std::size_t v = 0; v < VectorCount(set); ++v) {
    // At depth 0 the predictor has no effect on the rebuilt LSPs, so such a frame says nothing
    // about its value.
    if (set.depth[v] == 0) continue;
    double r[kMaxLspOrder];
    SumOfStages(b, set.chosen[v], split_of, r);
    const float *lsp = set.lsp.data() + v * p;
    const float *w = set.weight.data() + v * p;
    const float *m = set.memory.data() + v * p;
    for (int i = 0; i < p; ++i) {
      const double gap = m[i] - r[i];
      // Where memory equals the stage sum, every p rebuilds the same value, and the ratio would
      // divide by zero. With r = 1.0, m = 0.8 and lsp = 0.9, the ratio is -0.1 / -0.2 = 0.5 and
      // its weight 0.04 w.
      if (gap * gap > 0) sums.Add(set.chosen[v].mode, p, i, w[i] * gap * gap, (lsp[i] - r[i]) / gap);
    }
  }
  sums.Solve(b, b.mode.NC0 + b.mode.NC1, b.mode.LspModes, 0.f, kMaxPrediction);
}

// Measures after the guards that RebuildLsp applies, unlike the target-domain error of
// ReseedSecondStage. books must be the CodebooksOf copy of the same b.
double VectorError(const LspVectors &set, const LspBook &b, const Codebooks &books, std::size_t v) {
  const int p = set.order;
  float r[kMaxLspOrder], lambda[kMaxLspOrder];
  RebuildLsp(b.mode, books, b.bounds, set.chosen[v], set.memory.data() + v * p, set.depth[v], r, lambda);
  const float *lsp = set.lsp.data() + v * p;
  const float *w = set.weight.data() + v * p;
  double error = 0;
  for (int i = 0; i < p; ++i) {
    const double e = static_cast<double>(lsp[i]) - lambda[i];
    error += w[i] * e * e;
  }
  return error;
}

// Spreads the tightly packed rows to the kLspRowStride layout that RebuildLsp reads. Just the LSP
// and predictor tables are filled in.
std::unique_ptr<Codebooks> CodebooksOf(const LspBook &b) {
  auto books = std::make_unique<Codebooks>();
  const int p = b.mode.LspOrder;
  for (int row = 0; row < b.mode.NC0 + b.mode.NC1; ++row)
    std::copy(FirstRow(b, row), FirstRow(b, row) + p, books->lsp + row * kLspRowStride);
  for (int s = 0; s < b.mode.LspModes; ++s)
    std::copy(PredictorRow(b, s), PredictorRow(b, s) + p, books->lsp_predictor + s * kLspRowStride);
  return books;
}

// Errors are measured once, before any row changes. They stay valid because only rows that no
// vector chose are overwritten. Each re-seeded row takes a different vector, and when the vectors
// run out the remaining unused rows keep their values.
int ReseedFirstStage(const LspVectors &set, const int *split_of, LspBook &b) {
  const std::vector<std::size_t> use = FirstStageUse(set, b);
  const auto books = CodebooksOf(b);
  std::vector<double> error(VectorCount(set));
  for (std::size_t v = 0; v < error.size(); ++v) error[v] = VectorError(set, b, *books, v);
  const std::vector<std::size_t> order = LargestErrorFirst(error);
  int reseeded = 0;
  std::size_t next = 0;
  for (int c = 0; c < b.mode.NC0 && next < order.size(); ++c) {
    if (use[static_cast<std::size_t>(c)] > 0) continue;
    const std::size_t v = order[next++];
    const TargetDomain d = TargetOf(set, b, v);
    float *row = MutableRow(b, c);
    for (int i = 0; i < set.order; ++i)
      row[i] = static_cast<float>(d.t[i] - SecondRow(b, set.chosen[v].second[split_of[i]])[i]);
    ++reseeded;
  }
  return reseeded;
}

int ReseedSecondStage(const LspVectors &set, LspBook &b) {
  const std::vector<std::size_t> use = SecondStageUse(set, b);
  const int splits = b.mode.LspSplits;
  // Error of every (vector, split) pair in the target domain.
  std::vector<double> error(VectorCount(set) * static_cast<std::size_t>(splits));
  for (std::size_t v = 0; v < VectorCount(set); ++v) {
    const TargetDomain d = TargetOf(set, b, v);
    const LspIndices &c = set.chosen[v];
    for (int j = 0; j < splits; ++j)
      for (int i = b.bounds[j]; i < b.bounds[j + 1]; ++i) {
        const double e = d.t[i] - FirstRow(b, c.first)[i] - SecondRow(b, c.second[j])[i];
        // Pairs are laid out vector by vector, so the index splits back by division: with 3
        // splits, entry 7 is vector 2, split 1.
        error[v * splits + j] += d.weight[i] * e * e;
      }
  }
  const std::vector<std::size_t> order = LargestErrorFirst(error);
  int reseeded = 0;
  std::size_t next = 0;
  for (int k = 0; k < b.mode.NC1 && next < order.size(); ++k) {
    if (use[static_cast<std::size_t>(k)] > 0) continue;
    const std::size_t v = order[next] / splits;
    const int j = static_cast<int>(order[next] % splits);
    ++next;
    const TargetDomain d = TargetOf(set, b, v);
    float *row = MutableRow(b, b.mode.NC0 + k);
    // Only the elements of split j are replaced; the rest of the row keeps its old values.
    for (int i = b.bounds[j]; i < b.bounds[j + 1]; ++i)
      row[i] = static_cast<float>(d.t[i] - FirstRow(b, set.chosen[v].first)[i]);
    ++reseeded;
  }
  return reseeded;
}

}  // namespace

// slot must hold NC0 + NC1 + LspModes rows of LspOrder values, because the row helpers index it
// without a check.
LspBook MakeLspBook(int record, const std::vector<float> &slot) {
  LspBook b;
  b.mode = ModeForTables(record);
  BuildLspSplitBounds(Status{}, b.mode, b.bounds);
  b.rows = slot;
  return b;
}

void AddLspVector(LspVectors &set, int order, const float *lsp, const float *weight, const float *memory, int depth,
                  const LspIndices &chosen) {
  // One order serves the whole set, so every vector added must have the same one.
  set.order = order;
  set.lsp.insert(set.lsp.end(), lsp, lsp + order);
  set.weight.insert(set.weight.end(), weight, weight + order);
  set.memory.insert(set.memory.end(), memory, memory + order);
  set.depth.push_back(static_cast<uint8_t>(depth));
  set.chosen.push_back(chosen);
}

void AppendLspVectors(const LspVectors &from, LspVectors &to) {
  // An empty source may still have order 0, which must not replace the order of the destination.
  // The two sets must be distinct objects, as a vector cannot insert its own range.
  if (VectorCount(from) == 0) return;
  to.order = from.order;
  to.lsp.insert(to.lsp.end(), from.lsp.begin(), from.lsp.end());
  to.weight.insert(to.weight.end(), from.weight.begin(), from.weight.end());
  to.memory.insert(to.memory.end(), from.memory.begin(), from.memory.end());
  to.depth.insert(to.depth.end(), from.depth.begin(), from.depth.end());
  to.chosen.insert(to.chosen.end(), from.chosen.begin(), from.chosen.end());
}

Distortion LspDistortion(const LspVectors &set, const LspBook &book) {
  Distortion d;
  d.vectors = VectorCount(set);
  if (d.vectors == 0) return d;
  const auto books = CodebooksOf(book);
  const int p = set.order;
  for (std::size_t v = 0; v < d.vectors; ++v) {
    d.error += VectorError(set, book, *books, v);
    for (int i = 0; i < p; ++i) {
      // The reference LSPs are evenly spaced between 0 and pi: for order 3 they are pi/4, pi/2 and
      // 3 pi/4.
      const double e = set.lsp[v * p + i] - kPi * (i + 1) / (p + 1);
      d.energy += set.weight[v * p + i] * e * e;
    }
  }
  return d;
}

std::vector<std::size_t> FirstStageUse(const LspVectors &set, const LspBook &book) {
  std::vector<std::size_t> use(static_cast<std::size_t>(book.mode.NC0), 0);
  for (const LspIndices &c : set.chosen) ++use[static_cast<std::size_t>(c.first)];
  return use;
}

std::vector<std::size_t> SecondStageUse(const LspVectors &set, const LspBook &book) {
  std::vector<std::size_t> use(static_cast<std::size_t>(book.mode.NC1), 0);
  // Each vector counts once per split, so the counts add up to the number of vectors times
  // LspSplits.
  for (const LspIndices &c : set.chosen)
    for (int j = 0; j < book.mode.LspSplits; ++j) ++use[static_cast<std::size_t>(c.second[j])];
  return use;
}

int UpdateLspBook(const LspVectors &set, int rounds, LspBook &book) {
  if (VectorCount(set) == 0) return 0;
  int split_of[kMaxLspOrder] = {};
  SplitOfElements(book, split_of);
  // Each step reads the rows the previous one wrote, and TargetOf recomputes the targets, so the
  // next round's stages already see the new predictors.
  for (int round = 0; round < rounds; ++round) {
    UpdateStage(set, split_of, Stage::kFirst, book);
    UpdateStage(set, split_of, Stage::kSecond, book);
    UpdatePredictors(set, split_of, book);
  }
  // The two calls may run in either order: each overwrites only rows that no vector chose and
  // computes its seeds from chosen ones. Re-seeding comes last because, with choices fixed, no
  // mean could use or refine the new rows.
  return ReseedFirstStage(set, split_of, book) + ReseedSecondStage(set, book);
}

}  // namespace vqf::train
