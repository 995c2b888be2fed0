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

// The encoder's stage for one frame: analyses and quantizes every channel,
// fills indices.lsp, state.quantized_lsp and inverse_envelope (Channels x N), and
// advances the frame counter. search: built from books.
void EncodeLspStage(const ModeParameters &mode, const ModeTables &mode_tables, const FftTables &fft,
                    const Codebooks &books, const LspTables &tables, const LspSearchTables &search,
                    const float *current, int window_type, LspState &state, FrameIndices &indices,
                    float *inverse_envelope);

// The decoder's stage for one frame: rebuilds state.quantized_lsp and
// inverse_envelope from indices.lsp (for indices.WindowType) and advances
// the frame counter.
void DecodeLspStage(const ModeParameters &mode, const FftTables &fft, const Codebooks &books, const LspTables &tables,
                    const FrameIndices &indices, LspState &state, float *inverse_envelope);

}  // namespace vqf
