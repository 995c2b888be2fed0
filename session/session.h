// The session lifecycle behind the exported functions: start, encode one
// block, finish. Each takes the state explicitly so that tests can run
// sessions on their own records.
#pragma once

#include "session/encoder_state.h"
#include "stream/output_sink.h"

namespace vqf {

// The seed value that leaves the quantizer on the wall clock.
constexpr long long kClockSeed = -1;

struct StartArguments {
  int output_fd;
  int channel_mode;
  int rate_code;
  int bitrate;  // total kbit/s
  int candidate_count;
  const char *title;
  const char *author;
  const char *copyright;
  const char *comment;
  const char *file_name;
  char *album;  // emptied by the start
  bool tuned = false;  // the tuned encoder choices instead of the reference ones
  // The candidate draw's seed at every frame (0 .. 2^32 - 1), or kClockSeed.
  long long seed = kClockSeed;
  const OutputSink *sink = nullptr;  // when set, the output instead of output_fd
  // The album the header carries; null (the exported functions) writes it
  // empty.
  const char *album_text = nullptr;
};

// The directory of the module holding this code, plus "TwinVQ2.cdb".
// False when the module path cannot be found or the result does not fit.
bool ModuleCodebookPath(char *path, int size);

// Runs the start sequence: argument checks in order, output slot, mode
// parameters, codebooks, stage set-up, header. Returns the block length
// (TotalFrameLength) or a negative code with LastMessage set.
int StartSession(EncoderState &state, const StartArguments &args, const char *codebook_path);

// A start refused for an unknown choices value: ends any session as a
// start does, sets LastMessage and returns VQF_ERR_CHOICES (-115).
int RefuseChoices(EncoderState &state);

// Ends a session that failed or is dropped: releases its writer, and later
// blocks are refused (-1).
void EndSession(EncoderState &state);

// Codes one block (EncodeFrame). Returns the values consumed or a negative code.
int EncodeBlock(EncoderState &state, const short *samples, int count);

// Codes the final block and two frames of silence, patches DSIZ where the
// descriptor allows and closes the writer (EncodeLastFrame). Returns 0.
int FinishSession(EncoderState &state, const short *samples, int count);

}  // namespace vqf
