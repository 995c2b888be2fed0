#include "envelope/lsp_quantizer.h"

#include <cstdint>
#include <limits>

#include "analysis/dsp_helpers.h"
#include "base/cpu_features.h"
#include "envelope/lsp_quantizer_internal.h"

namespace vqf {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Spacing of the decoded target, then the two passes over the LSPs; the
// second, slightly smaller step leaves the first pass's result alone unless
// that pass pushed a pair against a third value.
constexpr float kTargetSpacing = 0.0001f;
constexpr float kLspSpacing = 0.0001f;
constexpr float kLspSpacingFinal = 0.000095f;
// Guard on the outer elements: values beyond +-10 rad fold back inside.
constexpr float kReflectAt = 10.0f;
constexpr float kReflectBase = 12.0f;
constexpr float kReflectSlope = 0.2f;
constexpr float kSplitEdgeWeight = 1.2f;
constexpr double kScoreScale = 1e6;
constexpr int kScoreCap = 32767;

struct StageRows {
  const float *first;      // NC0 rows
  const float *second;     // NC1 rows
  const float *predictor;  // LspModes rows
};

StageRows RowsOf(const ModeParameters &mode, const Codebooks &books) {
  return {books.lsp, books.lsp + mode.NC0 * kLspRowStride, books.lsp_predictor};
}

void ReflectEnds(float *v, int n) {
  if (v[0] < -kReflectAt) v[0] = -kReflectBase - kReflectSlope * v[0];
  if (v[n - 1] > kReflectAt) v[n - 1] = kReflectBase - kReflectSlope * v[n - 1];
}

// Whether some v[i] - delta < v[i - 1], i = 1 .. n - 1: where none is, a
// spacing pass (or, at delta 0, a bubble pass) changes nothing. The tests
// are independent, so they run side by side instead of one after another.
bool AnyCloserThan(const float *v, int n, float delta) {
#if defined(__x86_64__)
  if (Simd().sse2) return AnyCloserThanSse2(v, n, delta);
#endif
  bool any = false;
  for (int i = 1; i < n; ++i) any |= v[i] - delta < v[i - 1];
  return any;
}

void SpaceApart(float *v, int n, float delta) {
  if (AnyCloserThan(v, n, delta)) MinimumSpacingPass(v, n, delta);
}

// Bubble passes until one swaps nothing.
void SortAscending(float *v, int n) {
  if (!AnyCloserThan(v, n, 0.0f)) return;
  for (int end = n - 1; end > 0; --end) {
    bool swapped = false;
    for (int i = 0; i < end; ++i) {
      if (v[i + 1] < v[i]) {
        const float t = v[i];
        v[i] = v[i + 1];
        v[i + 1] = t;
        swapped = true;
      }
    }
    if (!swapped) return;
  }
}

// Per-element scale of the target domain: 1 - D pred_s.
void PredictionNorm(const float *predictor, int order, int depth, float *norm) {
  for (int i = 0; i < order; ++i) norm[i] = static_cast<float>(1.0 - depth * static_cast<double>(predictor[i]));
}

// target = (lsp - D pred_s memory) / norm.
void PredictionTarget(const float *lsp, const float *predictor, const float *memory, const float *norm, int order,
                      int depth, float *target) {
  for (int i = 0; i < order; ++i)
    target[i] = static_cast<float>((lsp[i] - depth * static_cast<double>(predictor[i]) * memory[i]) / norm[i]);
}

}  // namespace

// The least value comes from four running minima side by side, each
// started at value[0]; min is exact, so it is the walk's value, and its
// first index is the walk's choice.
int FirstLeastWalk(const double *value, int count) {
  constexpr int kChains = 4;
  double least[kChains] = {value[0], value[0], value[0], value[0]};
  int c = 1;
  for (; c + kChains <= count; c += kChains)
    for (int i = 0; i < kChains; ++i) least[i] = value[c + i] < least[i] ? value[c + i] : least[i];
  for (; c < count; ++c) least[0] = value[c] < least[0] ? value[c] : least[0];
  double all = least[0];
  for (int i = 1; i < kChains; ++i) all = least[i] < all ? least[i] : all;
  if (all != all) return 0;
  for (c = 0; value[c] != all;) ++c;
  return c;
}

namespace {

// FirstLeastWalk's choice, by the SSE2 minima where they run.
int FirstLeast(bool sse2, const double *value, int count) {
#if defined(__x86_64__)
  if (sse2) {
    const int first = FirstLeastSse2(value, count);
    if (first >= 0) return first;
  }
#else
  (void)sse2;
#endif
  return FirstLeastWalk(value, count);
}

// cross[c] = cb_c . target, in double, element after element, every row's
// sum advanced by one element at a time.
void FirstStageCrossSums(const LspSearchTables &search, int count, const float *target, int order, double *cross) {
  for (int c = 0; c < count; ++c) cross[c] = 0.0;
  for (int i = 0; i < order; ++i) {
    const double t = target[i];
    const double *element = search.first_by_element[i];
    for (int c = 0; c < count; ++c) cross[c] += element[c] * t;
  }
}

// The picks as PickFirstStageCandidates defines them, pass after pass.
void PickOneAtATime(const double *error, int count, int *chosen) {
  bool taken[kMaxLspFirstStage] = {};
  for (int n = 0; n < kLspFirstStagePicks; ++n) {
    int best = -1;
    for (int c = 0; c < count; ++c)
      if (!taken[c] && (best < 0 || error[c] < error[best])) best = c;
    taken[best] = true;
    chosen[n] = best;
  }
}

// The same picks in one pass where no error is NaN (then the passes take
// the least errors in order, the lower index first among equal ones): a
// list of the best so far, each new error inserted behind every one it is
// not below.
void PickInOnePass(const double *error, int count, int *chosen) {
  double kept[kLspFirstStagePicks];
  int filled = 0;
  for (int c = 0; c < count; ++c) {
    if (filled == kLspFirstStagePicks && !(error[c] < kept[filled - 1])) continue;
    int at = filled < kLspFirstStagePicks ? filled++ : filled - 1;
    for (; at > 0 && error[c] < kept[at - 1]; --at) {
      kept[at] = kept[at - 1];
      chosen[at] = chosen[at - 1];
    }
    kept[at] = error[c];
    chosen[at] = c;
  }
}

// The four first-stage codewords of smallest |cb|^2 - 2 cb . target, picked
// one at a time; the lowest index wins ties.
void PreselectFirstStage(const LspSearchTables &search, int count, const float *target, int order, int *chosen) {
  double error[kMaxLspFirstStage];
#if defined(__x86_64__)
  if (search.avx && count % kFirstStageBlock == 0) {
    FirstStageErrorsAvx(search, count, target, order, error);
    PickFirstStageCandidates(error, count, chosen);
    return;
  }
#endif
  FirstStageCrossSums(search, count, target, order, error);
  for (int c = 0; c < count; ++c) error[c] = search.first_energy[c] - 2.0 * error[c];
  PickFirstStageCandidates(error, count, chosen);
}

// error[k] = sum w (residual - row_k)^2 over elements begin .. end - 1 of
// every second-stage row, in double, element after element (the difference
// taken in single precision).
void SplitErrors(const LspSearchTables &search, int count, const float *residual, const float *weights, int begin,
                 int end, double *error) {
  int k = 0;
#if defined(__x86_64__)
  if (search.sse2) k = SplitErrorsSse2(search, count, residual, weights, begin, end, error);
#endif
  for (int j = k; j < count; ++j) error[j] = 0.0;
  for (int i = begin; i < end; ++i) {
    const double w = weights[i];
    const float r = residual[i];
    const float *element = search.second_by_element[i];
    for (int j = k; j < count; ++j) {
      const double d = r - element[j];
      error[j] += w * d * d;
    }
  }
}

// Second-stage codeword of each split that best fits the residual
// target - first row under the weights (weights[i] belongs to element i).
void SearchSecondStage(const LspSearchTables &search, int count, const float *residual, const float *weights,
                       const int *bounds, int splits, int *chosen) {
  for (int j = 0; j < splits; ++j) {
#if defined(__x86_64__)
    if (search.avx && (count == 8 || count == 16)) {
      chosen[j] = SplitBestAvx(search, count, residual, weights, bounds[j], bounds[j + 1]);
      continue;
    }
#endif
    double error[kMaxLspSecondStage];
    SplitErrors(search, count, residual, weights, bounds[j], bounds[j + 1], error);
    chosen[j] = FirstLeast(search.sse2, error, count);
  }
}

// trunc(1e6 sum w (lsp - lambda)^2), capped at 32767.
int WeightedScore(const float *lsp, const float *lambda, const float *weights, int order) {
  double sum = 0.0;
  for (int i = 0; i < order; ++i) {
    const double d = static_cast<double>(lsp[i]) - lambda[i];
    sum += weights[i] * d * d;
  }
  const double scaled = kScoreScale * sum;
  return TruncateInRange(scaled, std::numeric_limits<int>::min(), kScoreCap);
}

// What a prediction mode contributes to every decoding of a frame: the
// scale 1 - D pred_s and the predicted part D pred_s m, both in double as
// the decoding adds them.
struct Prediction {
  double norm[kMaxLspOrder];
  double predicted[kMaxLspOrder];
};

void PredictionOf(const float *predictor, const float *memory, int order, int depth, Prediction &prediction) {
  float norm[kMaxLspOrder];
  PredictionNorm(predictor, order, depth, norm);
  for (int i = 0; i < order; ++i) {
    prediction.norm[i] = norm[i];
    prediction.predicted[i] = depth * static_cast<double>(predictor[i]) * memory[i];
  }
}

// RebuildLsp with the mode's prediction formed beforehand (the encoder
// decodes four trials with each).
void RebuildWith(const ModeParameters &mode, const Codebooks &books, const int *bounds, const LspIndices &indices,
                 const Prediction &prediction, float *r, float *lambda) {
  const int p = mode.LspOrder;
  const StageRows rows = RowsOf(mode, books);
  const float *first = rows.first + indices.first * kLspRowStride;
  for (int j = 0; j < mode.LspSplits; ++j) {
    const float *second = rows.second + indices.second[j] * kLspRowStride;
    for (int i = bounds[j]; i < bounds[j + 1]; ++i) r[i] = first[i] + second[i];
  }
  ReflectEnds(r, p);
  SpaceApart(r, p, kTargetSpacing);
  for (int i = 0; i < p; ++i) lambda[i] = static_cast<float>(prediction.norm[i] * r[i] + prediction.predicted[i]);
  ReflectEnds(lambda, p);
  SpaceApart(lambda, p, kLspSpacing);
  SpaceApart(lambda, p, kLspSpacingFinal);
  SortAscending(lambda, p);
}

}  // namespace

void BuildLspSplitBounds(const Status &status, const ModeParameters &mode, int *bounds) {
  const int p = mode.LspOrder;
  for (int j = 0; j <= kMaxLspSplits; ++j) bounds[j] = 0;
  switch (mode.LspSplits) {
    case 2:
      bounds[1] = p / 2 - 1;
      bounds[2] = p;
      break;
    case 3:
      bounds[1] = p / 3 - 1;
      bounds[2] = p - p / 3;
      bounds[3] = p;
      break;
    case 4:
      bounds[1] = p / 4 - 1;
      bounds[2] = p / 2 - 1;
      bounds[3] = p / 2 + p / 4 - 1;
      bounds[4] = p;
      break;
    default: Trace(status, "LSP: Number of split: %d: Not supoorted.\n", mode.LspSplits); break;
  }
}

void MinimumSpacingPass(float *v, int n, float delta) {
  for (int i = 1; i < n; ++i) {
    if (v[i] - delta < v[i - 1]) {
      const float shortfall = v[i - 1] - v[i] + delta;
      v[i - 1] -= shortfall / 2;
      v[i] += shortfall / 2;
    }
  }
}

void LspWeights(const float *lsp, int order, const int *bounds, int splits, float *weights) {
  const float below = static_cast<float>(0.4 * kPi / order);
  const float above = static_cast<float>(static_cast<float>(1.0 - 0.4 / order) * kPi);
  for (int i = 0; i < order; ++i) {
    const float lower = i > 0 ? lsp[i - 1] : below;
    const float upper = i + 1 < order ? lsp[i + 1] : above;
    const float d = upper - lower;
    weights[i] = d <= 1.0f ? 1.0f + 10.0f * (1.0f - d) * (1.0f - d) : 1.0f;
  }
  for (int j = 1; j < splits; ++j) {
    weights[bounds[j] - 1] *= kSplitEdgeWeight;
    weights[bounds[j]] *= kSplitEdgeWeight;
  }
}

void RebuildLsp(const ModeParameters &mode, const Codebooks &books, const int *bounds, const LspIndices &indices,
                const float *memory, int depth, float *r, float *lambda) {
  const StageRows rows = RowsOf(mode, books);
  Prediction prediction{};  // GCC cannot tell that only LspOrder entries are read
  PredictionOf(rows.predictor + indices.mode * kLspRowStride, memory, mode.LspOrder, depth, prediction);
  RebuildWith(mode, books, bounds, indices, prediction, r, lambda);
}

void PickFirstStageCandidates(const double *error, int count, int *chosen) {
  bool any_nan = false;
  for (int c = 0; c < count; ++c) any_nan |= error[c] != error[c];
  (any_nan ? PickOneAtATime : PickInOnePass)(error, count, chosen);
}

void BuildLspSearchTables(const ModeParameters &mode, const Codebooks &books, LspSearchTables &search) {
  search.avx = Simd().avx2;
  search.sse2 = Simd().sse2;
  const StageRows rows = RowsOf(mode, books);
  for (int c = 0; c < mode.NC0; ++c) {
    const float *row = rows.first + c * kLspRowStride;
    double sum = 0.0;
    for (int i = 0; i < mode.LspOrder; ++i) {
      sum += static_cast<double>(row[i]) * row[i];
      search.first_by_element[i][c] = row[i];
    }
    search.first_energy[c] = sum;
  }
  for (int k = 0; k < mode.NC1; ++k)
    for (int i = 0; i < mode.LspOrder; ++i) search.second_by_element[i][k] = rows.second[k * kLspRowStride + i];
}

int SearchLspTrials(const ModeParameters &mode, const Codebooks &books, const LspSearchTables &search,
                    const int *bounds, const float *lsp, int depth, const float *memory, LspTrial *trials) {
  const int p = mode.LspOrder;
  const StageRows rows = RowsOf(mode, books);
  float weights[kMaxLspOrder];
  LspWeights(lsp, p, bounds, mode.LspSplits, weights);
  int count = 0;
  for (int s = 0; s < mode.LspModes; ++s) {
    const float *predictor = rows.predictor + s * kLspRowStride;
    float norm[kMaxLspOrder], target[kMaxLspOrder];
    PredictionNorm(predictor, p, depth, norm);
    PredictionTarget(lsp, predictor, memory, norm, p, depth, target);
    Prediction prediction;
    PredictionOf(predictor, memory, p, depth, prediction);
    int candidates[kLspFirstStagePicks];
    PreselectFirstStage(search, mode.NC0, target, p, candidates);
    for (int n = 0; n < kLspFirstStagePicks; ++n) {
      LspTrial &trial = trials[count++];
      trial.indices = LspIndices{};
      trial.indices.mode = s;
      trial.indices.first = candidates[n];
      const float *first = rows.first + trial.indices.first * kLspRowStride;
      float residual[kMaxLspOrder];
      for (int i = 0; i < p; ++i) residual[i] = target[i] - first[i];
      SearchSecondStage(search, mode.NC1, residual, weights, bounds, mode.LspSplits, trial.indices.second);
      RebuildWith(mode, books, bounds, trial.indices, prediction, trial.r, trial.lambda);
      trial.score = WeightedScore(lsp, trial.lambda, weights, p);
    }
  }
  return count;
}

void RankSecondStageRows(const ModeParameters &mode, const Codebooks &books, const LspSearchTables &search,
                         const int *bounds, const float *lsp, int depth, const float *memory,
                         const LspIndices &indices, int (*rows)[kMaxLspSecondStage]) {
  const int p = mode.LspOrder;
  const StageRows stage = RowsOf(mode, books);
  float weights[kMaxLspOrder], norm[kMaxLspOrder], target[kMaxLspOrder], residual[kMaxLspOrder];
  LspWeights(lsp, p, bounds, mode.LspSplits, weights);
  const float *predictor = stage.predictor + indices.mode * kLspRowStride;
  PredictionNorm(predictor, p, depth, norm);
  PredictionTarget(lsp, predictor, memory, norm, p, depth, target);
  const float *first = stage.first + indices.first * kLspRowStride;
  for (int i = 0; i < p; ++i) residual[i] = target[i] - first[i];
  for (int j = 0; j < mode.LspSplits; ++j) {
    double error[kMaxLspSecondStage];
    SplitErrors(search, mode.NC1, residual, weights, bounds[j], bounds[j + 1], error);
    // Insertion behind every row of no greater error keeps equal errors in
    // index order.
    for (int k = 0; k < mode.NC1; ++k) {
      int at = k;
      for (; at > 0 && error[k] < error[rows[j][at - 1]]; --at) rows[j][at] = rows[j][at - 1];
      rows[j][at] = k;
    }
  }
}

int NearestLspTrial(const LspTrial *trials, int count) {
  int best = 0;
  for (int t = 1; t < count; ++t)
    if (trials[t].score < trials[best].score) best = t;
  return best;
}

void QuantizeLsp(const ModeParameters &mode, const Codebooks &books, const LspSearchTables &search, const int *bounds,
                 const float *lsp, int depth, float *memory, LspIndices &indices, float *lambda) {
  LspTrial trials[kMaxLspTrials];
  const int count = SearchLspTrials(mode, books, search, bounds, lsp, depth, memory, trials);
  const int best = NearestLspTrial(trials, count);
  indices = trials[best].indices;
  for (int i = 0; i < mode.LspOrder; ++i) {
    lambda[i] = trials[best].lambda[i];
    memory[i] = trials[best].r[i];
  }
}

void DecodeLsp(const ModeParameters &mode, const Codebooks &books, const int *bounds, const LspIndices &indices,
               int depth, float *memory, float *lambda) {
  LspIndices held{};
  held.mode = indices.mode & (mode.LspModes - 1);
  held.first = indices.first & (mode.NC0 - 1);
  for (int j = 0; j < mode.LspSplits; ++j) held.second[j] = indices.second[j] & (mode.NC1 - 1);
  float r[kMaxLspOrder];
  RebuildLsp(mode, books, bounds, held, memory, depth, r, lambda);
  for (int i = 0; i < mode.LspOrder; ++i) memory[i] = r[i];
}

}  // namespace vqf
