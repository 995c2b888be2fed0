// EncoderState: everything the encoder keeps, in one record. Every stage
// takes the record (or the part it needs) explicitly; only the exported
// functions touch the process-wide instance.
#pragma once

#include <climits>
#include <cstdint>

#include "analysis/fft.h"
#include "base/shared_tables.h"
#include "analysis/mdct.h"
#include "analysis/window_decision.h"
#include "envelope/envelope_stage.h"
#include "input/sample_conversion.h"
#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "report/messages.h"
#include "stream/bit_writer.h"
#include "stream/frame_indices.h"
#include "vq/interleaved_vq.h"

namespace vqf {

constexpr int32_t kStartedMarker = 1234;
// Longest codebook path, with its NUL: the platform's path limit.
constexpr int kCodebookPathSize = PATH_MAX;

// What the object interface adds to a session: samples gathered into whole
// blocks (a block is coded only once the next sample or the finish comes,
// so the last block of the input goes out as the final block), and whether
// the file was completed.
struct GatheredInput {
  alignas(kStatePageSize) short values[kMaxTotalFrameLength];
  int count;  // values held, 0 .. TotalFrameLength
  bool finished;
};

struct EncoderState {
  int32_t StartedMarker;  // kStartedMarker while frames may be encoded
  Status status;
  char CodebookPath[kCodebookPathSize];
  int InputChannels;  // divisor of the sample counts

  BitWriter writer;  // the session's output, opened by each start

  ModeParameters mode;
  ModeKey previous_mode;
  SharedRef<ModeTables> tables;  // the process's, shared by the sessions of the mode
  bool mode_tables_rebuilt;      // set when this start changed the mode
  // The mode's codebooks and the FFT tables of its frame length: the
  // process's, shared by every session of the same database and mode.
  SharedRef<Codebooks> codebooks;
  uint64_t tables_identity;  // of the mode's tables in codebooks
  bool fixed_point_simd;

  SharedRef<FftTables> fft;
  WindowDecisionState window_decision;
  MdctState mdct;

  SampleBuffer samples;
  FrameIndices indices;
  WindowDecision flags;  // cepstral and selection flag of the frame
  EnvelopeState envelope;
  // The frame's arrays, in the scratch of the thread that codes it (one per
  // thread: nothing in them outlives a frame): set by each frame, valid on
  // that thread until it codes another frame of any session.
  EnvelopeArrays *arrays;
  VqState vq;
  alignas(kStatePageSize) short last_block[kMaxTotalFrameLength];  // the final block, zero-padded
  long seed_seconds;  // what the quantizer's clock reads when a seed was given
  GatheredInput gathered;
};

}  // namespace vqf
