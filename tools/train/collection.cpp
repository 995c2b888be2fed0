/*
 * Runs training clips through the real encoder, its bitstream sent to /dev/null, and keeps from
 * each block the vectors the quantisers worked on, with their weights and chosen indices.
 * CollectAll shares the clips among threads through an atomic counter, each clip filling its own
 * result slot, and merges the slots in list order afterwards, so thread timing does not change the
 * order of the vectors. Within a clip, the predictor state is copied before a block is encoded and
 * paired with the state found after it.
 */
#include "tools/train/collection.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "session/session.h"
#include "tools/audio_source.h"
#include "tools/train/bark_collection.h"
#include "vq/vq_family_layout.h"

namespace vqf::train {
namespace {

// The context must point to a long that outlives the session's use of the clock.
long FixedSeconds(void *context) { return *static_cast<const long *>(context); }

// Per clip: its vectors by family, or the reason it failed.
struct ClipResult {
  TableVectors vectors;
  // Empty means success; CollectAll tests nothing else.
  std::string error;
};

// Each next++ hands an index to one thread only, so results needs no lock as long as it is not
// resized meanwhile. With 3 clips, the thread that draws 3 or more stops.
void EncodeQueue(const ClipList &list, int record, const std::string &database_path, int candidates,
                 std::atomic<int> &next, std::vector<ClipResult> &results, const Progress &progress,
                 std::mutex &progress_lock, int &done) {
  const int total = static_cast<int>(list.clips.size());
  for (int i = next++; i < total; i = next++) {
    ClipResult &result = results[static_cast<std::size_t>(i)];
    CollectClipVectors(*list.clips[static_cast<std::size_t>(i)], record, database_path, candidates, result.vectors,
                       result.error);
    // Held during the callback too, so progress calls never overlap and done rises by one from
    // call to call.
    std::lock_guard<std::mutex> hold(progress_lock);
    ++done;
    if (progress) progress(done, total);
  }
}

}  // namespace

// Must follow the block's EncodeBlock, as it reads the window type, spectrum, weights and indices
// left in state. The window type picks which family's set grows.
void AppendFrameShapeVectors(const EncoderState &state, ShapeVectors sets[kFamilies]) {
  const BlockFamily family = FamilyOf(state.indices.WindowType);
  const FamilyLayout layout = LayoutOf(state.mode, state.tables, state.codebooks, family);
  ShapeVectors &set = sets[static_cast<int>(family)];
  float x[kMaxSearchLength], u[kMaxSearchLength];
  for (int j = 0; j < layout.split->count; ++j) {
    // The interleave table lists which spectrum positions make up split j, so x gathers scattered
    // elements in the order the table gives. No split may be longer than kMaxSearchLength, the
    // size of x and u.
    const int16_t *position = layout.split->interleave + layout.split->offset[j];
    const int length = layout.split->length[j];
    for (int k = 0; k < length; ++k) {
      const float w = state.arrays.weights[position[k]];
      x[k] = state.arrays.flat[position[k]];
      // AddVector is given the squared weight: w = 0.5 goes in as 0.25.
      u[k] = w * w;
    }
    AddVector(set, x, u, length, state.indices.shape0[j], state.indices.shape1[j]);
  }
}

// The predictor memory comes from before, the copy taken ahead of encoding, while the analysed
// LSPs, depth and indices come from the state afterwards. Passing the current state as before
// would lose that pairing.
void AppendFrameLspVectors(const EncoderState &state, const LspState &before, LspVectors &set) {
  const ModeParameters &m = state.mode;
  const LspState &after = state.envelope.lsp;
  const int *bounds = state.envelope.lsp_tables.LspSplitBounds;
  for (int ch = 0; ch < m.Channels; ++ch) {
    float weights[kMaxLspOrder];
    LspWeights(after.analysed_lsp[ch], m.LspOrder, bounds, m.LspSplits, weights);
    AddLspVector(set, m.LspOrder, after.analysed_lsp[ch], weights, before.LspPredictorMemory[ch], after.depth,
                 LoadLspIndices(m, state.indices.lsp[ch]));
  }
}

// Blocks of other families than the long one add nothing.
void AppendFramePeakVectors(const EncoderState &state, ShapeVectors &set) {
  if (FamilyOf(state.indices.WindowType) != BlockFamily::kLong) return;
  const VqFamily &family = state.tables.peak_family;
  float x[kPeakRowStride], u[kPeakRowStride];
  for (int i = 0; i < family.count; ++i) {
    const int16_t *element = family.interleave + family.offset[i];
    for (int k = 0; k < family.length[i]; ++k) {
      const PeakSearchValue value = PeakSearchValueOf(state.envelope.peak, element[k]);
      x[k] = value.x;
      u[k] = value.w * value.w;
    }
    AddVector(set, x, u, family.length[i], state.indices.codebook0_pit[i], state.indices.codebook1_pit[i]);
  }
}

bool ReadClip(const std::string &path, int rate_hz, Clip &clip, std::string &error) {
  tools::AudioSource source;
  if (!source.Open(path, tools::RawFormat{}, error)) {
    error = path + ": " + error;
    return false;
  }
  // Mono stays mono; two or more channels are requested as two, so a 6-channel file becomes a
  // stereo clip.
  const int channels = source.channels() >= 2 ? 2 : 1;
  if (!source.Configure(channels, rate_hz, error)) {
    error = path + ": " + error;
    return false;
  }
  clip.path = path;
  clip.channels = channels;
  clip.samples.clear();
  constexpr long long kChunk = 1 << 14;  // frames per read
  std::vector<short> chunk(static_cast<std::size_t>(kChunk) * channels);
  // Read counts frames, the vector values: a full stereo chunk of 16384 frames appends 32768
  // values.
  for (long long got; (got = source.Read(chunk.data(), kChunk)) > 0;)
    clip.samples.insert(clip.samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got * channels));
  return true;
}

bool CollectClipVectors(const Clip &clip, int record, const std::string &database_path, int candidates,
                        TableVectors &out, std::string &error) {
  const ModeRecord &r = ModeRecordAt(record);
  // 0 for mono, 1 for stereo.
  const int channel_mode = clip.channels - 1;
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open /dev/null";
    return false;
  }
  auto state = std::make_unique<EncoderState>();
  char album[1] = "";
  const StartArguments args{fd,
                            channel_mode,
                            r.SamplingRateCode,
                            r.BitratePerChannel * clip.channels,
                            candidates,
                            "training",
                            "vqftrain",
                            "vqftrain",
                            "",
                            "clip",
                            album};
  // On success this is the number of values per block across all channels, since it steps directly
  // through the interleaved samples.
  const int block = StartSession(*state, args, database_path.c_str());
  if (block <= 0) {
    ::close(fd);
    error = clip.path + ": " + state->status.LastMessage;
    return false;
  }
  // Lives on this stack frame, which outlasts the session that reads it through clock_context.
  long seconds = kTrainingClockSeconds;
  state->vq.clock = FixedSeconds;
  state->vq.clock_context = &seconds;
  const std::size_t step = static_cast<std::size_t>(block);
  std::size_t at = 0;
  for (; at + step <= clip.samples.size(); at += step) {
    // Both copies have to be made before EncodeBlock, because the LSP and bark vectors are
    // recorded against the memory as it stood ahead of the block.
    const BarkPredictorMemory memory = state->envelope.bark.memory;
    const LspState lsp = state->envelope.lsp;
    if (EncodeBlock(*state, clip.samples.data() + at, block) < 0) break;
    AppendFrameLspVectors(*state, lsp, out.lsp);
    AppendFramePeakVectors(*state, out.peak);
    AppendFrameShapeVectors(*state, out.shape);
    AppendFrameBarkVectors(*state, memory, out.bark);
  }
  // Hands over the values short of a whole block: 10000 values with a block of 4096 leave 1808. No
  // vectors are collected from what is encoded here.
  const bool finished =
      FinishSession(*state, clip.samples.data() + at, static_cast<int>(clip.samples.size() - at)) >= 0;
  ::close(fd);
  if (!finished || state->status.ErrorFlag) {
    error = clip.path + ": " + state->status.LastMessage;
    return false;
  }
  return true;
}

bool CollectAll(const ClipList &list, int record, const std::string &database_path, int candidates, int threads,
                const Progress &progress, CollectedVectors &out, std::string &error) {
  std::vector<ClipResult> results(list.clips.size());
  std::atomic<int> next{0};
  std::mutex progress_lock;
  int done = 0;
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread works the queue as well: 4 threads means 3 started
  // here, and 1 or fewer means none.
  for (int t = 1; t < threads; ++t)
    workers.emplace_back(EncodeQueue, std::cref(list), record, std::cref(database_path), candidates, std::ref(next),
                         std::ref(results), std::cref(progress), std::ref(progress_lock), std::ref(done));
  EncodeQueue(list, record, database_path, candidates, next, results, progress, progress_lock, done);
  // All workers must end before results is read and before the locals they hold by reference go
  // away.
  for (std::thread &worker : workers) worker.join();

  out = CollectedVectors{};
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The failure reported is the first in list order, not in time. By then out already holds the
    // clips merged before it, so a caller must not use it after false.
    if (!results[i].error.empty()) {
      error = results[i].error;
      return false;
    }
    TableVectors &to = list.validation[i] ? out.validation : out.training;
    AppendLspVectors(results[i].vectors.lsp, to.lsp);
    AppendVectors(results[i].vectors.peak, to.peak);
    for (int f = 0; f < kFamilies; ++f) {
      AppendVectors(results[i].vectors.shape[f], to.shape[f]);
      AppendBarkVectors(results[i].vectors.bark[f], to.bark[f]);
    }
    // Empties each slot once merged, so the whole collection is not kept twice.
    results[i].vectors = TableVectors{};
  }
  return true;
}

}  // namespace vqf::train
