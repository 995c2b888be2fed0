// The LPC/LSP stage: for each channel the LPC envelope of the frame, its
// quantized LSPs (FrameIndices::lsp) and the InverseEnvelope, 2 |A(e^jw)|^2
// of the quantized filter at every transform bin. Multiplying a spectrum by
// the InverseEnvelope flattens it. The decoding side rebuilds the same LSPs
// and envelope from the indices with its own copy of LspState.
#pragma once

#include "analysis/fft.h"
#include "envelope/lpc_analysis.h"
#include "envelope/lsp_quantizer.h"
#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "report/messages.h"
#include "stream/frame_indices.h"

namespace vqf {

// Word offsets within FrameIndices::lsp[channel].
constexpr int kLspModeWord = 0;    // lsp0
constexpr int kLspFirstWord = 1;   // lsp1
constexpr int kLspSecondWord = 2;  // lsp2[0 .. LspSplits-1]

// Built at start from the mode; read-only afterwards.
struct LspTables {
  float LspGridCosine[kLspGridSize];
  LspSeriesCosine series_cosine;  // of the root search, from LspGridCosine
  double lag_window[kMaxLspOrder + 1];
  LagSumForm lag_sum_form;  // of the analysis autocorrelation
  int LspSplitBounds[kMaxLspSplits + 1];
  // cos(2 pi i / 512) in double: with a short Taylor rotation it gives the
  // cosine of any quantized LSP to double accuracy without a trig call.
  double turn_cosine[kLspGridSize];
};

// History of the quantizer, cleared at start and carried from frame to frame.
struct LspState {
  // The previous frame's decoded target-domain vector r, per channel.
  float LspPredictorMemory[kMaxChannels][kMaxLspOrder];
  int frame_counter;  // frames coded since start
  int depth;          // prediction depth D: 0 in the first frame, then 1
  // The quantized LSPs of the latest frame, per channel (radians, ascending).
  float quantized_lsp[kMaxChannels][kMaxLspOrder];
  // The encoder's analysed LSPs of the latest frame, before quantization.
  float analysed_lsp[kMaxChannels][kMaxLspOrder];
};

void BuildLspTables(const Status &status, const ModeParameters &mode, LspTables &tables);

// The indices of one channel as FrameIndices::lsp[channel] holds them.
LspIndices LoadLspIndices(const ModeParameters &mode, const int32_t *words);
void ResetLspState(LspState &state);

// InverseEnvelope of one channel for a frame of window_type: the M values
// of the frame's block length (N long, ShortLength short, MediumLength
// medium) at the bin centres pi (i + 1/2) / M, repeated for every block so
// that envelope[0 .. N) is filled. lsp holds LspOrder values in radians.
void ComputeInverseEnvelope(const ModeParameters &mode, const FftTables &fft, const LspTables &tables, int window_type,
                            const float *lsp, float *envelope);

// Unquantized LSPs of one channel: the previous and current slots windowed
// as a long block (short and medium frames use shape 0) and analysed.
// current points at slot 1 of the sample buffer; slot 0 lies at
// -TotalFrameLength.
void AnalyseChannelLsp(const ModeParameters &mode, const ModeTables &mode_tables, const LspTables &tables,
                       const float *current, int channel, int window_type, float *lsp);

// What sum_j P_j E_j^2 needs of one channel's transform spectrum (N
// values) for a frame of window_type, E any InverseEnvelope of the mode's
// order: P_j is the power at bin j of the block length M summed over the
// frame's blocks. With x_j = cos(pi (j + 1/2) / M), the Chebyshev
// polynomials T_k and the lags r_k = sum_j P_j T_k(x_j), k <= 2 order,
// entry (k, l) is r_(k+l) + r_|k-l|: since T_k T_l = (T_(k+l) + T_|k-l|) / 2,
// the sum over the bins becomes a quadratic form of order + 1 terms. Blocks
// of more than 256 bins are taken in runs of bins (a run's power at its
// middle), 128 runs in each half of the block.
struct FlatteningForm {
  int order;
  double entry[kMaxLspOrder + 1][kMaxLspOrder + 1];
};
void BuildFlatteningForm(const ModeParameters &mode, const FftTables &fft, int window_type, const float *spectrum,
                         FlatteningForm &form);

// sum_j P_j E_j^2 / 2 over the bins (or runs) of the form, E the
// InverseEnvelope of lsp (order values, radians, ascending): half the power
// that the envelope leaves in the flattened spectrum X E.
double FlattenedPower(const LspTables &tables, const FlatteningForm &form, const float *lsp);

// The encoder's stage for one frame: analyses and quantizes every channel,
// fills indices.lsp, state.quantized_lsp and inverse_envelope (Channels x N), and
// advances the frame counter. search: built from books. spectrum: the
// frame's transform (Channels x N), read under LspChoice::kFlattest only
// (null otherwise allowed).
void EncodeLspStage(const ModeParameters &mode, const ModeTables &mode_tables, const FftTables &fft,
                    const Codebooks &books, const LspTables &tables, const LspSearchTables &search,
                    const float *current, const float *spectrum, int window_type, LspState &state,
                    FrameIndices &indices, float *inverse_envelope);

// The decoder's stage for one frame: rebuilds state.quantized_lsp and
// inverse_envelope from indices.lsp (for indices.WindowType) and advances
// the frame counter.
void DecodeLspStage(const ModeParameters &mode, const FftTables &fft, const Codebooks &books, const LspTables &tables,
                    const FrameIndices &indices, LspState &state, float *inverse_envelope);

}  // namespace vqf
