// Predictive two-stage split vector quantizer of one channel's LSPs.
//
// The quantizer works on a target domain: with prediction mode s, depth D
// (0 or 1) and the channel's memory m, target = (lsp - D pred_s m) /
// (1 - D pred_s). A first-stage codeword covers the whole vector, one
// second-stage codeword per split refines it; their sum r, after end
// reflection and spacing, is both the decoded target and the next frame's
// memory, and the quantized LSPs are (1 - D pred_s) r + D pred_s m.
// RebuildLsp is that decoding; encoder and decoder both go through it, so
// the encoder keeps exactly what a decoder rebuilds from the indices.
//
// Codebook rows (Codebooks::lsp, stride kLspRowStride): first stage rows
// 0 .. NC0-1, second stage rows NC0 .. NC0+NC1-1; Codebooks::lsp_predictor
// one row per prediction mode. LSPs and codewords are in radians.
#pragma once

#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "report/messages.h"

namespace vqf {

// Indices of one channel's LSP vector.
struct LspIndices {
  int mode;                   // lsp0: prediction mode s, < LspModes
  int first;                  // lsp1: first-stage codeword, < NC0
  int second[kMaxLspSplits];  // lsp2[j]: second-stage codeword of split j, < NC1
};

// Split bounds bounds[0 .. LspSplits] (element indices) for LspOrder p:
// 2 splits 0, p/2-1, p; 3 splits 0, p/3-1, p-p/3, p; 4 splits 0, p/4-1,
// p/2-1, p/2+p/4-1, p. Any other split count is traced and leaves the
// bounds zero.
void BuildLspSplitBounds(const Status &status, const ModeParameters &mode, int *bounds);

// One left-to-right pass: where v[i] - delta < v[i-1], both move apart by
// half the shortfall (v[i-1] - v[i] + delta) / 2.
void MinimumSpacingPass(float *v, int n, float delta);

// Error weights w[0 .. p-1] of an LSP vector: 1 + 10 (1 - d)^2 where the
// distance d between the two neighbours (with guard values 0.4 pi / p below
// and (1 - 0.4 / p) pi above) is at most 1 radian, else 1; the two LSPs on
// either side of each inner split bound are weighted 1.2 times as much.
void LspWeights(const float *lsp, int order, const int *bounds, int splits, float *weights);

// Decodes indices (each within its range) with the memory of the previous
// frame: writes the new memory r[0 .. p-1] and the quantized LSPs
// lambda[0 .. p-1], ascending.
void RebuildLsp(const ModeParameters &mode, const Codebooks &books, const int *bounds, const LspIndices &indices,
                const float *memory, int depth, float *r, float *lambda);

constexpr int kMaxLspFirstStage = 64;   // NC0 of every mode
constexpr int kMaxLspSecondStage = 16;  // NC1 of every mode

// The encoder's start-time view of the stage codebooks: each element's
// values over all rows side by side, so that the search advances every
// row's sum by one element at a time.
struct LspSearchTables {
  double first_energy[kMaxLspFirstStage];                       // |cb|^2, summed in double in element order
  double first_by_element[kMaxLspOrder][kMaxLspFirstStage];     // first-stage row c, element i at [i][c]
  float second_by_element[kMaxLspOrder][kMaxLspSecondStage];    // second-stage row k, element i at [i][k]
  bool avx;   // the searches may take their AVX forms (the same doubles as the others)
  bool sse2;  // ... and their SSE2 forms
};
void BuildLspSearchTables(const ModeParameters &mode, const Codebooks &books, LspSearchTables &search);

// The first-stage candidates among count >= kLspFirstStagePicks errors,
// in the order of kLspFirstStagePicks passes: each takes the first untaken
// error that no later untaken one is below. Without NaN these are the
// least errors, ascending, the lower index first among equal ones.
constexpr int kLspFirstStagePicks = 4;
void PickFirstStageCandidates(const double *error, int count, int *chosen);

// One decoding the search tried: its indices, decoded target (the next
// frame's memory), quantized LSPs and WeightedScore against the analysed
// LSPs.
struct LspTrial {
  LspIndices indices;
  float r[kMaxLspOrder];
  float lambda[kMaxLspOrder];
  int score;
};
constexpr int kMaxLspTrials = 2 * kLspFirstStagePicks;  // LspModes of every mode: 2

// The trials of QuantizeLsp in its order: each prediction mode's four
// first-stage candidates, each with the second-stage codewords of least
// weighted error per split. memory (the previous frame's) is only read.
// Returns their count, LspModes x kLspFirstStagePicks.
int SearchLspTrials(const ModeParameters &mode, const Codebooks &books, const LspSearchTables &search,
                    const int *bounds, const float *lsp, int depth, const float *memory, LspTrial *trials);

// The second-stage rows of every split in the order of their weighted
// error against the residual that indices' prediction mode and
// first-stage codeword leave of lsp (as SearchSecondStage measures it):
// rows[j][0] is the row that search picks for split j, the lower index
// first among equal errors. memory: the previous frame's.
void RankSecondStageRows(const ModeParameters &mode, const Codebooks &books, const LspSearchTables &search,
                         const int *bounds, const float *lsp, int depth, const float *memory,
                         const LspIndices &indices, int (*rows)[kMaxLspSecondStage]);

// The first trial of least score: QuantizeLsp's choice.
int NearestLspTrial(const LspTrial *trials, int count);

// Quantizes lsp[0 .. p-1] (ascending, radians): searches both prediction
// modes with four first-stage candidates each and keeps the pair of
// smallest weighted error (the first one on ties). Writes the indices and
// the quantized LSPs; memory is the previous frame's on entry and this
// frame's on return. search: built from books.
void QuantizeLsp(const ModeParameters &mode, const Codebooks &books, const LspSearchTables &search, const int *bounds,
                 const float *lsp, int depth, float *memory, LspIndices &indices, float *lambda);

// The decoder's side: indices as a stream carries them (only their low
// bits count), memory updated as by QuantizeLsp.
void DecodeLsp(const ModeParameters &mode, const Codebooks &books, const int *bounds, const LspIndices &indices,
               int depth, float *memory, float *lambda);

}  // namespace vqf
