// Generalised Lloyd updates of a mode's LSP tables: the first- and
// second-stage codebooks and the predictor rows of the prediction modes.
//
// With prediction mode s, depth D and the channel's memory m, the quantizer
// rebuilds the LSPs as
//   lambda_i = (1 - D p_i) r_i + D p_i m_i,   r_i = c1[first]_i + c2[second_j]_i
// (p the predictor row of s, j the split of element i; the end guards and
// the spacing passes act only on nearly colliding values) and keeps the
// choice of least E = sum_i w_i (lsp_i - lambda_i)^2, w the vector's own
// LSP weights. With the choices held fixed, element i contributes
//   w_i (1 - D p_i)^2 (t_i - r_i)^2,   t = (lsp - D p m) / (1 - D p),
// a quadratic in each first-stage value, each second-stage value and each
// predictor value, so every step below is the exact weighted least-squares
// solution for the value it sets and none raises E of the set it was
// computed on (up to those guards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "envelope/lsp_quantizer.h"
#include "modes/mode_params.h"
#include "train/pair_update.h"

namespace vqf::train {

// Predictor values stay in [0, kMaxPrediction]: 1 - D p then stays well away
// from 0, where the target domain would blow up.
constexpr float kMaxPrediction = 0.9f;

// A mode's LSP tables in the database layout: NC0 first-stage rows, NC1
// second-stage rows, then LspModes predictor rows, LspOrder values each.
struct LspBook {
  ModeParameters mode;  // the mode's constants (LspOrder, NC0, NC1, LspModes, LspSplits)
  int bounds[kMaxLspSplits + 1] = {};
  std::vector<float> rows;
};

// The tables of mode `record` from its slot values.
LspBook MakeLspBook(int record, const std::vector<float> &slot);

// One channel's LSP vectors per frame as the quantizer saw them, with what
// it chose.
struct LspVectors {
  int order = 0;
  std::vector<float> lsp;     // the analysed LSPs, order values per vector
  std::vector<float> weight;  // their error weights, alongside
  std::vector<float> memory;  // the predictor memory before the frame, alongside
  std::vector<uint8_t> depth;
  std::vector<LspIndices> chosen;
};

inline std::size_t VectorCount(const LspVectors &set) { return set.chosen.size(); }
void AddLspVector(LspVectors &set, int order, const float *lsp, const float *weight, const float *memory, int depth,
                  const LspIndices &chosen);
void AppendLspVectors(const LspVectors &from, LspVectors &to);

// error = sum w (lsp - lambda)^2 with lambda rebuilt as a decoder rebuilds it
// from the chosen indices; energy = sum w (lsp - g)^2 with g the LSPs of a
// flat envelope, pi (i + 1) / (p + 1), so that the ratio measures how much
// of the envelope's shape the tables keep.
Distortion LspDistortion(const LspVectors &set, const LspBook &book);

// How many vectors choose each first-stage codeword, and how many splits
// each second-stage codeword.
std::vector<std::size_t> FirstStageUse(const LspVectors &set, const LspBook &book);
std::vector<std::size_t> SecondStageUse(const LspVectors &set, const LspBook &book);

// One update: `rounds` of (first stage, second stage, predictor rows), each
// value its weighted least-squares solution over the vectors that use it,
// then codewords that no vector uses are re-seeded: a first-stage codeword
// from the vector of largest error (it then codes it exactly with the
// vector's second-stage words), a second-stage codeword from the split of
// largest error. Values that no vector reaches stay. Returns the number of
// codewords re-seeded.
int UpdateLspBook(const LspVectors &set, int rounds, LspBook &book);

}  // namespace vqf::train
