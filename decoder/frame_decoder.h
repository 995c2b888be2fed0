// The decoding of frames: from one frame's indices to its transform
// spectrum (the decoding side of every stage, with its own histories), and
// from the spectra, through the inverse transforms and the overlap-add, to
// the samples of the coder's channels.
//
// What a decoder holds is split three ways, so that a process decoding many
// streams holds each thing once where it can:
//   DecoderTables   the codebooks and every table built from them and the
//                   mode: read-only once built, loaded once per process per
//                   database and mode and shared (reference-counted) by
//                   every decoder of them, on any thread;
//   FrameDecoder    a stream's histories (LSP, bark envelope, overlap);
//   FrameScratch    the arrays of one frame's decoding, of which nothing
//                   outlives the frame: one per thread that decodes.
// Everything is sized for the largest mode at start; decoding a frame
// allocates nothing (a thread's scratch is made at its first frame).
#pragma once

#include <cstdint>
#include <memory>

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

struct DecoderTables {
  ModeParameters mode;
  ModeTables tables;
  Codebooks codebooks;
  FftTables fft;
  LspTables lsp_tables;
  PeakState peak;  // its start-time tables; the decoder reads nothing else of it
  ImdctState imdct;
};

struct FrameScratch {
  DecodedFrameArrays arrays;
  VqReconstruction vq;
  ImdctScratch imdct;
  PostFilterScratch postfilter;
};

struct FrameDecoder {
  ModeParameters mode;  // the tables' mode
  std::shared_ptr<const DecoderTables> shared;
  LspState lsp;
  BarkEnvelopeState bark;
  SynthesisState synthesis;
  int64_t frames_synthesized;
  // The last frame's parts, in the scratch of the thread that decoded it:
  // valid on that thread until it decodes another frame.
  const DecodedFrameArrays *arrays;
};

// kOtherTables: the database holds the mode's tables whole, but not the
// ones of the identity asked for.
enum class DecoderStart { kStarted, kModeConstant, kCodebooks, kOtherTables, kStageTables };

// Derives the mode and takes its tables from codebook_path (the process's
// copy when one is held, else loaded and built) when their identity is
// tables_identity; then starts every stage's histories as the encoder's
// start-time ones. bitrate is the total over the channels. On failure
// status says what (the codebook cases name the path and the mode, the
// mismatch both identities).
DecoderStart StartFrameDecoder(Status &status, int channel_mode, int rate_code, int bitrate, const char *codebook_path,
                               uint64_t tables_identity, FrameDecoder &decoder);

// The histories of every stage back to those of a stream's start (the
// tables stay): what a decoder needs before frames that do not follow the
// last one it decoded.
void ResetFrameHistories(FrameDecoder &decoder);

// Rebuilds the frame's parts up to arrays.spectrum, in this thread's
// scratch, from one frame's indices; indices.WindowType must lie in 0 ..
// 8. Advances the LSP and bark predictors as the encoder did. Returns the
// arrays (also in decoder.arrays).
DecodedFrameArrays &DecodeFrameSpectrum(FrameDecoder &decoder, const FrameIndices &indices);

// The post-filter on the spectrum DecodeFrameSpectrum left for indices; the
// exact rebuild is lost, the decoded parts stay.
void PostFilterDecodedFrame(FrameDecoder &decoder, const FrameIndices &indices);

// Adds the spectrum DecodeFrameSpectrum left, a frame of window_type (0 ..
// 8), to the synthesis. True when arrays->samples holds a finished input
// block: every frame but the first kSynthesisDelayFrames, whose blocks
// precede the input.
bool SynthesizeDecodedFrame(Status &status, FrameDecoder &decoder, int window_type);

// The last finished block into pcm, interleaved: 16-bit values rounded
// and saturated, floats full scale at +-1.0 (the 16-bit scale over 32768,
// a power of two, so exactly the 16-bit floats over 32768).
void DeliverBlock(const FrameDecoder &decoder, int16_t *pcm);
void DeliverBlock(const FrameDecoder &decoder, float *pcm);

// This thread's arrays, which DecodeFrameSpectrum fills and
// SynthesizeDecodedFrame reads (a test may put a spectrum of its own in).
DecodedFrameArrays &ThreadFrameArrays();

// The process's tables of one database and mode: the number held now (for
// the tests of the sharing).
int HeldDecoderTables();

}  // namespace vqf
