// The decoding of frames: from one frame's indices to its transform
// spectrum (the decoding side of every stage, with its own histories), and
// from the spectra, through the inverse transforms and the overlap-add, to
// the samples of the coder's channels. Everything is sized for the largest
// mode at start; decoding a frame allocates nothing.
#pragma once

#include <cstdint>

#include "analysis/fft.h"
#include "decoder/imdct.h"
#include "decoder/pcm_output.h"
#include "decoder/postfilter.h"
#include "envelope/bark_envelope.h"
#include "envelope/lpc_lsp.h"
#include "envelope/peak_component.h"
#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "report/messages.h"
#include "stream/frame_indices.h"
#include "vq/vq_family_layout.h"

namespace vqf {

// The decoded parts of one frame, Channels x N floats each.
struct DecodedFrameArrays {
  float inverse_envelope[kMaxTotalFrameLength];  // E
  float bark_envelope[kMaxTotalFrameLength];     // V
  float peak[kMaxTotalFrameLength];              // Y
  float spectrum[kMaxTotalFrameLength];          // X
  // The finished block of the coder channels (channel c at c N), input
  // block k - 2 after frame k.
  float samples[kMaxTotalFrameLength];
};

struct FrameDecoder {
  ModeParameters mode;
  ModeTables tables;
  Codebooks codebooks;
  FftTables fft;
  LspTables lsp_tables;
  LspState lsp;
  BarkEnvelopeState bark;
  PeakState peak;
  VqReconstruction vq;
  ImdctState imdct;
  SynthesisState synthesis;
  DecodedFrameArrays arrays;
  PostFilterScratch postfilter;
  int64_t frames_synthesized;
};

// kOtherTables: the database holds the mode's tables whole, but not the
// ones of the identity asked for.
enum class DecoderStart { kStarted, kModeConstant, kCodebooks, kOtherTables, kStageTables };

// Derives the mode, loads its codebooks from codebook_path and, when their
// identity is tables_identity, starts every stage with the encoder's
// start-time histories. bitrate is the total over the channels. On failure
// status says what (the codebook cases name the path and the mode, the
// mismatch both identities).
DecoderStart StartFrameDecoder(Status &status, int channel_mode, int rate_code, int bitrate, const char *codebook_path,
                               uint64_t tables_identity, FrameDecoder &decoder);

// The histories of every stage back to those of a stream's start (the
// tables stay): what a decoder needs before frames that do not follow the
// last one it decoded.
void ResetFrameHistories(FrameDecoder &decoder);

// Rebuilds arrays.spectrum (and the parts before it) from one frame's
// indices; indices.WindowType must lie in 0 .. 8. Advances the LSP and bark
// predictors as the encoder did.
void DecodeFrameSpectrum(FrameDecoder &decoder, const FrameIndices &indices);

// The post-filter on arrays.spectrum as DecodeFrameSpectrum left it for
// indices; the exact rebuild is lost, the decoded parts stay.
void PostFilterDecodedFrame(FrameDecoder &decoder, const FrameIndices &indices);

// Adds arrays.spectrum, a frame of window_type (0 .. 8), to the synthesis.
// True when arrays.samples holds a finished input block: every frame but
// the first kSynthesisDelayFrames, whose blocks precede the input.
bool SynthesizeDecodedFrame(Status &status, FrameDecoder &decoder, int window_type);

}  // namespace vqf
