// The session lifecycle under both exported interfaces: start, encode one
// block, finish. Each takes the state explicitly so that tests can run
// sessions on their own records.
#pragma once

#include "session/encoder_state.h"
#include "stream/output_sink.h"
#include "vqf/vqfencoder.h"

namespace vqf {

constexpr char kMsgNullPointer[] = "Null pointer";
constexpr char kMsgChoices[] = "Unknown encoder choices.";

// The defaults of VqfEncoderSettingsInit: no mode, effort 8, the tuned
// choices, the clock's seed, every text and the codebook path null.
VqfEncoderSettings DefaultSettings();

// The directory of the module holding this code, plus "TwinVQ2.cdb".
// False when the module path cannot be found or the result does not fit.
bool ModuleCodebookPath(char *path, int size);
// The database the encoder objects code with when none is given (see
// EncoderCodebookPath).
bool ModuleEncoderCodebookPath(char *path, int size);

// Ends any session, as every start does, and refuses this one: sets
// LastMessage to message and returns code.
int RefuseStart(EncoderState &state, const char *message, int code);

// Runs the start sequence on settings, whose choices the caller has
// checked: ends any earlier session, then checks title, copyright,
// channels, mode and codebook path (settings.codebookPath; null is
// refused), in that order; reads the codebooks, sets up the stages and
// writes the header to sink. Null texts count as empty. name_tables: the
// header names the tables coded with (the encoder objects' files); the
// exported functions' files do not, and keep their first bytes.
// Returns the block length (TotalFrameLength: interleaved values of all
// channels) or a negative VQF_ERR_ code with LastMessage set.
int StartSession(EncoderState &state, const VqfEncoderSettings &settings, const OutputSink &sink,
                 bool name_tables = false);

// Ends a session that failed or is dropped: later blocks are refused
// (VQF_ERR_NOT_STARTED).
void EndSession(EncoderState &state);

// Codes one block (EncodeFrame). Returns the values consumed or a negative code.
int EncodeBlock(EncoderState &state, const short *samples, int count);

// Codes the final block and two frames of silence, patches DSIZ where the
// sink allows and flushes the writer (EncodeLastFrame). Returns 0 or a
// negative code.
int FinishSession(EncoderState &state, const short *samples, int count);

}  // namespace vqf
