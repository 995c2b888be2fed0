// vqftrain: trains the codebook database on real audio.
//
//   vqftrain [options] (--corpus DIR | FILE...) -o OUT.cdb
//
// The corpus holds DIR/<rate Hz>/<mono|stereo>/*.wav; listed files may be
// anything libsndfile reads, at any rate, and are resampled to each mode's.
// For each mode trained, the clips of its rate (mono and stereo together)
// are split: every Nth clip, by name in each corpus folder and in the order
// given for listed files, is held back for validation, the rest trains.
// All eleven tables of the mode are trained in closed loop with the
// encoder's own analysis and searches (see train/mode_training.h).
// Beside OUT.cdb, OUT.cdb.txt records the tool, the clips, the settings and
// the identity of every mode's tables, which the files coded with them
// name (vqftrain prints them too).
// Both are written as every tool writes its outputs (tools/output_file.h);
// each pass's database goes to a temporary file beside them, read by the
// encoder and removed at the end or on a signal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modes/codebook_identity.h"
#include "tools/command_line.h"
#include "tools/output_file.h"
#include "tools/signal_cleanup.h"
#include "train/bootstrap_codebooks.h"
#include "train/database_file.h"
#include "train/mode_training.h"
#include "train/shard_driver.h"
#include "vqf/vqfencoder.h"
#include "vqf/vqfversion.h"

namespace {

using vqf::train::Clip;

constexpr char kVersion[] = "vqftrain " VQF_VERSION_TEXT;

struct Options {
  std::string command_line;
  std::string corpus;
  std::vector<std::string> files;
  std::string output;
  std::string base;          // empty: the bootstrap database
  std::vector<int> records;  // empty: every mode
  int hold_out = 5;          // every hold_out-th clip validates
  int max_clips = 0;         // 0: all; else at most this many training and validation clips per channel count
  vqf::train::TrainingOptions training;
  bool quiet = false;  // no progress line, no pass lines, no summary
  int shards = 0;      // 0: every pass in this process
  std::string launcher;
  std::string work;       // empty: OUT.cdb.work
  std::string shard_job;  // set: this process is one shard job of a pass
  std::vector<std::string> arguments;  // argv[1..], for the shard jobs
};

void PrintUsage(std::FILE *out) {
  std::fprintf(
      out,
      "usage: vqftrain [options] (--corpus DIR | FILE...) -o OUT.cdb\n"
      "Trains every table of the codebook database on the clips of DIR/<rate Hz>/<mono|stereo>/*.wav\n"
      "and on the listed files (anything libsndfile reads, resampled to each mode's rate).\n"
      "Options take their value as --clips 8 or --clips=8; short ones bundle (-qj 4); \"--\" ends them.\n"
      "  --corpus DIR       the clips\n"
      "  -o, --output OUT.cdb  the trained database; OUT.cdb.txt records how it was made\n"
      "  --base IN.cdb      the database to start from (default: the bootstrap database)\n"
      "  --mode R/B         train this mode only (rate code / kbit/s per channel, e.g. 44/48); repeatable\n"
      "  --hold-out N       every Nth clip by name is kept for validation (default 5; 0: none)\n"
      "  --clips N          at most N training and N validation clips per channel count\n"
      "  --iterations N     closed-loop updates of each table (default 10)\n"
      "  --rounds N         updates of the parts of a table per pass (default 2)\n"
      "  --effort N         the search's candidate count while collecting, %d..%d (default 8)\n"
      "  --tuned            collect with the tuned encoder choices (vqfenc's default) instead of the reference ones\n"
      "  --no-lsp           leave the LSP tables as they are\n"
      "  --no-peak          leave the peak component's pair as it is\n"
      "  --no-shapes        leave the shape pairs as they are\n"
      "  --no-bark          leave the bark-envelope codebooks as they are\n"
      "  -j, --jobs N       encode N clips at once (default 1; 0: one per processor)\n"
      "  --shards N         run each pass as N shard jobs, each over every Nth clip (the same database)\n"
      "  --launcher 'CMD'   run each shard job as CMD vqftrain ... (env, srun, ssh HOST; default: as it is)\n"
      "  --work DIR         the shard jobs' files, on a file system they all see (default OUT.cdb.work);\n"
      "                     a training stopped part way goes on from there when run again\n"
      "  -q, --quiet        nothing but errors\n"
      "  -h, --help         this text\n"
      "  --version          the version\n",
      VQF_EFFORT_MIN, VQF_EFFORT_MAX);
}

// Whole numbers for the options: text from low to high, else false after
// a line that names the option, what it counts and the range.
bool ParseCount(const char *option, const char *text, int low, int &value, int high = 1000000,
                const char *what = "a number") {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end != text && *end == '\0' && errno == 0 && v >= low && v <= high) {
    value = static_cast<int>(v);
    return true;
  }
  std::fprintf(stderr, "vqftrain: %s needs %s from %d to %d, not \"%s\"\n", option, what, low, high, text);
  return false;
}

int ParseMode(const char *text) {
  int rate = 0, bitrate = 0;
  if (std::sscanf(text, "%d/%d", &rate, &bitrate) != 2) return -1;
  for (int i = 0; i < vqf::kModeCount; ++i) {
    const vqf::ModeRecord &r = vqf::ModeRecordAt(i);
    if (r.SamplingRateCode == rate && r.BitratePerChannel == bitrate) return i;
  }
  return -1;
}

enum LongOnlyOption {
  kCorpusOption = 256,
  kBaseOption,
  kModeOption,
  kHoldOutOption,
  kClipsOption,
  kIterationsOption,
  kRoundsOption,
  kEffortOption,
  kTunedOption,
  kNoLspOption,
  kNoPeakOption,
  kNoShapesOption,
  kNoBarkOption,
  kShardsOption,
  kLauncherOption,
  kWorkOption,
  kShardJobOption,
  kVersionOption,
};

const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"corpus", required_argument, nullptr, kCorpusOption},
    {"base", required_argument, nullptr, kBaseOption},
    {"mode", required_argument, nullptr, kModeOption},
    {"hold-out", required_argument, nullptr, kHoldOutOption},
    {"clips", required_argument, nullptr, kClipsOption},
    {"iterations", required_argument, nullptr, kIterationsOption},
    {"rounds", required_argument, nullptr, kRoundsOption},
    {"effort", required_argument, nullptr, kEffortOption},
    {"tuned", no_argument, nullptr, kTunedOption},
    {"no-lsp", no_argument, nullptr, kNoLspOption},
    {"no-peak", no_argument, nullptr, kNoPeakOption},
    {"no-shapes", no_argument, nullptr, kNoShapesOption},
    {"no-bark", no_argument, nullptr, kNoBarkOption},
    {"shards", required_argument, nullptr, kShardsOption},
    {"launcher", required_argument, nullptr, kLauncherOption},
    {"work", required_argument, nullptr, kWorkOption},
    {"shard-job", required_argument, nullptr, kShardJobOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// Takes option c and its value; false after the line that refuses it.
bool TakeOption(int c, const char *value, Options &o) {
  switch (c) {
    case kTunedOption: o.training.tuned = true; return true;
    case 'q': o.quiet = true; return true;
    case kNoLspOption: o.training.lsp = false; return true;
    case kNoPeakOption: o.training.peak = false; return true;
    case kNoShapesOption: o.training.shapes = false; return true;
    case kNoBarkOption: o.training.bark = false; return true;
    case kCorpusOption: o.corpus = value; return true;
    case 'o': o.output = value; return true;
    case kBaseOption: o.base = value; return true;
    case kModeOption: {
      const int record = ParseMode(value);
      if (record >= 0) {
        o.records.push_back(record);
        return true;
      }
      std::fprintf(stderr, "vqftrain: %s is not a mode\n", value);
      return false;
    }
    case kHoldOutOption:
      if (!ParseCount("--hold-out", value, 0, o.hold_out)) return false;
      if (o.hold_out != 1) return true;
      std::fprintf(stderr, "vqftrain: --hold-out 1 would keep every clip for validation (0: none)\n");
      return false;
    case kClipsOption: return ParseCount("--clips", value, 1, o.max_clips);
    case kIterationsOption: return ParseCount("--iterations", value, 0, o.training.max_updates);
    case kRoundsOption: return ParseCount("--rounds", value, 1, o.training.rounds);
    case kEffortOption:
      return ParseCount("--effort", value, VQF_EFFORT_MIN, o.training.candidates, VQF_EFFORT_MAX, "a candidate count");
    case kShardsOption: return ParseCount("--shards", value, 1, o.shards, vqf::train::kMaxShards);
    case kLauncherOption: o.launcher = value; return true;
    case kWorkOption: o.work = value; return true;
    case kShardJobOption: o.shard_job = value; return true;
    case 'j':
      // Bounded as vqfenc's: a thread each, and a million of them end the
      // process when the system refuses one.
      if (!ParseCount("-j", value, 0, o.training.threads, vqf::tools::kMaxWorkers, "a thread count")) return false;
      o.training.threads = vqf::tools::WorkersFor(o.training.threads);
      return true;
    default: return false;
  }
}

// Returns -1 to go on, else the exit status.
int ParseOptions(int argc, char **argv, Options &o) {
  // Read from the start every time: a shard job parses the driver's
  // arguments after its own.
  const vqf::tools::OptionTable table{"vqftrain", ":o:j:qh", kLongOptions, kVersionOption};
  const int status = vqf::tools::ReadOptions(argc, argv, table, PrintUsage, std::string(kVersion) + "\n",
                                             [&o](int c, const char *value) { return TakeOption(c, value, o); });
  if (status >= 0) return status;
  for (int i = optind; i < argc; ++i) o.files.emplace_back(argv[i]);
  if (!o.shard_job.empty()) {
    if (o.work.empty()) return vqf::tools::UsageError("vqftrain", "--shard-job needs --work");
    return -1;
  }
  if (o.shards == 0 && (!o.launcher.empty() || !o.work.empty()))
    return vqf::tools::UsageError("vqftrain", "--launcher and --work go with --shards N");
  if (o.corpus.empty() && o.files.empty())
    return vqf::tools::UsageError("vqftrain", "no clips: give --corpus DIR or the files to train on");
  if (o.output.empty()) return vqf::tools::UsageError("vqftrain", "no output: give -o OUT.cdb");
  if (o.records.empty())
    for (int i = 0; i < vqf::kModeCount; ++i) o.records.push_back(i);
  o.command_line = std::filesystem::path(argv[0]).filename().string();
  for (int i = 1; i < argc; ++i) o.command_line += " " + std::string(argv[i]);
  o.arguments.assign(argv + 1, argv + argc);
  if (o.shards > 0 && o.work.empty()) o.work = o.output + ".work";
  return -1;
}

std::vector<std::string> WavFiles(const std::filesystem::path &dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".wav") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The clips of a rate chosen for training, in their order: the corpus's
// mono and stereo folders by name, then the listed files; every
// hold_out-th of each folder and of the list validates, at most max_clips
// of each kind.
struct ClipChoice {
  std::string path;
  bool validation = false;
};

bool IsValidation(const Options &o, std::size_t i) {
  return o.hold_out > 0 && static_cast<int>(i % o.hold_out) == o.hold_out - 1;
}

void ChooseFrom(const Options &o, const std::vector<std::string> &files, std::vector<ClipChoice> &chosen) {
  int taken[2] = {0, 0};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool validation = IsValidation(o, i);
    if (o.max_clips > 0 && taken[validation] >= o.max_clips) continue;
    ++taken[validation];
    chosen.push_back({files[i], validation});
  }
}

bool ChooseClips(const Options &o, int rate_hz, std::vector<ClipChoice> &chosen, std::string &error) {
  chosen.clear();
  if (!o.corpus.empty())
    for (const char *layout : {"mono", "stereo"})
      ChooseFrom(o, WavFiles(std::filesystem::path(o.corpus) / std::to_string(rate_hz) / layout), chosen);
  ChooseFrom(o, o.files, chosen);
  if (chosen.empty()) error = "no clips at " + std::to_string(rate_hz) + " Hz";
  return !chosen.empty();
}

// Clips read at a rate, with the list the collection takes.
struct RateClips {
  std::vector<Clip> clips;
  vqf::train::ClipList list;
};

bool ReadClips(const std::vector<ClipChoice> &chosen, int rate_hz, RateClips &out, std::string &error) {
  out.clips.assign(chosen.size(), Clip{});
  out.list = vqf::train::ClipList{};
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!vqf::train::ReadClip(chosen[i].path, rate_hz, out.clips[i], error)) return false;
    out.list.clips.push_back(&out.clips[i]);
    out.list.validation.push_back(chosen[i].validation);
  }
  return true;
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
  if (!show) return nullptr;
  return [&r](int done, int total) {
    std::fprintf(stderr, "\rvqftrain: %d/%d clip %d/%d ", r.SamplingRateCode, r.BitratePerChannel, done, total);
    if (done == total) std::fprintf(stderr, "\r\033[K");
  };
}

std::string ClipName(const Options &o, const std::string &path) {
  if (o.corpus.empty()) return path;
  const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(o.corpus);
  return !relative.empty() && *relative.begin() != ".." ? relative.string() : path;
}

// The clips of a rate as the record lists them.
std::string ClipLines(const Options &o, int rate_hz, const std::vector<ClipChoice> &chosen) {
  std::string lines = "clips at " + std::to_string(rate_hz) + " Hz:\n";
  for (bool validation : {false, true}) {
    lines += validation ? "  validation:" : "  training:";
    for (const ClipChoice &c : chosen)
      if (c.validation == validation) lines += " " + ClipName(o, c.path);
    lines += "\n";
  }
  return lines;
}

std::string SummaryLines(const vqf::ModeRecord &r, const std::vector<std::string> &summary) {
  std::string lines = "tables of mode " + std::to_string(r.SamplingRateCode) + "/" +
                      std::to_string(r.BitratePerChannel) + " (weighted signal-to-error ratio at the lowest error):\n";
  for (const std::string &line : summary) lines += "  " + line + "\n";
  return lines;
}

int RateOf(int record_index) { return static_cast<int>(vqf::ModeRecordAt(record_index).SamplingFrequency); }

// Trains every mode of o.records in database, reading each rate's clips
// once; the passes go to log, what it used and reached to record.
bool TrainModes(const Options &o, std::vector<vqf::DatabaseMode> &database, std::FILE *log, std::string &record,
                std::string &error) {
  const bool show = !o.quiet && isatty(STDERR_FILENO);
  RateClips rate;
  std::vector<ClipChoice> chosen;
  int loaded_rate = 0;
  for (int record_index : o.records) {
    const vqf::ModeRecord &r = vqf::ModeRecordAt(record_index);
    const int rate_hz = RateOf(record_index);
    if (rate_hz != loaded_rate) {
      if (!ChooseClips(o, rate_hz, chosen, error) || !ReadClips(chosen, rate_hz, rate, error)) return false;
      record += ClipLines(o, rate_hz, chosen);
    }
    loaded_rate = rate_hz;
    std::vector<std::string> summary;
    if (!vqf::train::TrainMode(rate.list, record_index, o.training, database, log, ProgressLine(show, r), summary,
                               error))
      return false;
    record += SummaryLines(r, summary);
  }
  return true;
}

// What decides a training's result, so that a work directory goes on only
// with the training that left it there.
std::string ResultKey(const Options &o) {
  std::error_code ec;
  const vqf::train::TrainingOptions &t = o.training;
  std::ostringstream key;
  key << "directory " << std::filesystem::current_path(ec).string() << "\ncorpus " << o.corpus << "\nbase "
      << o.base << "\nhold-out " << o.hold_out << " clips " << o.max_clips << " updates " << t.max_updates
      << " rounds " << t.rounds << " candidates " << t.candidates << " tuned " << t.tuned << " tables " << t.lsp
      << t.peak << t.shapes << t.bark << "\nmodes";
  for (int r : o.records) key << " " << r;
  for (const std::string &f : o.files) key << "\nfile " << f;
  return key.str();
}

// The absolute name of this program, which every shard job runs.
std::string ThisProgram() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("vqftrain") : self.string();
}

// Where a sharded training starts: a fresh state, or the one the work
// directory keeps from a driver that stopped.
bool StartState(const Options &o, const std::vector<vqf::DatabaseMode> &database, std::FILE *log,
                vqf::train::DriverState &state, std::string &error) {
  std::error_code ec;
  std::filesystem::create_directories(o.work, ec);
  if (ec) {
    error = "cannot make the work directory " + o.work + ": " + ec.message();
    return false;
  }
  bool found = false;
  if (!vqf::train::ReadDriverState(o.work, o.records, o.training, state, found, error)) return false;
  if (found && state.key != ResultKey(o)) {
    error = o.work + " holds the work of another training (give another --work, or remove it)";
    return false;
  }
  if (found) {
    std::fprintf(log, "going on from %s at mode %zu of %zu, pass %d\n", o.work.c_str(), state.mode_position + 1,
                 o.records.size(), state.in_mode ? state.progress.next_pass : 0);
  } else {
    state.key = ResultKey(o);
    state.database = database;
  }
  return vqf::train::WriteJobFile(o.work, o.arguments, error);
}

// TrainModes through shard jobs, keeping the progress in the work
// directory after every pass and every mode.
bool TrainModesThroughShards(const Options &o, std::vector<vqf::DatabaseMode> &database, std::FILE *log,
                             std::string &record, std::string &error) {
  vqf::train::DriverState state;
  if (!StartState(o, database, log, state, error)) return false;
  const vqf::train::ShardPlan plan{o.shards, o.launcher, o.work, ThisProgram()};
  database = state.database;
  for (std::size_t position = state.mode_position; position < o.records.size(); ++position) {
    const int record_index = o.records[position];
    const int rate_hz = RateOf(record_index);
    std::vector<ClipChoice> chosen;
    if (!ChooseClips(o, rate_hz, chosen, error)) return false;
    std::vector<bool> validation;
    for (const ClipChoice &c : chosen) validation.push_back(c.validation);
    vqf::DatabaseMode *mode = vqf::train::FindMode(database, record_index);
    if (mode == nullptr) {
      error = "the database lacks a mode it should train";
      return false;
    }
    vqf::train::ModeProgress start = state.in_mode && state.mode_position == position
                                         ? state.progress
                                         : vqf::train::StartProgress(*mode, record_index, o.training);
    vqf::train::PassHooks hooks;
    hooks.collect = [&](int pass, const std::vector<uint8_t> &image, vqf::train::CollectedVectors &out,
                        std::string &message) {
      return vqf::train::CollectThroughShards(plan, record_index, pass, image, validation, log, out, message);
    };
    hooks.reached = [&](const vqf::train::ModeProgress &progress, std::string &message) {
      state.mode_position = position;
      state.in_mode = true;
      state.progress = progress;
      state.database = database;
      if (!vqf::train::WriteDriverState(o.work, state, message)) return false;
      vqf::train::RemovePassFiles(o.work, record_index, progress.next_pass - 1, o.shards);
      return true;
    };
    std::vector<std::string> summary;
    if (!vqf::train::TrainModeFrom(start, record_index, o.training, database, log, hooks, summary, error))
      return false;
    if (position == 0 || RateOf(o.records[position - 1]) != rate_hz) state.record_text += ClipLines(o, rate_hz, chosen);
    state.record_text += SummaryLines(vqf::ModeRecordAt(record_index), summary);
    state.mode_position = position + 1;
    state.in_mode = false;
    state.database = database;
    if (!vqf::train::WriteDriverState(o.work, state, error)) return false;
  }
  record += state.record_text;
  return true;
}

// A shard job: the driver's arguments from the job file, then the pass's
// share of clips.
int RunShardJob(const Options &own) {
  std::string error, directory;
  vqf::train::ShardJob job;
  std::vector<std::string> arguments;
  if (!vqf::train::ParseShardJob(own.shard_job, job)) {
    std::fprintf(stderr, "vqftrain: --shard-job %s is not RECORD:PASS:SHARD:SHARDS\n", own.shard_job.c_str());
    return vqf::tools::kUsageStatus;
  }
  if (!vqf::train::ReadJobFile(own.work, directory, arguments, error) || ::chdir(directory.c_str()) != 0) {
    std::fprintf(stderr, "vqftrain: %s\n", error.empty() ? ("cannot enter " + directory).c_str() : error.c_str());
    return 1;
  }
  std::vector<char *> argv{const_cast<char *>("vqftrain")};
  for (std::string &a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  Options o;
  if (ParseOptions(static_cast<int>(argv.size() - 1), argv.data(), o) >= 0) return vqf::tools::kUsageStatus;
  std::vector<ClipChoice> all, share;
  std::vector<std::size_t> indices;
  if (!ChooseClips(o, RateOf(job.record), all, error)) {
    std::fprintf(stderr, "vqftrain: %s\n", error.c_str());
    return 1;
  }
  for (std::size_t i = static_cast<std::size_t>(job.shard); i < all.size(); i += static_cast<std::size_t>(job.shards)) {
    share.push_back(all[i]);
    indices.push_back(i);
  }
  RateClips rate;
  if (!ReadClips(share, RateOf(job.record), rate, error) ||
      !vqf::train::RunShardJob(own.work, job, rate.list, indices, all.size(), o.training, error)) {
    std::fprintf(stderr, "vqftrain: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

void RecordSettings(const Options &o, std::ostream &record) {
  const vqf::train::TrainingOptions &t = o.training;
  record << "command: " << o.command_line << "\n"
         << "started from: " << (o.base.empty() ? "the bootstrap database" : o.base) << "\n"
         << "settings: at most " << t.max_updates << " updates per table, " << t.rounds
         << " alternations of a pair's books per update, a table stops when its error falls by less than "
         << 100 * t.min_improvement << " %, " << t.candidates << " search candidates, " << (t.tuned ? "tuned" : "reference")
         << " encoder choices, "
         << (o.hold_out > 0 ? "one clip in " + std::to_string(o.hold_out) + " validates" : "no validation clips")
         << (o.max_clips > 0 ? ", at most " + std::to_string(o.max_clips) + " clips of each kind" : "") << ", "
         << t.threads << " threads (the result does not depend on them)\n";
}

// The files read: the listed clips, the corpus clips of every rate trained
// and the starting database.
std::vector<std::string> InputsOf(const Options &o) {
  std::vector<std::string> inputs = o.files;
  if (!o.corpus.empty()) {
    std::vector<int> rates;
    for (int record : o.records) rates.push_back(static_cast<int>(vqf::ModeRecordAt(record).SamplingFrequency));
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    for (int rate_hz : rates)
      for (const char *layout : {"mono", "stereo"})
        for (std::string &clip : WavFiles(std::filesystem::path(o.corpus) / std::to_string(rate_hz) / layout))
          inputs.push_back(std::move(clip));
  }
  if (!o.base.empty()) inputs.push_back(o.base);
  return inputs;
}

bool CorpusUsable(const Options &o, std::string &error) {
  if (o.corpus.empty()) return true;
  struct stat st {};
  if (::stat(o.corpus.c_str(), &st) != 0) {
    error = errno == ENOENT ? "the corpus directory " + o.corpus + " is missing"
                            : o.corpus + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) error = "the corpus " + o.corpus + " is not a directory";
  return S_ISDIR(st.st_mode);
}

// What the trainer writes: the database; its record, when the database is
// a file (one sent to a device or a pipe has no file to describe); and the
// pass file, beside the database or, for a database that is no file, in
// the temporary directory.
struct Outputs {
  vqf::tools::OutputFile database;
  vqf::tools::OutputFile record;
  std::string record_path;
  vqf::tools::TemporaryFile pass;
};

bool OpenOutputs(const Options &o, Outputs &out, std::string &error) {
  using Kind = vqf::tools::OutputFile::Kind;
  if (!out.database.Open(o.output, InputsOf(o), error)) {
    error = o.output + ": " + error;
    return false;
  }
  const bool is_file = out.database.kind() == Kind::kReplaced;
  if (is_file) {
    out.record_path = o.output + ".txt";
    if (!out.record.Open(out.record_path, InputsOf(o), error)) {
      error = out.record_path + ": " + error;
      return false;
    }
  }
  const char *tmpdir = std::getenv("TMPDIR");
  const std::string directory = is_file ? out.database.directory() : tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp";
  const std::string hint = std::filesystem::path(out.database.final_name()).filename().string();
  if (!out.pass.Create(directory, hint.empty() ? "vqftrain" : hint, ".pass", error)) {
    error = "cannot create a pass file in " + directory + ": " + error;
    return false;
  }
  return true;
}

// The identity of every mode's tables, one line each.
std::string IdentityLines(const std::vector<vqf::DatabaseMode> &database) {
  std::string lines;
  for (const vqf::DatabaseMode &mode : database) {
    char line[64];
    std::snprintf(line, sizeof line, "  %d/%d %s\n", mode.rate_code, mode.bitrate_per_channel,
                  vqf::IdentityText(vqf::DatabaseModeIdentity(mode)).text);
    lines += line;
  }
  return lines;
}

// The database and its record, each written whole before either is
// renamed into place, so that a disk with room for one of them leaves
// neither (the record goes first: a database that cannot follow takes it
// away again). False with a message.
bool CommitOutputs(const std::string &database_name, const std::vector<uint8_t> &database, const std::string &record,
                   Outputs &out, std::string &error) {
  const bool has_record = !out.record_path.empty();
  if (!vqf::tools::WriteAll(out.database.fd(), database.data(), database.size())) {
    error = "cannot write " + database_name + ": " + std::strerror(errno);
    return false;
  }
  if (has_record && !vqf::tools::WriteAll(out.record.fd(), record.data(), record.size())) {
    error = "cannot write " + out.record_path + ": " + std::strerror(errno);
    return false;
  }
  if (has_record && !out.record.Commit(error)) {
    error = "cannot write " + out.record_path + ": " + error;
    return false;
  }
  if (!out.database.Commit(error)) {
    if (has_record) ::unlink(out.record.final_name().c_str());
    error = "cannot write " + database_name + ": " + error;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const int closed_descriptors = vqf::tools::HoldStandardDescriptors();
  vqf::tools::WarnAboutSimdSetting("vqftrain");
  Options o;
  if (const int status = ParseOptions(argc, argv, o); status >= 0) return status;
  if (!o.shard_job.empty()) return RunShardJob(o);
  std::string error;
  std::vector<vqf::DatabaseMode> database;
  Outputs outputs;
  if (!CorpusUsable(o, error) || !StartingDatabase(o, database, error) || !OpenOutputs(o, outputs, error)) {
    std::fprintf(stderr, "vqftrain: %s\n", error.c_str());
    return 1;
  }
  o.training.scratch_path = outputs.pass.path();
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> discard(o.quiet ? std::fopen("/dev/null", "we") : nullptr,
                                                           std::fclose);
  // A database sent to standard output, a device or a pipe keeps standard
  // output free of the pass lines.
  const bool database_is_file = outputs.database.kind() == vqf::tools::OutputFile::Kind::kReplaced;
  std::FILE *log = discard != nullptr ? discard.get() : database_is_file ? stdout : stderr;
  if ((log == stdout && (closed_descriptors & (1 << STDOUT_FILENO)) != 0) ||
      (log == stderr && (closed_descriptors & (1 << STDERR_FILENO)) != 0)) {
    std::fprintf(stderr, "vqftrain: standard %s is closed: the pass log cannot be written (-q trains without it)\n",
                 log == stdout ? "output" : "error");
    return 1;
  }
  std::ostringstream record;
  record << std::filesystem::path(o.output).filename().string() << ": codebook database made by " << kVersion
         << "\n";
  RecordSettings(o, record);
  const auto begin = std::chrono::steady_clock::now();
  std::string modes;
  const bool trained = o.shards > 0 ? TrainModesThroughShards(o, database, log, modes, error)
                                    : TrainModes(o, database, log, modes, error);
  record << modes;
  outputs.pass.Remove();
  if (!trained) {
    std::fprintf(stderr, "vqftrain: %s\n", error.c_str());
    return 1;
  }
  const std::vector<uint8_t> serialised = vqf::SerializeCodebookDatabase(database);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  char line[64];
  std::snprintf(line, sizeof line, "trained in %.0f s\n", took.count());
  record << line;
  const std::string identities = IdentityLines(database);
  record << "identities of the tables (rate code/kbit/s per channel, then the identity files name):\n" << identities;
  const std::string text = record.str();
  // A log that could not be written (a full disk, a reader gone) fails the
  // run as an output would.
  if (std::fflush(log) != 0 || std::ferror(log)) {
    std::fprintf(stderr, "vqftrain: cannot write the pass log: %s\n", std::strerror(errno));
    return 1;
  }
  if (!CommitOutputs(o.output, serialised, text, outputs, error)) {
    std::fprintf(stderr, "vqftrain: %s\n", error.c_str());
    return 1;
  }
  if (o.shards > 0) vqf::train::RemoveWork(o.work);
  if (!o.quiet) std::fprintf(log, "identities of the tables:\n%s", identities.c_str());
  if (!o.quiet && outputs.record_path.empty())
    std::fprintf(log, "wrote %s (%zu bytes) in %.1f s\n", o.output.c_str(), serialised.size(), took.count());
  else if (!o.quiet)
    std::fprintf(log, "wrote %s (%zu bytes) and %s (%zu bytes) in %.1f s\n", o.output.c_str(), serialised.size(),
                 outputs.record_path.c_str(), text.size(), took.count());
  return 0;
}

