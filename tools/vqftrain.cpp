// vqftrain: trains the codebook database on real audio.
//
//   vqftrain [options] --corpus DIR -o OUT.cdb
//
// The corpus holds DIR/<rate Hz>/<mono|stereo>/*.wav. For each mode trained,
// the clips of its rate (mono and stereo) are split by name order: every
// Nth clip is held back for validation, the rest trains. The shape pairs and
// the bark-envelope codebooks of the three block families are trained in
// closed loop with the encoder's own analysis and searches (see
// tools/train/mode_training.h); the LSP and peak tables are taken from the
// starting database unchanged.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/bootstrap_codebooks.h"
#include "tools/train/database_file.h"
#include "tools/train/mode_training.h"

namespace {

using vqf::train::Clip;

// What the command line asks for, with the defaults for options not given. main adds
// training.scratch_path itself once the output name is known.
struct Options {
  std::string corpus;
  std::string output;
  std::string base;          // empty: the bootstrap database
  std::vector<int> records;  // empty: every mode
  int hold_out = 5;          // every hold_out-th clip validates
  int max_clips = 0;         // 0: all; else at most this many training and validation clips per channel count
  vqf::train::TrainingOptions training;
  bool progress = true;
};

void PrintUsage(std::FILE *out) {
  std::fprintf(
      out,
      "usage: vqftrain [options] --corpus DIR -o OUT.cdb\n"
      "Trains the shape pairs and bark-envelope codebooks of the database on DIR/<rate Hz>/<mono|stereo>/*.wav.\n"
      "  --corpus DIR       the clips\n"
      "  -o OUT.cdb         the trained database\n"
      "  --base IN.cdb      the database to start from (default: the bootstrap database)\n"
      "  --mode R/B         train this mode only (rate code / kbit/s per channel, e.g. 44/48); repeatable\n"
      "  --hold-out N       every Nth clip by name is kept for validation (default 5; 0: none)\n"
      "  --clips N          at most N training and N validation clips per channel count\n"
      "  --iterations N     closed-loop updates of each table (default 4)\n"
      "  --rounds N         alternations of the two books per update (default 2)\n"
      "  --effort N         the search's candidate count while collecting (default 8, as vqfenc)\n"
      "  --no-shapes        leave the shape pairs as they are\n"
      "  --no-bark          leave the bark-envelope codebooks as they are\n"
      "  -j N               encode N clips at once (default 1)\n"
      "  -q                 no progress line\n"
      "  -h, --help         this text\n");
}

// Reads a whole decimal number from low to 1000000. Empty text, trailing characters and numbers
// too large for a long (strtol clamps those, and the upper limit then refuses them) all return
// false, and value is written only on success, so a refused option leaves its default in place.
bool ParseCount(const char *text, int low, int &value) {
  char *end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

// Turns "44/48" into the index of the mode record whose rate code is 44 and whose bitrate per
// channel is 48, or -1 when no record has both. The first number is the rate code, not a frequency
// in Hz.
int ParseMode(const char *text) {
  int rate = 0, bitrate = 0;
  if (std::sscanf(text, "%d/%d", &rate, &bitrate) != 2) return -1;
  for (int i = 0; i < vqf::kModeCount; ++i) {
    const vqf::ModeRecord &r = vqf::ModeRecordAt(i);
    if (r.SamplingRateCode == rate && r.BitratePerChannel == bitrate) return i;
  }
  return -1;
}

// Fills o from the arguments; on false, main prints the usage and returns 2. Asking for help exits
// at once with 0.
bool ParseOptions(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches none of its branches and ends in the
    // final else, which reports it.
    const bool has_value = i + 1 < argc;
    if (a == "-h" || a == "--help") {
      PrintUsage(stdout);
      std::exit(0);
    } else if (a == "-q") {
      o.progress = false;
    } else if (a == "--no-shapes") {
      o.training.shapes = false;
    } else if (a == "--no-bark") {
      o.training.bark = false;
    } else if (a == "--corpus" && has_value) {
      o.corpus = argv[++i];
    } else if (a == "-o" && has_value) {
      o.output = argv[++i];
    } else if (a == "--base" && has_value) {
      o.base = argv[++i];
    } else if (a == "--mode" && has_value) {
      const int record = ParseMode(argv[++i]);
      if (record < 0) {
        std::fprintf(stderr, "vqftrain: %s is not a mode\n", argv[i]);
        return false;
      }
      o.records.push_back(record);
    } else if (a == "--hold-out" && has_value) {
      // 1 is refused because it would hold back every clip and leave none to train on; 0 holds
      // back none.
      if (!ParseCount(argv[++i], 0, o.hold_out) || o.hold_out == 1) return false;
    } else if (a == "--clips" && has_value) {
      if (!ParseCount(argv[++i], 1, o.max_clips)) return false;
    } else if (a == "--iterations" && has_value) {
      if (!ParseCount(argv[++i], 0, o.training.max_updates)) return false;
    } else if (a == "--rounds" && has_value) {
      if (!ParseCount(argv[++i], 1, o.training.rounds)) return false;
    } else if (a == "--effort" && has_value) {
      if (!ParseCount(argv[++i], 1, o.training.candidates)) return false;
    } else if (a == "-j" && has_value) {
      if (!ParseCount(argv[++i], 1, o.training.threads)) return false;
    } else {
      std::fprintf(stderr, "vqftrain: unknown option or missing value: %s\n", a.c_str());
      return false;
    }
  }
  if (o.records.empty())
    for (int i = 0; i < vqf::kModeCount; ++i) o.records.push_back(i);
  return !o.corpus.empty() && !o.output.empty();
}

// The .wav files of one directory, sorted by name. A directory that can't be opened gives an empty
// list rather than an error, so a corpus may lack mono or stereo clips at some rate. The extension
// must be in lower case.
std::vector<std::string> WavFiles(const std::filesystem::path &dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".wav") files.push_back(entry.path().string());
  // Directory order is unspecified, and LoadRate splits the clips by their index here, so without
  // the sort the validation set could change from one machine to another.
  std::sort(files.begin(), files.end());
  return files;
}

// The clips of one rate, read once for all its modes.
struct RateClips {
  // Parallel vectors: validation[i] tells whether clips[i] is held back, so both must grow
  // together.
  std::vector<Clip> clips;
  std::vector<bool> validation;
};

// Replaces out with the clips of one rate, mono first and then stereo. A single clip that can't be
// read fails the whole load, with the reason in error.
bool LoadRate(const Options &o, int rate_hz, RateClips &out, std::string &error) {
  out = RateClips{};
  for (const char *layout : {"mono", "stereo"}) {
    const std::vector<std::string> files = WavFiles(std::filesystem::path(o.corpus) / std::to_string(rate_hz) / layout);
    // Clips kept so far in this layout: [0] for training, [1] for validation.
    int taken[2] = {0, 0};
    for (std::size_t i = 0; i < files.size(); ++i) {
      // With hold_out 5 the clips at index 4, 9, 14 and so on validate. The test for 0 comes
      // first, as it also keeps the modulo from dividing by zero.
      const bool validation = o.hold_out > 0 && static_cast<int>(i % o.hold_out) == o.hold_out - 1;
      // Skipped clips still count in i, so a limit never moves a clip between the two sets: with
      // hold_out 5 and max_clips 2, clips 0 and 1 train while 4 and 9 validate.
      if (o.max_clips > 0 && taken[validation] >= o.max_clips) continue;
      Clip clip;
      if (!vqf::train::ReadClip(files[i], rate_hz, clip, error)) return false;
      ++taken[validation];
      out.clips.push_back(std::move(clip));
      out.validation.push_back(validation);
    }
  }
  if (out.clips.empty()) {
    error = o.corpus + ": no clips at " + std::to_string(rate_hz) + " Hz";
    return false;
  }
  return true;
}

// The list points into rate.clips and copies no audio, so rate must stay alive and unchanged while
// the list is in use.
vqf::train::ClipList ListOf(const RateClips &rate) {
  vqf::train::ClipList list;
  for (const Clip &clip : rate.clips) list.clips.push_back(&clip);
  list.validation = rate.validation;
  return list;
}

bool StartingDatabase(const Options &o, std::vector<vqf::DatabaseMode> &database, std::string &error) {
  if (o.base.empty()) {
    database = vqf::BootstrapDatabase();
    return true;
  }
  return vqf::train::ReadDatabase(o.base, database, error);
}

// A line on the terminal, rewritten after every clip.
vqf::train::Progress ProgressLine(bool show, const vqf::ModeRecord &r) {
  // A null Progress stands for no progress line.
  if (!show) return nullptr;
  // The record is captured by reference and must outlive the callback; TrainModes keeps it for the
  // whole TrainMode call.
  return [&r](int done, int total) {
    std::fprintf(stderr, "\rvqftrain: %d/%d clip %d/%d ", r.SamplingRateCode, r.BitratePerChannel, done, total);
    // After the last clip the line is erased, so that whatever is printed next starts on a clean
    // one.
    if (done == total) std::fprintf(stderr, "\r\033[K");
  };
}

// Trains every mode of o.records in database, reading each rate's clips once.
bool TrainModes(const Options &o, std::vector<vqf::DatabaseMode> &database, std::string &error) {
  // The line relies on terminal control sequences, which would only litter a redirected stderr.
  const bool show = o.progress && isatty(STDERR_FILENO);
  RateClips rate;
  int loaded_rate = 0;
  for (int record : o.records) {
    const vqf::ModeRecord &r = vqf::ModeRecordAt(record);
    const int rate_hz = static_cast<int>(r.SamplingFrequency);
    // Only the latest rate is held in memory: consecutive modes of one rate share its clips, while
    // returning to an earlier rate reads them again.
    if (rate_hz != loaded_rate && !LoadRate(o, rate_hz, rate, error)) return false;
    loaded_rate = rate_hz;
    if (!vqf::train::TrainMode(ListOf(rate), record, o.training, database, stdout, ProgressLine(show, r), error))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    PrintUsage(stderr);
    return 2;
  }
  std::string error;
  std::vector<vqf::DatabaseMode> database;
  if (!StartingDatabase(o, database, error)) {
    std::fprintf(stderr, "vqftrain: %s\n", error.c_str());
    return 1;
  }
  // The scratch file sits beside the output and takes its name from it, so runs with different
  // outputs don't share one.
  o.training.scratch_path = o.output + ".pass";
  const auto begin = std::chrono::steady_clock::now();
  const bool trained = TrainModes(o, database, error);
  // Removed before the result is looked at, so that a failed training leaves no scratch file
  // behind either.
  std::remove(o.training.scratch_path.c_str());
  if (!trained) {
    std::fprintf(stderr, "vqftrain: %s\n", error.c_str());
    return 1;
  }
  // Reached only when every mode has trained; after an earlier failure this write never happens,
  // and no partly trained database is saved.
  if (!vqf::WriteFileAtomically(o.output, vqf::SerializeCodebookDatabase(database))) {
    std::fprintf(stderr, "vqftrain: cannot write %s: %s\n", o.output.c_str(), std::strerror(errno));
    return 1;
  }
  // Covers loading the clips, training and writing, but not reading the starting database.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  std::printf("wrote %s in %.1f s\n", o.output.c_str(), took.count());
  return 0;
}
