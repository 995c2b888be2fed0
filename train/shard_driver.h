// A training spread over shard jobs. Each pass of a mode writes its
// database to the work directory, runs one job per shard through the
// launcher (any command that runs another command: env, srun, ssh host,
// GNU parallel), each job encodes every shards-th clip from its number on
// and writes their vectors to a statistics file, and the driver merges the
// files clip by clip in clip order, so that the tables learn exactly what
// one process would have given them. A job that fails, or ends without a
// whole statistics file, is run again alone, up to kShardAttempts times.
// After every pass the driver keeps its progress in the work directory; a
// driver started again on it goes on from the pass it reached.
//
// The work directory holds, all written whole or not at all:
//   job                   the driver's directory and arguments, for the jobs
//   state                 the progress: mode, pass, tables, the record so far
//   m<R>-p<P>.cdb         pass P's database for mode record R
//   m<R>-p<P>-s<K>of<N>.stats, .log   shard K's vectors and messages
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "train/mode_training.h"

namespace vqf::train {

constexpr int kShardAttempts = 3;
// The driver holds every statistics file of a pass open while it merges.
constexpr int kMaxShards = 512;

struct ShardPlan {
  int shards = 1;
  std::string launcher;  // a command prefix for the shell; empty: the job runs as it is
  std::string work;      // a directory every job sees under this name
  std::string program;   // the trainer, as every job runs it
};

// What a shard job is told: the pass and its share.
struct ShardJob {
  int record = 0;
  int pass = 0;
  int shard = 0;
  int shards = 1;
};

// "R:P:K:N", as the driver passes it; false for anything else.
bool ParseShardJob(const std::string &text, ShardJob &job);

std::string PassDatabasePath(const std::string &work, int record, int pass);
std::string StatisticsPath(const std::string &work, const ShardJob &job);

// The job file: the directory the driver runs in and its arguments
// (argv[1..]), which the jobs parse as the driver did.
bool WriteJobFile(const std::string &work, const std::vector<std::string> &arguments, std::string &error);
bool ReadJobFile(const std::string &work, std::string &directory, std::vector<std::string> &arguments,
                 std::string &error);

// A shard job's work: encodes its share of clips (clips[i] has index
// indices[i] among all `total` clips of the pass) with the pass's
// database and writes the statistics file.
bool RunShardJob(const std::string &work, const ShardJob &job, const ClipList &clips,
                 const std::vector<std::size_t> &indices, std::size_t total, const TrainingOptions &options,
                 std::string &error);

// The driver's side of a pass: writes the pass's database, runs the jobs
// whose statistics are not there yet, and merges all of them into out.
// total: the clips of the pass; validation: alongside them.
bool CollectThroughShards(const ShardPlan &plan, int record, int pass, const std::vector<uint8_t> &image,
                          const std::vector<bool> &validation, std::FILE *log, CollectedVectors &out,
                          std::string &error);

// Removes what a pass left in the work directory once its progress is kept.
void RemovePassFiles(const std::string &work, int record, int pass, int shards);

// The driver's progress: the position in its list of modes, the progress
// of that mode (when it has begun), the database and the record so far.
// key: the settings that decide the result, so that a work directory is
// never taken up by another training.
struct DriverState {
  std::string key;
  std::size_t mode_position = 0;
  bool in_mode = false;
  ModeProgress progress;
  std::vector<DatabaseMode> database;
  std::string record_text;
};

bool WriteDriverState(const std::string &work, const DriverState &state, std::string &error);
// False with error when the state is there but cannot be used; found tells
// whether there was one. The progress is read into the shape of `shape`
// (StartProgress of the mode), which it must match.
bool ReadDriverState(const std::string &work, const std::vector<int> &records, const TrainingOptions &options,
                     DriverState &state, bool &found, std::string &error);

// Removes the work directory's files (and the directory, when that leaves
// it empty) once the training is written.
void RemoveWork(const std::string &work);

}  // namespace vqf::train
