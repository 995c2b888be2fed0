// Collection of the training vectors: clips are run through the encoder's
// own session (the internal StartSession / EncodeBlock / FinishSession on a
// record of their own, output to /dev/null, the quantizer's clock fixed),
// and after every coded frame the vectors of every table are read back from
// the state as the searches took them, with what they chose: the LSP
// vectors, the peak component's and the shape pair's sub-vectors, and the
// bark envelope's split vectors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session/encoder_state.h"
#include "train/bark_update.h"
#include "train/lsp_update.h"
#include "train/pair_update.h"

namespace vqf::train {

constexpr int kFamilies = 3;  // indexed by BlockFamily: long, short, medium

// The quantizer's clock during training: its draws then repeat run to run.
constexpr long kTrainingClockSeconds = 1767139200;

// Appends the sub-vectors of the frame that the last EncodeBlock coded to
// sets[family of its window type]: per sub-vector the normalised spectrum x
// and u = w^2 at its interleaved positions, and shape0 / shape1.
void AppendFrameShapeVectors(const EncoderState &state, ShapeVectors sets[kFamilies]);

// Appends one vector per channel of the frame that the last EncodeBlock
// coded: its analysed LSPs with their error weights, the predictor memory
// of `before` (the LSP state as it was before that call), the frame's depth
// and the indices the quantizer chose.
void AppendFrameLspVectors(const EncoderState &state, const LspState &before, LspVectors &set);

// Appends the peak component's sub-vectors of the frame that the last
// EncodeBlock coded, when it was a long frame: x and u = w^2 as
// PeakSearchValueOf gives them, and the words of codebook0_pit / codebook1_pit.
void AppendFramePeakVectors(const EncoderState &state, ShapeVectors &set);

// A WAV clip for one mode: its samples (interleaved 16-bit) and channels.
struct Clip {
  std::string path;
  int channels = 0;
  std::vector<short> samples;
};

// Reads any file that libsndfile reads into a clip at rate_hz: mono stays
// mono, more channels become stereo (as vqfenc downmixes them), and other
// rates are resampled. False with a message in error otherwise.
bool ReadClip(const std::string &path, int rate_hz, Clip &clip, std::string &error);

// The vectors of a set of frames for every table: the LSP vectors and the
// peak component's of long frames, and by family (indexed by BlockFamily)
// the shape pairs' and the bark envelopes'.
struct TableVectors {
  LspVectors lsp;
  ShapeVectors peak;
  ShapeVectors shape[kFamilies];
  BarkVectors bark[kFamilies];
};

// Encodes the clip in mode `record` (index of ModeRecordAt) at its channel
// count with the database at database_path and the search's candidate
// count, appending every frame's vectors to out. tuned: with the tuned
// encoder choices (their search and weights), so that the tables learn the
// vectors and the error measure of the encoder that vqfenc runs by default.
bool CollectClipVectors(const Clip &clip, int record, const std::string &database_path, int candidates,
                        TableVectors &out, std::string &error, bool tuned = false);

// What one pass over the clips collects: the vectors of the training clips
// and, apart, those of the clips held back for validation.
struct CollectedVectors {
  TableVectors training;
  TableVectors validation;
  std::size_t clips = 0;  // how many were encoded
};

struct ClipList {
  std::vector<const Clip *> clips;
  std::vector<bool> validation;  // alongside clips
};

// Encodes every clip on `threads` worker threads (each with its own encoder
// state) and merges the vectors in clip order, so the result does not depend
// on the thread count. progress, when set, is called after every clip with
// the clips done and their total (from the thread that finished it, one
// call at a time).
using Progress = std::function<void(int done, int total)>;
bool CollectAll(const ClipList &list, int record, const std::string &database_path, int candidates, int threads,
                const Progress &progress, CollectedVectors &out, std::string &error, bool tuned = false);

// Appends every set of from to the same set of to.
void AppendTableVectors(const TableVectors &from, TableVectors &to);

// The same encodes, each clip's vectors handed to consume in clip order
// (under the collection's lock), as a shard job writes them out; a consumer
// that sets error stops the collection with that message.
using ClipConsumer = std::function<void(std::size_t clip, const TableVectors &vectors, std::string &error)>;
bool CollectInOrder(const ClipList &list, int record, const std::string &database_path, int candidates, int threads,
                    const Progress &progress, const ClipConsumer &consume, std::string &error, bool tuned = false);

}  // namespace vqf::train
