// Closed-loop training of one mode's tables: encode the clips (mono and
// stereo together, since both channel counts share the tables) with the
// current database, collect the vectors and choices the searches really
// produced, update every table on its vectors, write the database for the
// next pass, and repeat while the error falls. All eleven tables are
// trained side by side: the LSP tables, the peak component's pair, and the
// shape pair and bark-envelope codebook of each block family.
#pragma once

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "modes/codebook_writer.h"
#include "train/collection.h"

namespace vqf::train {

struct TrainingOptions {
  int max_updates = 10;            // updates of each table; the passes are one more
  int rounds = 2;                  // alternations of a pair's two books per update
  double min_improvement = 0.002;  // relative fall of the error that counts as falling
  int candidates = 8;              // the search's candidate count, as vqfenc's default effort
  int threads = 1;
  bool tuned = false;        // collect with the tuned encoder choices
  bool lsp = true;           // train the LSP tables
  bool peak = true;          // train the peak component's pair
  bool shapes = true;        // train the shape pairs
  bool bark = true;          // train the bark-envelope codebooks
  std::string scratch_path;  // an existing file, rewritten with each pass's database for the encoder
};

// Trains the tables of mode `record` in database (which must list the
// mode). A table stops when its error stops falling, or after max_updates;
// it keeps the values of its lowest error, measured on the validation clips
// when there are any, else on the training clips. One line per table and
// pass goes to log, and one per table with its lowest error to summary.
// False with a message in error when a clip fails.
bool TrainMode(const ClipList &clips, int record, const TrainingOptions &options, std::vector<DatabaseMode> &database,
               std::FILE *log, const Progress &progress, std::vector<std::string> &summary, std::string &error);

// One table in the loop: its values now and at its lowest error.
template <typename Book>
struct TableProgress {
  Book current;
  Book best;
  double best_error = std::numeric_limits<double>::infinity();
  std::string best_line;  // the table's name and its lowest error, for the summary
  bool active = true;
};

// Where a mode's training stands between two passes: all a driver keeps to
// go on from there in another process.
struct ModeProgress {
  int next_pass = 0;
  TableProgress<LspBook> lsp;
  TableProgress<PairBooks> peak;
  TableProgress<PairBooks> shape[kFamilies];
  TableProgress<BarkBook> bark[kFamilies];
};

// The start of mode `record`'s training from its tables in mode.
ModeProgress StartProgress(const DatabaseMode &mode, int record, const TrainingOptions &options);

// How a training gets the vectors of a pass, and what it does once a pass
// is taken into the tables. collect: the vectors of every clip encoded with
// the database image `database` (the tables as the pass has them).
// reached, when set, is given the progress after each pass; false with a
// message in error stops the training.
struct PassHooks {
  std::function<bool(int pass, const std::vector<uint8_t> &database, CollectedVectors &out, std::string &error)>
      collect;
  std::function<bool(const ModeProgress &progress, std::string &error)> reached;
};

// TrainMode from progress (a fresh StartProgress or one a driver kept),
// the passes collected through hooks.
bool TrainModeFrom(ModeProgress progress, int record, const TrainingOptions &options,
                   std::vector<DatabaseMode> &database, std::FILE *log, const PassHooks &hooks,
                   std::vector<std::string> &summary, std::string &error);

}  // namespace vqf::train
