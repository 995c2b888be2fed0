/*
 * Alternates between encoding the clips with the current tables and updating the tables on what
 * the encoder chose. TrainMode supplies a collect hook that writes the database to the scratch
 * file and encodes from it, then hands over to TrainModeFrom, which loops until no table is
 * active. Each pass stores the tables in the database, collects vectors, and lets StepTable
 * measure, keep the best copy, and update or stop each table on its own. ModeProgress holds
 * everything that passes from one round to the next.
 */
#include "train/mode_training.h"

#include <chrono>
#include <limits>

#include "tools/output_file.h"
#include "train/database_file.h"

namespace vqf::train {
namespace {

// Indexed by the same family number as the shape and bark arrays, so the order must match theirs.
const char *const kFamilyNames[kFamilies] = {"long", "short", "medium"};

int UsedCodewords(const std::vector<std::size_t> &use) {
  int used = 0;
  for (std::size_t n : use) used += n > 0 ? 1 : 0;
  return used;
}

// The unused book parameter gives all three overloads the same call form, which the StepTable
// template relies on.
std::string UseOf(const ShapeVectors &set, const PairBooks &) {
  return std::to_string(UsedCodewords(CodewordUse(set, 0))) + " + " +
         std::to_string(UsedCodewords(CodewordUse(set, 1)));
}

std::string UseOf(const BarkVectors &set, const BarkBook &) {
  std::vector<std::size_t> use(kCodebookEntries, 0);
  for (int32_t index : set.index) ++use[static_cast<std::size_t>(index)];
  return std::to_string(UsedCodewords(use));
}

std::string UseOf(const LspVectors &set, const LspBook &book) {
  return std::to_string(UsedCodewords(FirstStageUse(set, book))) + " + " +
         std::to_string(UsedCodewords(SecondStageUse(set, book)));
}

Distortion DistortionOf(const LspVectors &set, const LspBook &book) { return LspDistortion(set, book); }
Distortion DistortionOf(const ShapeVectors &set, const PairBooks &books) { return PairDistortion(set, books); }
Distortion DistortionOf(const BarkVectors &set, const BarkBook &book) { return BarkDistortion(set, book); }
int Update(const ShapeVectors &set, const TrainingOptions &options, PairBooks &books) {
  return UpdatePair(set, options.rounds, books);
}
int Update(const BarkVectors &set, const TrainingOptions &, BarkBook &book) { return UpdateBarkBook(set, book); }
int Update(const LspVectors &set, const TrainingOptions &options, LspBook &book) {
  return UpdateLspBook(set, options.rounds, book);
}

// Takes the pass's measurement of one table and, while its error still
// falls, updates it on the pass's training vectors.
template <typename Book, typename Vectors>
void StepTable(const Vectors &training, const Vectors &validation, const std::string &name, int pass,
               const TrainingOptions &options, std::FILE *log, TableProgress<Book> &table) {
  // Measured before any update, with the very tables the encoder used for this pass, because
  // TrainModeFrom stores them before collecting.
  const Distortion train = DistortionOf(training, table.current);
  const Distortion valid = DistortionOf(validation, table.current);
  // Without training vectors there is nothing to fit, so the table retires with its current values
  // even if validation vectors exist.
  if (train.vectors == 0) {
    std::fprintf(log, "%s: no frames of this family, left as it was\n", name.c_str());
    table.active = false;
    return;
  }
  std::fprintf(log, "%s pass %d: training %8.3f dB (%zu vectors, codewords used %s)", name.c_str(), pass,
               WeightedSnrDb(train), train.vectors, UseOf(training, table.current).c_str());
  if (valid.vectors > 0) std::fprintf(log, ", validation %8.3f dB (%zu vectors)", WeightedSnrDb(valid), valid.vectors);
  std::fprintf(log, "\n");
  const double error = valid.vectors > 0 ? valid.error : train.error;
  // Must be computed before best_error changes below. With a best of 100 and min_improvement
  // 0.002, the error has to drop below 99.8 to go on; 99.9 is still kept as the new best but ends
  // the table's training. The first pass compares with infinity, so any finite error counts as
  // falling.
  const bool falling = error < table.best_error * (1.0 - options.min_improvement);
  if (error < table.best_error) {
    table.best = table.current;
    table.best_error = error;
    char line[160];
    std::snprintf(line, sizeof line, "%s: %.3f dB on the %s clips, pass %d", name.c_str(),
                  WeightedSnrDb(valid.vectors > 0 ? valid : train), valid.vectors > 0 ? "validation" : "training",
                  pass);
    table.best_line = line;
  }
  // Passes count from 0, so with max_updates 10 the updates follow passes 0 to 9 and pass 10 only
  // measures the last one. Going back to best drops an update that made things worse.
  if (!falling || pass == options.max_updates) {
    table.current = table.best;
    table.active = false;
    return;
  }
  // The updated table stays on trial: best keeps the measured values until the next pass has
  // encoded with the new ones.
  const int reseeded = Update(training, options, table.current);
  std::fprintf(log, "%s update %d: training %8.3f dB on the same choices, %d codewords re-seeded\n", name.c_str(),
               pass + 1, WeightedSnrDb(DistortionOf(training, table.current)), reseeded);
}

std::string ModeName(const ModeRecord &r) {
  char text[16];
  // Pads both numbers to two places so that log lines align: 8 and 8 give " 8/8 ".
  std::snprintf(text, sizeof text, "%2d/%-2d", r.SamplingRateCode, r.BitratePerChannel);
  return text;
}

bool AnyActive(const ModeProgress &t) {
  if (t.lsp.active || t.peak.active) return true;
  for (int f = 0; f < kFamilies; ++f)
    if (t.shape[f].active || t.bark[f].active) return true;
  return false;
}

// Stopped tables are written too, so the encoder runs with their best values while the others are
// still being trained.
void Store(const ModeProgress &t, DatabaseMode &mode) {
  StoreLspBook(t.lsp.current, mode);
  StorePeakPair(t.peak.current, mode);
  for (int f = 0; f < kFamilies; ++f) {
    StoreShapePair(t.shape[f].current, f, mode);
    StoreBarkBook(t.bark[f].current, f, mode);
  }
}

void Summarise(const ModeProgress &t, std::vector<std::string> &summary) {
  // A line is empty when the table was switched off or had no training vectors, and is then left
  // out.
  for (const std::string *line : {&t.lsp.best_line, &t.peak.best_line})
    if (!line->empty()) summary.push_back(*line);
  for (int f = 0; f < kFamilies; ++f)
    for (const std::string *line : {&t.bark[f].best_line, &t.shape[f].best_line})
      if (!line->empty()) summary.push_back(*line);
}

// StepTable may clear a table's active flag, after which later passes skip it and log nothing for
// it.
void StepAll(const CollectedVectors &c, const std::string &mode, int pass, const TrainingOptions &options,
             std::FILE *log, ModeProgress &t) {
  if (t.lsp.active) StepTable(c.training.lsp, c.validation.lsp, mode + " lsp", pass, options, log, t.lsp);
  if (t.peak.active) StepTable(c.training.peak, c.validation.peak, mode + " peak pair", pass, options, log, t.peak);
  for (int f = 0; f < kFamilies; ++f) {
    const std::string family = mode + " " + kFamilyNames[f];
    if (t.bark[f].active)
      StepTable(c.training.bark[f], c.validation.bark[f], family + " bark", pass, options, log, t.bark[f]);
    if (t.shape[f].active)
      StepTable(c.training.shape[f], c.validation.shape[f], family + " pair", pass, options, log, t.shape[f]);
  }
}

}  // namespace

// Only current is filled; best stays empty until the first measurement. A table switched off by
// the options is still loaded, because Store writes every table back.
ModeProgress StartProgress(const DatabaseMode &mode, int record, const TrainingOptions &options) {
  ModeProgress tables;
  tables.lsp.current = LspBookOf(mode, record);
  tables.lsp.active = options.lsp;
  tables.peak.current = PeakPair(mode, record);
  tables.peak.active = options.peak;
  for (int f = 0; f < kFamilies; ++f) {
    tables.shape[f].current = ShapePair(mode, record, f);
    tables.shape[f].active = options.shapes;
    tables.bark[f].current = BarkBookOf(mode, record, f);
    tables.bark[f].active = options.bark;
  }
  return tables;
}

// Works on its own copy of the progress. hooks.collect must be set, as it is called without a
// test, whereas reached may be empty.
bool TrainModeFrom(ModeProgress tables, int record, const TrainingOptions &options,
                   std::vector<DatabaseMode> &database, std::FILE *log, const PassHooks &hooks,
                   std::vector<std::string> &summary, std::string &error) {
  const std::string name = ModeName(ModeRecordAt(record));
  DatabaseMode *mode = FindMode(database, record);
  if (mode == nullptr) {
    error = "the database lacks mode " + name;
    return false;
  }
  // Progress with no active table skips the loop but is still stored and summarised.
  for (; AnyActive(tables); ++tables.next_pass) {
    // Must come before the serialisation below, or the clips would be encoded with the tables of
    // the previous pass.
    Store(tables, *mode);
    const auto begin = std::chrono::steady_clock::now();
    CollectedVectors collected;
    if (!hooks.collect(tables.next_pass, SerializeCodebookDatabase(database), collected, error)) return false;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    std::fprintf(log, "%s pass %d: %zu clips encoded in %.1f s\n", name.c_str(), tables.next_pass,
                 collected.clips, took.count());
    StepAll(collected, name, tables.next_pass, options, log, tables);
    std::fflush(log);
    // The loop's own increment has not run yet, so the hook gets a copy that already points to the
    // following pass: after pass 3 it says 4, and a resumed training does not repeat pass 3.
    ModeProgress next = tables;
    ++next.next_pass;
    // On this early return the database still holds the tables this pass was encoded with, not the
    // updated ones.
    if (hooks.reached && !hooks.reached(next, error)) return false;
  }
  // The last StepAll may have put best values back into current after the store at the top of the
  // loop, so the database needs this final write.
  Store(tables, *mode);
  Summarise(tables, summary);
  return true;
}

bool TrainMode(const ClipList &clips, int record, const TrainingOptions &options, std::vector<DatabaseMode> &database,
               std::FILE *log, const Progress &progress, std::vector<std::string> &summary, std::string &error) {
  const DatabaseMode *mode = FindMode(database, record);
  // Tested here as well as in TrainModeFrom, because StartProgress below dereferences the pointer.
  if (mode == nullptr) {
    error = "the database lacks mode " + ModeName(ModeRecordAt(record));
    return false;
  }
  PassHooks hooks;
  // The scratch file must be rewritten before CollectAll reads it, and a failed write skips the
  // encoding. Capturing by reference is sound because the hook is only called while TrainModeFrom
  // runs inside this function.
  hooks.collect = [&](int, const std::vector<uint8_t> &image, CollectedVectors &out, std::string &message) {
    return tools::RewriteFile(options.scratch_path, image, message) &&
           CollectAll(clips, record, options.scratch_path, options.candidates, options.threads, progress, out,
                      message, options.tuned);
  };
  return TrainModeFrom(StartProgress(*mode, record, options), record, options, database, log, hooks, summary, error);
}

}  // namespace vqf::train
