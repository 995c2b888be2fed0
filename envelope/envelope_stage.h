// The envelope and side-information stages of one frame, in their fixed
// order: LPC envelope, coefficient selection, peak component, bark
// envelope, frame power; then the quantizer weights. Every stage leaves its
// arrays here for the next and for the vector quantizer.
#pragma once

#include "analysis/fft.h"
#include "analysis/window_decision.h"
#include "base/shared_tables.h"
#include "envelope/bark_envelope.h"
#include "envelope/frame_power.h"
#include "envelope/lpc_lsp.h"
#include "envelope/masking_threshold.h"
#include "envelope/peak_component.h"
#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "report/messages.h"
#include "stream/frame_indices.h"

namespace vqf {

// Per-frame arrays, Channels x N floats each, channel after channel.
// Page-aligned, and every array a whole number of pages (kStatePageSize).
struct alignas(kStatePageSize) EnvelopeArrays {
  float spectrum[kMaxTotalFrameLength];          // X: MDCT coefficients, reduced by the selection
  float inverse_envelope[kMaxTotalFrameLength];  // E: 2|A|^2 of the quantized LPC filter
  float peak[kMaxTotalFrameLength];              // Y: peak component, in the flattened scale X E
  float amplitude[kMaxTotalFrameLength];         // A = 1 / E
  float flat[kMaxTotalFrameLength];              // F: flattened, then normalised spectrum
  float bark_envelope[kMaxTotalFrameLength];     // BarkEnvelope
  float weights[kMaxTotalFrameLength];           // W: the quantizer's weights
  FramePowerLevels levels;                       // decoded levels of the power words
  float block_gains[kMaxShortBlocksTotal];       // the quantizer's gain of each block
};

// The stages' tables that depend on the mode and its codebooks alone:
// built once per process per tables and mode, shared by the sessions.
struct EnvelopeTables {
  LspTables lsp_tables;
  LspSearchTables lsp_search;
  BarkSearchTables bark_search;
  MaskingTables masking;
};

struct EnvelopeState {
  SharedRef<LspTables> lsp_tables;  // parts of one shared EnvelopeTables
  SharedRef<LspSearchTables> lsp_search;
  LspState lsp;
  // The peak stage's: start-time tables and one frame's scratch, nothing a
  // stream carries from frame to frame, so it is the thread's for the mode
  // (see RunEnvelopeStage), set at each frame; valid on the thread that
  // coded the frame until it codes another.
  PeakState *peak;
  BarkEnvelopeState bark;
  SharedRef<BarkSearchTables> bark_search;
  SharedRef<MaskingTables> masking;
};

// Start of a session, after the codebooks of the mode are loaded: tables
// (the process's, for these codebooks and this mode) and cleared
// histories. Reports through status when the mode has no bark band table
// or there is no memory for the tables.
void StartEnvelope(Status &status, const ModeParameters &mode, const Codebooks &codebooks, EnvelopeState &state);

// Runs the stages on arrays.spectrum (filled by the transform) for the
// frame at current (slot 1 of the sample buffer), filling the side fields of
// indices and every array up to the weights.
void RunEnvelopeStage(const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
                      const Codebooks &codebooks, const float *current, int window_type, const WindowDecision &flags,
                      EnvelopeState &state, EnvelopeArrays &arrays, FrameIndices &indices);

}  // namespace vqf
