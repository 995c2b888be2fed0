/*
 * Checks that the training vectors read out of an encoder state after each frame describe the same
 * problem the encoder's searches solved, and that training on them helps. The first group encodes
 * a clip frame by frame, rebuilds the error from the collected vectors and the database's tables,
 * and compares it with the error computed from the encoder's own arrays. The second group runs the
 * collection and the training over several clips, with one thread and with two, and requires equal
 * results. The trained database is then used for another encoding pass, which must give lower
 * errors. A last test covers reading database files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "session/session.h"
#include "tests/decoder_test_support.h"
#include "train/bark_collection.h"
#include "train/bootstrap_codebooks.h"
#include "train/collection.h"
#include "train/database_file.h"
#include "train/mode_training.h"
#include "vq/vq_family_layout.h"

namespace vqf::train {
namespace {

constexpr int kRecord8k8 = 0;
constexpr int kRecord22k32 = 6;  // four short blocks per channel

// A generated clip at the record's own sampling rate. The seed also names the clip, so equal
// arguments give equal clips.
Clip SyntheticClip(int record, int channels, double seconds, unsigned seed) {
  Clip clip;
  clip.path = "synthetic-" + std::to_string(seed);
  clip.channels = channels;
  clip.samples =
      test::SyntheticMusic(static_cast<int>(ModeRecordAt(record).SamplingFrequency), channels, seconds, seed);
  return clip;
}

// A tone whose level jumps between two values every quarter second over
// 10 ms, with a little noise: its steps give medium-block frames.
std::vector<short> LevelSteps(int rate, int channels, double seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 50.0);
  const double levels[2] = {500.0, 4000.0};
  std::vector<short> out;
  for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The number of the quarter second, whose parity selects the level.
    const int step = static_cast<int>(t / 0.25);
    const double ramp = std::min(1.0, (t - 0.25 * step) / 0.01);
    // Moves from the previous level to the current one. In step 1, at t = 0.255, the ramp is 0.5
    // and the level halfway between 500 and 4000, which is 2250; after 10 ms it stays at 4000.
    const double level = levels[(step + 1) % 2] + (levels[step % 2] - levels[(step + 1) % 2]) * ramp;
    for (int c = 0; c < channels; ++c)
      out.push_back(static_cast<short>(level * std::sin(2 * M_PI * (440.0 + 110 * c) * t) + noise(rng)));
  }
  return out;
}

// Plucked music, then level steps: frames of every family.
Clip EveryFamilyClip(int record, int channels) {
  // Two sources are joined because the frame families need different signals; the test that uses
  // this clip fails if one of them doesn't occur.
  Clip clip = SyntheticClip(record, channels, 3.0, 5);
  const std::vector<short> steps =
      LevelSteps(static_cast<int>(ModeRecordAt(record).SamplingFrequency), channels, 3.0, 6);
  clip.samples.insert(clip.samples.end(), steps.begin(), steps.end());
  return clip;
}

// Exact comparison of floats, which is intended: thread count must not change a single bit.
bool SameVectors(const ShapeVectors &a, const ShapeVectors &b) {
  return a.target == b.target && a.weight == b.weight && a.start == b.start && a.word[0] == b.word[0] &&
         a.word[1] == b.word[1];
}

bool SameBarkVectors(const BarkVectors &a, const BarkVectors &b) {
  return a.length == b.length && a.target == b.target && a.weight == b.weight && a.index == b.index;
}

// sum w^2 (x - r)^2 over every coefficient of the frame, r the shape
// reconstruction the encoder itself kept.
double EncoderShapeError(const EncoderState &state, const FamilyLayout &layout) {
  double error = 0;
  for (int p = 0; p < layout.blocks * layout.block_length; ++p) {
    const double w = state.arrays->weights[p];
    // The difference is taken in the flattened domain, where the shape search works, so no
    // envelope enters here.
    const double e = state.arrays->flat[p] - state.vq.reconstruction.shape[p];
    error += w * w * e * e;
  }
  return error;
}

// The LSP vectors read back after a frame rebuild, with the database's
// tables, exactly the LSPs the encoder quantized, and their distortion is
// the quantizer's weighted error.
void ExpectLspSeenAsTheQuantizerSawIt(const EncoderState &state, const LspVectors &set, const LspBook &book) {
  // Vectors are stored one after the other by channel, p values each, so channel ch starts at ch *
  // p.
  const int p = state.mode.LspOrder;
  ASSERT_EQ(VectorCount(set), static_cast<std::size_t>(state.mode.Channels));
  double expected = 0;
  for (int ch = 0; ch < state.mode.Channels; ++ch) {
    LspVectors one;
    AddLspVector(one, p, set.lsp.data() + ch * p, set.weight.data() + ch * p, set.memory.data() + ch * p,
                 set.depth[ch], set.chosen[ch]);
    const float *quantized = state.envelope.lsp.quantized_lsp[ch];
    for (int i = 0; i < p; ++i) {
      const double e = static_cast<double>(set.lsp[ch * p + i]) - quantized[i];
      expected += set.weight[ch * p + i] * e * e;
    }
    // Prediction from earlier frames only counts once there is one: the depth is 0 for the first
    // frame and 1 after it.
    EXPECT_EQ(set.depth[ch], state.envelope.lsp.frame_counter > 1 ? 1 : 0);
  }
  // The small absolute term keeps the comparison meaningful when the expected error is close to
  // zero.
  EXPECT_NEAR(LspDistortion(set, book).error, expected, 1e-9 * expected + 1e-15);
}

// The peak vectors of a long frame, rebuilt from their words, cost what
// the component the encoder placed costs: sum e^2 (phi - L1 r)^2 over the
// gathered bins, with phi = X E, r the placed Y over its decoded level, L1
// the channel's first level and e the square root of the error weight.
void ExpectPeakSeenAsTheSearchSawIt(const EncoderState &state, const ShapeVectors &set, const PairBooks &books) {
  // Peaks are coded in long frames only, so for the other families the collection must have added
  // nothing.
  if (FamilyOf(state.indices.WindowType) != BlockFamily::kLong) {
    EXPECT_EQ(VectorCount(set), 0u);
    return;
  }
  const PeakState &peak = *state.envelope.peak;
  const int n = state.mode.FrameLength;
  double expected = 0;
  for (int ch = 0; ch < state.mode.Channels; ++ch) {
    // The placed component includes the decoded level. Dividing by it below gives back the unit
    // shape that the two codewords form.
    const float level = PeakLevel(peak.level_range, state.indices.index_pgain[ch]);
    for (int j = 0; j < peak.pitch_length; ++j) {
      // The pitch index selects which bins are gathered, and ch * n moves from one channel's
      // spectrum to the next.
      const int bin = ch * n + peak.gathered[j][state.indices.index_pitch[ch]];
      const double phi = static_cast<double>(state.arrays->spectrum[bin]) * state.arrays->inverse_envelope[bin];
      const double r = state.arrays->peak[bin] / level;
      const double e = peak.error_scale[ch * peak.pitch_length + j];
      // Uses the channel's first level and not the decoded one, as this is the level the codewords
      // were searched with.
      const double d = phi - peak.level[ch] * r;
      expected += e * e * d * d;
    }
  }
  // Wider than the LSP tolerance because the shape is recovered by dividing single-precision
  // values.
  EXPECT_NEAR(PairDistortion(set, books).error, expected, 1e-4 * expected + 1e-6);
}

// Every bark split vector read back after a frame has, as its codeword, the
// first codeword of least weighted error for its target: the targets,
// weights and prediction are those the envelope search used. Returns the
// frame's blocks coded with prediction.
int ExpectBarkChoicesAreBest(const EncoderState &state, const BarkVectors *sets, const BarkBook &book) {
  const int f = static_cast<int>(FamilyOf(state.indices.WindowType));
  const BarkVectors &set = sets[f];
  const ModeParameters &m = state.mode;
  // Family 0 is long with one block, 1 is short and 2 is medium. Both counts must follow the
  // family, as the number of split vectors is channels * blocks * splits.
  const int blocks = f == 0 ? 1 : (f == 1 ? m.ShortBlocks : m.MediumBlocks);
  const int splits = f == 0 ? m.FwSplits : (f == 1 ? m.FwSplitsS : m.FwSplitsM);
  EXPECT_EQ(set.index.size(), static_cast<std::size_t>(m.Channels * blocks * splits));
  for (std::size_t i = 0; i < set.index.size(); ++i) {
    const float *t = set.target.data() + i * set.length;
    const float *v = set.weight.data() + i * set.length;
    // A full search over the book, done apart from the encoder's own search, so the two can
    // disagree.
    int best = 0;
    double best_error = 0;
    for (int c = 0; c < book.entries; ++c) {
      double error = 0;
      for (int j = 0; j < set.length; ++j) {
        const double d = static_cast<double>(t[j]) - book.rows[c * book.length + j];
        error += d * d * v[j];
      }
      // Strictly less keeps the first of equal codewords, which is the choice expected from the
      // encoder; with <= a tie would select the last one.
      if (c == 0 || error < best_error) {
        best = c;
        best_error = error;
      }
    }
    EXPECT_EQ(set.index[i], best) << "split vector " << i;
  }
  int predicted = 0;
  // There is one prediction flag, 0 or 1, for each block of each channel, so their sum is the
  // number of predicted blocks.
  for (int word = 0; word < m.Channels * blocks; ++word) predicted += state.indices.forwardAR[word];
  return predicted;
}

// The vectors read back after a frame, rebuilt from their words with the
// database's tables, cost exactly what the encoder's own reconstruction of
// the frame costs: the positions, weights, words and polarities are those
// the search used.
void ExpectFramesSeenAsTheSearchSawThem(int record, int channels) {
  const ModeRecord &r = ModeRecordAt(record);
  std::vector<DatabaseMode> database = BootstrapDatabase();
  const Clip clip = EveryFamilyClip(record, channels);
  auto state = std::make_unique<EncoderState>();
  test::TempFile out;
  VqfEncoderSettings settings = test::StartSettings(channels, r.SamplingRateCode, r.BitratePerChannel * channels);
  settings.title = "title", settings.author = "author", settings.copyright = "copyright", settings.fileName = "clip";
  const int block = StartSession(*state, settings, DescriptorSink(out.fd()));
  ASSERT_GT(block, 0) << state->status.LastMessage;
  long seconds = kTrainingClockSeconds;
  // The clock is fixed before the first block is coded, so the quantizer's draws are the same in
  // every run.
  state->vq.clock = test::FixedClock;
  state->vq.clock_context = &seconds;
  int frames[kFamilies] = {0, 0, 0};
  int predicted = 0;
  // Takes whole blocks only and leaves a remainder of the clip unused.
  for (std::size_t at = 0; at + static_cast<std::size_t>(block) <= clip.samples.size(); at += block) {
    // Copies of the predictor memories from before the frame. EncodeBlock advances them, and the
    // targets can only be rebuilt from what the search saw, so both copies must be taken before
    // the call.
    const BarkPredictorMemory memory = state->envelope.bark.memory;
    const LspState lsp_before = state->envelope.lsp;
    ASSERT_GE(EncodeBlock(*state, clip.samples.data() + at, block), 0);
    LspVectors lsp;
    AppendFrameLspVectors(*state, lsp_before, lsp);
    ExpectLspSeenAsTheQuantizerSawIt(*state, lsp, LspBookOf(*FindMode(database, record), record));
    ShapeVectors peak;
    AppendFramePeakVectors(*state, peak);
    ExpectPeakSeenAsTheSearchSawIt(*state, peak, PeakPair(*FindMode(database, record), record));
    // One set per family, newly made for each frame, so that the counts below are those of a
    // single frame.
    ShapeVectors sets[kFamilies];
    AppendFrameShapeVectors(*state, sets);
    BarkVectors bark[kFamilies];
    AppendFrameBarkVectors(*state, memory, bark);
    // The book is chosen by the window type the frame has just been coded with, so this has to
    // follow EncodeBlock.
    predicted += ExpectBarkChoicesAreBest(
        *state, bark,
        BarkBookOf(*FindMode(database, record), record, static_cast<int>(FamilyOf(state->indices.WindowType))));
    const BlockFamily family = FamilyOf(state->indices.WindowType);
    const int f = static_cast<int>(family);
    const FamilyLayout layout = LayoutOf(state->mode, state->tables, state->codebooks, family);
    // The split gives one shape vector for each of its parts over the whole frame.
    ASSERT_EQ(VectorCount(sets[f]), static_cast<std::size_t>(layout.split->count));
    const Distortion d = PairDistortion(sets[f], ShapePair(*FindMode(database, record), record, f));
    // Both sides sum the same squared errors but in different orders and by different routes,
    // hence the relative tolerance.
    const double expected = EncoderShapeError(*state, layout);
    EXPECT_NEAR(d.error, expected, 1e-5 * expected + 1e-6) << "frame at " << at;
    ++frames[f];
  }
  // Without these counts the test could pass on a clip that never leaves long blocks.
  for (int f = 0; f < kFamilies; ++f) EXPECT_GT(frames[f], 0) << "frames of family " << f;
  EXPECT_GT(predicted, 0) << "some blocks are coded with prediction";
}

TEST(TrainCollection, MonoFramesAreSeenAsTheSearchSawThem) { ExpectFramesSeenAsTheSearchSawThem(kRecord8k8, 1); }

TEST(TrainCollection, StereoFramesAreSeenAsTheSearchSawThem) { ExpectFramesSeenAsTheSearchSawThem(kRecord22k32, 2); }

// The list holds pointers into clips, so it is valid only as long as that vector's storage. Moving
// the set keeps them good, while a copy would still point at the original's clips.
struct ClipSet {
  std::vector<Clip> clips;
  ClipList list;
};

// Mono and stereo clips; the last one validates when validating is set.
ClipSet MixedClips(int record, bool validating) {
  ClipSet set;
  set.clips = {SyntheticClip(record, 1, 2.0, 1), SyntheticClip(record, 2, 2.0, 2), SyntheticClip(record, 1, 2.0, 3),
               SyntheticClip(record, 2, 1.5, 4)};
  // The addresses are taken after the vector is complete; growing it later could move the clips
  // and leave these pointers dangling.
  for (const Clip &clip : set.clips) set.list.clips.push_back(&clip);
  set.list.validation = {false, false, false, validating};
  return set;
}

// Writes the untrained database into the caller's temporary file. The path works only while that
// object lives, since its destructor deletes the file.
std::string BootstrapFile(const test::TempFile &file) {
  test::WriteFileBytes(file.path(), SerializeCodebookDatabase(BootstrapDatabase()));
  return file.path();
}

TEST(TrainCollection, ThreadsDoNotChangeWhatIsCollected) {
  const ClipSet clips = MixedClips(kRecord8k8, true);
  test::TempFile database;
  const std::string path = BootstrapFile(database);
  CollectedVectors one, two;
  std::string error;
  ASSERT_TRUE(CollectAll(clips.list, kRecord8k8, path, 8, 1, nullptr, one, error)) << error;
  // Counts the progress callback, which must come once for each of the four clips, validation
  // included.
  int calls = 0;
  ASSERT_TRUE(CollectAll(
      clips.list, kRecord8k8, path, 8, 2, [&](int, int) { ++calls; }, two, error))
      << error;
  EXPECT_EQ(calls, 4);
  for (int f = 0; f < kFamilies; ++f) {
    EXPECT_TRUE(SameVectors(one.training.shape[f], two.training.shape[f])) << "family " << f;
    EXPECT_TRUE(SameVectors(one.validation.shape[f], two.validation.shape[f])) << "family " << f;
    EXPECT_TRUE(SameBarkVectors(one.training.bark[f], two.training.bark[f])) << "family " << f;
    EXPECT_TRUE(SameBarkVectors(one.validation.bark[f], two.validation.bark[f])) << "family " << f;
  }
  EXPECT_TRUE(SameVectors(one.training.peak, two.training.peak));
  EXPECT_EQ(one.training.lsp.lsp, two.training.lsp.lsp);
  EXPECT_EQ(one.training.lsp.memory, two.training.lsp.memory);
  // Two empty sets would also be equal, so the checks from here on make sure that something was
  // collected.
  EXPECT_GT(VectorCount(one.training.lsp), 0u);
  EXPECT_GT(VectorCount(one.training.peak), 0u);
  EXPECT_GT(VectorCount(one.training.shape[0]), 0u);
  EXPECT_GT(VectorCount(one.validation.shape[0]), 0u);
  EXPECT_GT(one.training.bark[0].index.size(), 0u);
}

// Trains one mode for at most two updates, starting from a new bootstrap database, so that calls
// differ only in the thread count.
std::vector<DatabaseMode> Trained(const ClipSet &clips, int threads) {
  std::vector<DatabaseMode> database = BootstrapDatabase();
  test::TempFile scratch;
  TrainingOptions options;
  options.max_updates = 2;
  options.threads = threads;
  options.scratch_path = scratch.path();
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> log(std::tmpfile(), std::fclose);
  std::string error;
  std::vector<std::string> summary;
  EXPECT_TRUE(TrainMode(clips.list, kRecord8k8, options, database, log.get(), nullptr, summary, error)) << error;
  // Two lines plus two for each of the three families, which makes eight.
  EXPECT_EQ(summary.size(), 2u + 2u * kFamilies);
  return database;
}

// Without validation clips the tables are judged on the training clips.
TEST(TrainModeTraining, TrainingIsReproducibleAndLowersTheErrorOfTheNextPass) {
  const ClipSet clips = MixedClips(kRecord8k8, false);
  const std::vector<DatabaseMode> trained = Trained(clips, 1);
  // The serialized files are compared, so equality covers each table of each mode.
  EXPECT_EQ(SerializeCodebookDatabase(trained), SerializeCodebookDatabase(Trained(clips, 2)));

  const std::vector<DatabaseMode> bootstrap = BootstrapDatabase();
  for (std::size_t m = 0; m < trained.size(); ++m)
    for (int slot = 0; slot < kCodebookSlots; ++slot) {
      // Both sides are truth values: tables must equal the bootstrap in the modes that were not
      // trained, and must differ in every slot of the trained one.
      EXPECT_EQ(trained[m].tables[slot] == bootstrap[m].tables[slot], m != kRecord8k8)
          << "mode " << m << " slot " << slot;
    }

  // Encoding again with each database: the trained pairs code the same
  // clips with less weighted error.
  test::TempFile before_file, after_file;
  const std::string before_path = BootstrapFile(before_file);
  test::WriteFileBytes(after_file.path(), SerializeCodebookDatabase(trained));
  CollectedVectors before, after;
  std::string error;
  // Each pass encodes with its own database. Better tables also change the encoder's choices, so
  // this measures the real effect and not just the fit to the old choices.
  ASSERT_TRUE(CollectAll(clips.list, kRecord8k8, before_path, 8, 1, nullptr, before, error)) << error;
  ASSERT_TRUE(CollectAll(clips.list, kRecord8k8, after_file.path(), 8, 1, nullptr, after, error)) << error;
  std::vector<DatabaseMode> trained_copy = trained;
  std::vector<DatabaseMode> bootstrap_copy = bootstrap;
  const DatabaseMode &old_tables = *FindMode(bootstrap_copy, kRecord8k8);
  const DatabaseMode &new_tables = *FindMode(trained_copy, kRecord8k8);
  // Each set is measured with the tables that coded it, and the trained error must be at least a
  // fifth lower. The same limit applies to the bark, LSP and peak tables below.
  EXPECT_LT(PairDistortion(after.training.shape[0], ShapePair(new_tables, kRecord8k8, 0)).error,
            0.8 * PairDistortion(before.training.shape[0], ShapePair(old_tables, kRecord8k8, 0)).error);
  EXPECT_LT(BarkDistortion(after.training.bark[0], BarkBookOf(new_tables, kRecord8k8, 0)).error,
            0.8 * BarkDistortion(before.training.bark[0], BarkBookOf(old_tables, kRecord8k8, 0)).error);
  EXPECT_LT(LspDistortion(after.training.lsp, LspBookOf(new_tables, kRecord8k8)).error,
            0.8 * LspDistortion(before.training.lsp, LspBookOf(old_tables, kRecord8k8)).error);
  EXPECT_LT(PairDistortion(after.training.peak, PeakPair(new_tables, kRecord8k8)).error,
            0.8 * PairDistortion(before.training.peak, PeakPair(old_tables, kRecord8k8)).error);
}

TEST(TrainDatabaseFile, ReadsBackWhatTheWriterWrote) {
  std::vector<DatabaseMode> written = BootstrapDatabase();
  // One changed value in the middle of the database shows that the contents are read from the file
  // and that the tables are not mixed up.
  written[3].tables[kSlotShortShape0][17] = 1234.5f;
  test::TempFile file;
  test::WriteFileBytes(file.path(), SerializeCodebookDatabase(written));
  std::vector<DatabaseMode> read;
  std::string error;
  ASSERT_TRUE(ReadDatabase(file.path(), read, error)) << error;
  EXPECT_EQ(SerializeCodebookDatabase(read), SerializeCodebookDatabase(written));

  std::vector<uint8_t> cut = SerializeCodebookDatabase(written);
  // Removes the size of one float from the end, so the last table reaches beyond the file and the
  // reader has to say so.
  cut.resize(cut.size() - 4);
  test::WriteFileBytes(file.path(), cut);
  EXPECT_FALSE(ReadDatabase(file.path(), read, error));
  EXPECT_NE(error.find("past the end"), std::string::npos) << error;
}

}  // namespace
}  // namespace vqf::train
