/*
 * Runs clips through encoder sessions and gathers, after every coded block, the vectors and chosen
 * indices that the state still holds. CollectAll wraps CollectInOrder, whose workers take clips
 * from a shared counter, encode them with CollectClipVectors and hand the results over under one
 * lock. Encoding runs in parallel and outside that lock; merging is serial and follows the clip
 * order. Within a clip, the predictor states are copied before each EncodeBlock and the vectors
 * read right after it, before the next call replaces them.
 */
#include "train/collection.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "session/session.h"
#include "tools/audio_source.h"
#include "train/bark_collection.h"
#include "vq/vq_family_layout.h"

namespace vqf::train {
namespace {

// The context must point to a long that outlives every use of the clock.
long FixedSeconds(void *context) { return *static_cast<const long *>(context); }

// Per clip: its vectors by family, or the reason it failed.
struct ClipResult {
  TableVectors vectors;
  std::string error;
  bool done = false;
};

// What the workers share. Finished clips are merged into `out` in clip
// order as soon as all clips before them are merged, and their own vectors
// freed: only clips that finish ahead of an earlier one wait, so the
// vectors of a pass stay in memory about once, and the merged order, hence
// the training, does not depend on the thread count.
struct SharedCollection {
  const ClipList &list;
  std::vector<ClipResult> results;
  const ClipConsumer &consume;
  const Progress &progress;
  std::atomic<int> next_clip{0};
  std::mutex lock;  // guards the rest
  std::size_t next_merge = 0;
  int done = 0;
  std::string error;  // of the first clip in order that failed
};

// Under the lock: merges every finished clip that is next in order.
void MergeFinished(SharedCollection &c) {
  // If clips 1 and 2 finish before clip 0, both wait here; the call made after clip 0 finishes
  // then merges all three.
  while (c.next_merge < c.results.size() && c.results[c.next_merge].done) {
    ClipResult &r = c.results[c.next_merge];
    if (!r.error.empty() && c.error.empty()) c.error = r.error;
    // After the first error nothing more is consumed, but the loop still frees the vectors and
    // moves next_merge on. An error set by the consumer itself lands in c.error and has the same
    // effect.
    if (c.error.empty()) c.consume(c.next_merge, r.vectors, c.error);
    r.vectors = TableVectors{};
    ++c.next_merge;
  }
}

void EncodeQueue(SharedCollection &c, int record, const std::string &database_path, int candidates, bool tuned) {
  const int total = static_cast<int>(c.list.clips.size());
  // The atomic post-increment gives each index to one worker only. The counter runs past total by
  // one per worker, which is harmless. A failed clip does not stop the queue; the remaining clips
  // are still encoded.
  for (int i = c.next_clip++; i < total; i = c.next_clip++) {
    ClipResult result;
    CollectClipVectors(*c.list.clips[static_cast<std::size_t>(i)], record, database_path, candidates, result.vectors,
                       result.error, tuned);
    result.done = true;
    std::lock_guard<std::mutex> hold(c.lock);
    c.results[static_cast<std::size_t>(i)] = std::move(result);
    MergeFinished(c);
    // Counts clips finished, not merged, so progress can run ahead of next_merge. The callback
    // runs under the lock and holds up the other workers' merges while it lasts.
    ++c.done;
    if (c.progress) c.progress(c.done, total);
  }
}

}  // namespace

void AppendTableVectors(const TableVectors &from, TableVectors &to) {
  AppendLspVectors(from.lsp, to.lsp);
  AppendVectors(from.peak, to.peak);
  for (int f = 0; f < kFamilies; ++f) {
    AppendVectors(from.shape[f], to.shape[f]);
    AppendBarkVectors(from.bark[f], to.bark[f]);
  }
}

void AppendFrameShapeVectors(const EncoderState &state, ShapeVectors sets[kFamilies]) {
  const BlockFamily family = FamilyOf(state.indices.WindowType);
  const FamilyLayout layout = LayoutOf(state.mode, state.tables, state.codebooks, family);
  ShapeVectors &set = sets[static_cast<int>(family)];
  float x[kMaxSearchLength], u[kMaxSearchLength];
  for (int j = 0; j < layout.split->count; ++j) {
    // The interleave table lists the spectrum positions of all sub-vectors one after another;
    // offset[j] is where those of sub-vector j begin. The values are gathered in that order, so
    // element k of x lines up with element k of the codewords.
    const int16_t *position = layout.split->interleave + layout.split->offset[j];
    const int length = layout.split->length[j];
    for (int k = 0; k < length; ++k) {
      const float w = state.arrays->weights[position[k]];
      x[k] = state.arrays->flat[position[k]];
      u[k] = w * w;
    }
    AddVector(set, x, u, length, state.indices.shape0[j], state.indices.shape1[j]);
  }
}

void AppendFrameLspVectors(const EncoderState &state, const LspState &before, LspVectors &set) {
  const ModeParameters &m = state.mode;
  // The analysed LSPs and the depth come from the state after the call, but the predictor memory
  // from `before`, because coding the frame moves that memory on.
  const LspState &after = state.envelope.lsp;
  const int *bounds = state.envelope.lsp_tables->LspSplitBounds;
  for (int ch = 0; ch < m.Channels; ++ch) {
    float weights[kMaxLspOrder];
    LspWeights(after.analysed_lsp[ch], m.LspOrder, bounds, m.LspSplits, weights);
    AddLspVector(set, m.LspOrder, after.analysed_lsp[ch], weights, before.LspPredictorMemory[ch], after.depth,
                 LoadLspIndices(m, state.indices.lsp[ch]));
  }
}

void AppendFramePeakVectors(const EncoderState &state, ShapeVectors &set) {
  if (FamilyOf(state.indices.WindowType) != BlockFamily::kLong) return;
  const VqFamily &family = state.tables->peak_family;
  float x[kPeakRowStride], u[kPeakRowStride];
  for (int i = 0; i < family.count; ++i) {
    const int16_t *element = family.interleave + family.offset[i];
    for (int k = 0; k < family.length[i]; ++k) {
      const PeakSearchValue value = PeakSearchValueOf(*state.envelope.peak, element[k]);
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
  // Read counts frames while the vectors count samples, hence got * channels. Only the part filled
  // by this read is appended; the rest of chunk may hold older samples.
  for (long long got; (got = source.Read(chunk.data(), kChunk)) > 0;)
    clip.samples.insert(clip.samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got * channels));
  return true;
}

bool CollectClipVectors(const Clip &clip, int record, const std::string &database_path, int candidates,
                        TableVectors &out, std::string &error, bool tuned) {
  const ModeRecord &r = ModeRecordAt(record);
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open /dev/null";
    return false;
  }
  auto state = std::make_unique<EncoderState>();
  VqfEncoderSettings settings = DefaultSettings();
  settings.rateCode = r.SamplingRateCode, settings.channels = clip.channels;
  // The record gives the bitrate per channel, the settings take the total: a stereo clip asks for
  // twice the record's figure.
  settings.bitrate = r.BitratePerChannel * clip.channels, settings.effort = candidates;
  settings.choices = tuned ? VQF_CHOICES_TUNED : VQF_CHOICES_REFERENCE;
  settings.title = "training", settings.author = "vqftrain", settings.copyright = "vqftrain";
  settings.fileName = "clip", settings.codebookPath = database_path.c_str();
  const int block = StartSession(*state, settings, DescriptorSink(fd));
  if (block <= 0) {
    ::close(fd);
    error = clip.path + ": " + state->status.LastMessage;
    return false;
  }
  // The session keeps a pointer to this local, so it has to live until FinishSession has returned.
  // The clock is set before the first EncodeBlock so that every block sees the same time.
  long seconds = kTrainingClockSeconds;
  state->vq.clock = FixedSeconds;
  state->vq.clock_context = &seconds;
  const std::size_t step = static_cast<std::size_t>(block);
  std::size_t at = 0;
  // Only whole blocks are coded here, with block counted in interleaved samples. With a block of
  // 2048, a clip of 5000 samples gives blocks at 0 and 2048, and the last 904 go to FinishSession
  // without adding vectors.
  for (; at + step <= clip.samples.size(); at += step) {
    // Real copies, not references: EncodeBlock updates both states in place, and the vectors need
    // the values that the predictions started from.
    const BarkPredictorMemory memory = state->envelope.bark.memory;
    const LspState lsp = state->envelope.lsp;
    if (EncodeBlock(*state, clip.samples.data() + at, block) < 0) break;
    AppendFrameLspVectors(*state, lsp, out.lsp);
    AppendFramePeakVectors(*state, out.peak);
    AppendFrameShapeVectors(*state, out.shape);
    AppendFrameBarkVectors(*state, memory, out.bark);
  }
  const bool finished =
      FinishSession(*state, clip.samples.data() + at, static_cast<int>(clip.samples.size() - at)) >= 0;
  ::close(fd);
  if (!finished || state->status.ErrorFlag) {
    error = clip.path + ": " + state->status.LastMessage;
    return false;
  }
  return true;
}

bool CollectInOrder(const ClipList &list, int record, const std::string &database_path, int candidates, int threads,
                    const Progress &progress, const ClipConsumer &consume, std::string &error, bool tuned) {
  // The results are sized in full before a thread starts, so the vector never reallocates while
  // the workers use it.
  SharedCollection shared{list, std::vector<ClipResult>(list.clips.size()), consume, progress};
  std::vector<std::thread> workers;
  // The calling thread is a worker too, so the count starts at 1: threads = 4 starts three more,
  // and 1 or less runs everything here. The threads hold references to shared and database_path,
  // so they must be joined before this function returns.
  for (int t = 1; t < threads; ++t)
    workers.emplace_back(EncodeQueue, std::ref(shared), record, std::cref(database_path), candidates, tuned);
  EncodeQueue(shared, record, database_path, candidates, tuned);
  for (std::thread &worker : workers) worker.join();
  error = shared.error;
  return error.empty();
}

bool CollectAll(const ClipList &list, int record, const std::string &database_path, int candidates, int threads,
                const Progress &progress, CollectedVectors &out, std::string &error, bool tuned) {
  out = CollectedVectors{};
  out.clips = list.clips.size();
  // Runs under the collection's lock, so out needs no guard of its own. When the collection fails,
  // out keeps the vectors of the clips merged before the failure, and out.clips is still the
  // length of the list.
  const ClipConsumer append = [&](std::size_t clip, const TableVectors &vectors, std::string &) {
    AppendTableVectors(vectors, list.validation[clip] ? out.validation : out.training);
  };
  return CollectInOrder(list, record, database_path, candidates, threads, progress, append, error, tuned);
}

}  // namespace vqf::train
