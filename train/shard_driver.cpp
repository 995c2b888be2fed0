/*
 * Runs a training pass as separate shell commands and joins their results in clip order.
 * CollectThroughShards puts the pass's database in the work directory, starts a command for each
 * shard that has no usable statistics, and then reads the finished files in turn; RunShardJob is
 * the other end, which encodes one share and writes one such file. The two sides exchange their
 * data through files, so a header and an end tag decide whether a result counts. The state
 * functions keep the tables between passes, and saved progress can be read only into tables
 * already shaped from its database.
 */
#include "train/shard_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include "tools/output_file.h"
#include "tools/signal_cleanup.h"
#include "train/database_file.h"
#include "train/vector_file.h"

namespace vqf::train {
namespace {

// The first word of each file: its kind, and through its bytes the byte
// order it was written in.
constexpr uint64_t kStatisticsTag = 0x3153544154534656ull;  // "VFSTATS1" read little-endian
constexpr uint64_t kStateTag = 0x3145544154534656ull;       // "VFSTATE1"
// Written last, so a statistics file that was cut short does not end in it and OpenExpected
// refuses it.
constexpr uint64_t kEndTag = 0x444e455354415453ull;

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string Quoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The common start of a pass's file names, such as m3-p2 for record 3 and pass 2. RemoveWork
// recognises files by this form, so the two must change together.
std::string PassStem(const std::string &work, int record, int pass) {
  return work + "/m" + std::to_string(record) + "-p" + std::to_string(pass);
}

std::string LogPath(const std::string &work, const ShardJob &job) {
  std::string path = StatisticsPath(work, job);
  // Cuts off the six characters of ".stats"; a different ending in StatisticsPath needs a
  // different count here.
  return path.replace(path.size() - 6, 6, ".log");
}

// The command line of one job: the launcher, then the trainer told its share.
std::string JobLine(const ShardPlan &plan, const ShardJob &job) {
  // The launcher goes in unquoted so that the shell splits it into a command and its arguments,
  // while the paths are quoted and stay whole. The four numbers stand in the order that
  // ParseShardJob reads.
  std::string line = plan.launcher.empty() ? "" : plan.launcher + " ";
  return line + Quoted(plan.program) + " --work " + Quoted(plan.work) + " --shard-job " +
         std::to_string(job.record) + ":" + std::to_string(job.pass) + ":" + std::to_string(job.shard) + ":" +
         std::to_string(job.shards);
}

// In the worker: the job's standard input is one line with its shard
// number (GNU parallel -N0 then runs it once), its outputs go to its log,
// and VQF_SHARD / VQF_SHARDS tell a launcher which share it runs (to pick
// a host, say).
int ExecJob(const std::string &line, const std::string &log, const ShardJob &job) {
  int in[2];
  if (::pipe(in) != 0) return 126;
  const std::string number = std::to_string(job.shard) + "\n";
  // Nobody reads the pipe yet, but a short number fits its buffer, so the write does not block.
  // Closing the write end afterwards lets the job see the end of its input after this one line.
  if (::write(in[1], number.data(), number.size()) != static_cast<ssize_t>(number.size())) return 126;
  ::close(in[1]);
  // Truncating drops the messages of an earlier attempt, so LastLine reports on the latest one.
  // The descriptor closes on exec, but the copies that dup2 makes on the standard streams stay
  // open.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0 || ::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0)
    return 126;
  ::setenv("VQF_SHARD", std::to_string(job.shard).c_str(), 1);
  ::setenv("VQF_SHARDS", std::to_string(job.shards).c_str(), 1);
  ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
  // Reached only when the shell could not be started; a failure in the preparation above gives 126
  // instead.
  return 127;
}

// Seven fields of the same 64-bit type leave no padding between them, which lets OpenExpected
// compare two headers with memcmp. A field of another size would break that.
struct StatisticsHeader {
  uint64_t record, pass, shard, shards, digest, total, clips;
};

// The field order here must match ReadHeader, as the file holds bare words without names.
void WriteHeader(const StatisticsHeader &h, ByteWriter &out) {
  out.Word(kStatisticsTag);
  for (uint64_t w : {h.record, h.pass, h.shard, h.shards, h.digest, h.total, h.clips}) out.Word(w);
}

bool ReadHeader(ByteReader &in, StatisticsHeader &h) {
  uint64_t tag = 0;
  return in.Word(tag) && tag == kStatisticsTag && in.Word(h.record) && in.Word(h.pass) && in.Word(h.shard) &&
         in.Word(h.shards) && in.Word(h.digest) && in.Word(h.total) && in.Word(h.clips);
}

// The clips of shard k of n among total: k, k + n, k + 2n, ...
uint64_t ShareSize(uint64_t total, uint64_t k, uint64_t n) { return total > k ? (total - k + n - 1) / n : 0; }

// A statistics file as the pass expects it, read as it is merged; its
// reader stands at the first clip and stops short of the end tag.
struct OpenStatistics {
  OpenStatistics() = default;
  // The object owns its descriptor; a copy would close the same one twice.
  OpenStatistics(const OpenStatistics &) = delete;
  OpenStatistics &operator=(const OpenStatistics &) = delete;
  ~OpenStatistics() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  uint64_t size = 0;
  ByteReader reader{nullptr, 0};
};

// Accepts a file only if it ends in the end tag and its header names exactly this job, database
// and clip count. The clips themselves are not looked at here; the merge checks them as it reads.
// On failure the descriptor may still be open in file, and its destructor closes it.
bool OpenExpected(const std::string &path, const ShardJob &job, uint64_t digest, std::size_t total,
                  OpenStatistics &file) {
  file.Close();
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Sixteen bytes are the two tags alone; anything smaller is refused before 8 is taken from the
  // size below.
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) return false;
  file.size = static_cast<uint64_t>(st.st_size);
  uint64_t end = 0;
  // pread leaves the file offset where it was, at the start, so looking at the end first does not
  // disturb the reading of the header.
  if (::pread(file.fd, &end, sizeof end, st.st_size - 8) != 8 || end != kEndTag) return false;
  file.reader = ByteReader(file.fd, file.size - 8);
  StatisticsHeader h{};
  if (!ReadHeader(file.reader, h)) return false;
  // The digest ties the file to the exact database bytes, and the shard count to the way the clips
  // were split. Leftovers from another database or another split therefore do not match and are
  // made again.
  const StatisticsHeader want{static_cast<uint64_t>(job.record), static_cast<uint64_t>(job.pass),
                              static_cast<uint64_t>(job.shard),  static_cast<uint64_t>(job.shards),
                              digest,                            total,
                              ShareSize(total, job.shard, job.shards)};
  return std::memcmp(&h, &want, sizeof h) == 0;
}

bool Usable(const std::string &path, const ShardJob &job, uint64_t digest, std::size_t total) {
  OpenStatistics file;
  return OpenExpected(path, job, digest, total, file);
}

// Gives the last line for an error message, or nothing if the log is unreadable or empty. Line
// ends at the tail are dropped first, or the last line would come out empty; a carriage return
// also counts as a line end.
std::string LastLine(const std::string &path) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) return "";
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t cut = text.find_last_of("\r\n");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

std::string Ending(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "an unknown end";
}

// Runs the jobs at once (at most kMaxWorkers at a time); gives the raw
// wait status of each, by shard.
bool RunJobs(const ShardPlan &plan, const std::vector<ShardJob> &jobs, std::map<int, int> &ended,
             std::string &error) {
  std::map<pid_t, int> running;
  std::size_t next = 0;
  while (next < jobs.size() || !running.empty()) {
    // Fills the free places before waiting, so a new job starts as soon as another ends.
    while (next < jobs.size() && running.size() < static_cast<std::size_t>(tools::kMaxWorkers)) {
      const ShardJob &job = jobs[next++];
      const std::string line = JobLine(plan, job), log = LogPath(plan.work, job);
      const pid_t pid = tools::StartWorker([&] { return ExecJob(line, log, job); });
      if (pid < 0) {
        error = std::string("cannot start a shard job: ") + std::strerror(errno);
        return false;
      }
      running[pid] = job.shard;
    }
    int status = 0;
    const pid_t pid = tools::AwaitWorker(status);
    // With no worker left to wait for, the loop gives up. Jobs without an entry in ended are then
    // described as having "no end" by the caller.
    if (pid < 0) break;
    const auto it = running.find(pid);
    // A process that is not one of these jobs is passed over and takes no place in the count.
    if (it == running.end()) continue;
    // A bad status is recorded but is no error here: the caller judges a job by its statistics
    // file.
    ended[it->second] = status;
    running.erase(it);
  }
  return true;
}

}  // namespace

bool ParseShardJob(const std::string &text, ShardJob &job) {
  // Catches anything after the fourth number: "1:2:0:4" converts four items and passes, "1:2:0:4x"
  // converts five and is refused.
  char tail = 0;
  return std::sscanf(text.c_str(), "%d:%d:%d:%d%c", &job.record, &job.pass, &job.shard, &job.shards, &tail) == 4 &&
         job.record >= 0 && job.record < kModeCount && job.pass >= 0 && job.shards >= 1 && job.shard >= 0 &&
         job.shard < job.shards;
}

std::string PassDatabasePath(const std::string &work, int record, int pass) {
  return PassStem(work, record, pass) + ".cdb";
}

std::string StatisticsPath(const std::string &work, const ShardJob &job) {
  return PassStem(work, job.record, job.pass) + "-s" + std::to_string(job.shard) + "of" + std::to_string(job.shards) +
         ".stats";
}

bool WriteJobFile(const std::string &work, const std::vector<std::string> &arguments, std::string &error) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) {
    error = "cannot tell the current directory: " + ec.message();
    return false;
  }
  ByteWriter out;
  out.Text(here.string());
  // The count goes before the arguments so that ReadJobFile knows how many texts to take.
  out.Word(arguments.size());
  for (const std::string &a : arguments) out.Text(a);
  return ReplaceFile(work + "/job", out.bytes(), error);
}

bool ReadJobFile(const std::string &work, std::string &directory, std::vector<std::string> &arguments,
                 std::string &error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(work + "/job", bytes)) {
    error = work + "/job cannot be read";
    return false;
  }
  ByteReader in(bytes.data(), bytes.size());
  std::size_t count = 0;
  bool ok = in.Text(directory) && in.Count(count, 100000, 8);
  // On a bad count the list is emptied, so the loop below has nothing to read. Once one text
  // fails, ok stays false and the rest are not tried.
  arguments.assign(ok ? count : 0, "");
  for (std::string &a : arguments) ok = ok && in.Text(a);
  // Bytes left over after the last argument also count as damage.
  if (!ok || !in.at_end()) error = work + "/job is damaged";
  return ok && in.at_end();
}

// The result appears under its final name only by the rename at the end, so a job that stops
// earlier leaves no file that the driver could take for a whole one.
bool RunShardJob(const std::string &work, const ShardJob &job, const ClipList &clips,
                 const std::vector<std::size_t> &indices, std::size_t total, const TrainingOptions &options,
                 std::string &error) {
  const std::string database = PassDatabasePath(work, job.record, job.pass);
  // The image is read here for its digest, which the driver compares with that of its own copy;
  // the encoding below is given the path.
  std::vector<uint8_t> image;
  if (!ReadWholeFile(database, image)) {
    error = database + " cannot be read";
    return false;
  }
  // Checked before the encoding, since the driver expects this same count in the header and would
  // refuse the finished file.
  if (indices.size() != ShareSize(total, job.shard, job.shards)) {
    error = "the shard's share does not match the pass";
    return false;
  }
  const std::string path = StatisticsPath(work, job);
  tools::TemporaryFile temporary;
  // The temporary file lies in the work directory itself, so the final rename stays within one
  // directory.
  if (!temporary.Create(work, std::filesystem::path(path).filename().string(), ".part", error)) return false;
  ByteWriter out(temporary.fd());
  WriteHeader({static_cast<uint64_t>(job.record), static_cast<uint64_t>(job.pass), static_cast<uint64_t>(job.shard),
               static_cast<uint64_t>(job.shards), BytesDigest(image), total, indices.size()},
              out);
  const ClipConsumer keep = [&](std::size_t clip, const TableVectors &vectors, std::string &) {
    // Turns the position within the share into the index within the pass: for shard 1 of 4,
    // position 2 is clip 9. The merge checks this number, so the clips must arrive in order.
    out.Word(indices[clip]);
    WriteTableVectors(vectors, out);
  };
  if (!CollectInOrder(clips, job.record, database, options.candidates, options.threads, nullptr, keep, error,
                      options.tuned))
    return false;
  out.Word(kEndTag);
  // The flush comes before the rename, so a write error is reported while the final name is still
  // untouched.
  if (!out.Flush()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return temporary.RenameTo(path, error);
}

bool CollectThroughShards(const ShardPlan &plan, int record, int pass, const std::vector<uint8_t> &image,
                          const std::vector<bool> &validation, std::FILE *log, CollectedVectors &out,
                          std::string &error) {
  const std::string database = PassDatabasePath(plan.work, record, pass);
  std::vector<uint8_t> present;
  // An identical database is left alone, which lets a restarted driver go on with the files
  // already there; a missing or different one is replaced.
  if ((!ReadWholeFile(database, present) || present != image) && !ReplaceFile(database, image, error)) return false;
  const uint64_t digest = BytesDigest(image);
  const std::size_t total = validation.size();
  // Statistics that survive from an earlier run of the driver and still match are reused, so after
  // an interruption only the open shards run.
  std::vector<ShardJob> missing;
  for (int k = 0; k < plan.shards; ++k) {
    const ShardJob job{record, pass, k, plan.shards};
    if (!Usable(StatisticsPath(plan.work, job), job, digest, total)) missing.push_back(job);
  }
  // Each round runs just the shards still without usable statistics. The loop ends when none is
  // missing, or with an error once a shard has failed in round kShardAttempts.
  for (int attempt = 1; !missing.empty(); ++attempt) {
    std::map<int, int> ended;
    if (!RunJobs(plan, missing, ended, error)) return false;
    std::vector<ShardJob> failed;
    for (const ShardJob &job : missing) {
      // The file decides, not the exit status: a launcher may report failure for a job that
      // finished, or success for one that did not.
      if (Usable(StatisticsPath(plan.work, job), job, digest, total)) continue;
      const std::string why = ended.count(job.shard) ? Ending(ended[job.shard]) : "no end";
      const std::string said = LastLine(LogPath(plan.work, job));
      if (attempt == kShardAttempts) {
        error = "shard " + std::to_string(job.shard) + " of pass " + std::to_string(pass) + " failed " +
                std::to_string(attempt) + " times (" + why + (said.empty() ? "" : ": " + said) + "; see " +
                LogPath(plan.work, job) + ")";
        return false;
      }
      std::fprintf(log, "shard %d of pass %d ended without its statistics (%s), running it again\n", job.shard, pass,
                   why.c_str());
      failed.push_back(job);
    }
    missing = failed;
  }
  // Clip i is in shard i mod shards: taking one clip from each file in
  // turn gives the clips in order.
  const auto merge_begin = std::chrono::steady_clock::now();
  // Created at full size because OpenStatistics cannot be copied or moved, so the vector could not
  // grow later.
  std::vector<OpenStatistics> files(static_cast<std::size_t>(plan.shards));
  // All files are opened and checked again before the merge begins, because they may have changed
  // since the jobs ended. Each then keeps its own read position.
  for (int k = 0; k < plan.shards; ++k)
    if (!OpenExpected(StatisticsPath(plan.work, {record, pass, k, plan.shards}), {record, pass, k, plan.shards},
                      digest, total, files[static_cast<std::size_t>(k)])) {
      error = StatisticsPath(plan.work, {record, pass, k, plan.shards}) + " went away or changed";
      return false;
    }
  uint64_t bytes = 0;
  for (const OpenStatistics &file : files) bytes += file.size;
  out = CollectedVectors{};
  out.clips = total;
  for (std::size_t i = 0; i < total; ++i) {
    // With four shards, clip 9 comes from file 1 as its third entry, after clips 1 and 5.
    OpenStatistics &file = files[i % static_cast<std::size_t>(plan.shards)];
    uint64_t index = 0;
    TableVectors vectors;
    // The stored index must equal the clip's place in the pass; a file with its clips out of order
    // would otherwise put vectors into the wrong set without notice.
    if (!file.reader.Word(index) || index != i || !ReadTableVectors(file.reader, vectors)) {
      error = StatisticsPath(plan.work, {record, pass, static_cast<int>(i % plan.shards), plan.shards}) +
              " is damaged at clip " + std::to_string(i);
      return false;
    }
    // The split into training and validation is made only here; the jobs encode both kinds alike.
    AppendTableVectors(vectors, validation[i] ? out.validation : out.training);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - merge_begin;
  std::fprintf(log, "pass %d: %d statistics files, %.1f MB, read and merged in %.2f s\n", pass, plan.shards,
               static_cast<double>(bytes) / 1e6, took.count());
  return true;
}

// The shard count is part of the file names, so it must be the one the pass ran with. Errors are
// ignored, and a file that is already gone does no harm.
void RemovePassFiles(const std::string &work, int record, int pass, int shards) {
  std::error_code ec;
  std::filesystem::remove(PassDatabasePath(work, record, pass), ec);
  for (int k = 0; k < shards; ++k) {
    const ShardJob job{record, pass, k, shards};
    std::filesystem::remove(StatisticsPath(work, job), ec);
    std::filesystem::remove(LogPath(work, job), ec);
  }
}

namespace {

template <typename Book>
void WriteTable(const TableProgress<Book> &t, void (*rows)(const Book &, ByteWriter &), ByteWriter &out) {
  rows(t.current, out);
  out.Doubles(&t.best_error, 1);
  out.Text(t.best_line);
  out.Word(t.active ? 1 : 0);
  // An infinite best error means that no best values exist yet, so none are written. ReadTable
  // makes the same test on the error it has just read, which keeps both in step.
  if (t.best_error != std::numeric_limits<double>::infinity()) rows(t.best, out);
}

// Reads a table into the shape that t has: every row set as long as t's
// (the best values' rows are empty while the table has no error yet).
template <typename Book>
bool ReadTable(ByteReader &in, bool (*rows)(ByteReader &, Book &), TableProgress<Book> &t) {
  uint64_t active = 0;
  // Copied before the rows are read, because the sizes in t.current are the only record of the
  // expected shape. The best values get the same shape, so their rows are checked against it too.
  const Book shape = t.current;
  t.best = shape;
  if (!rows(in, t.current) || !in.Doubles(&t.best_error, 1) || !in.Text(t.best_line) || !in.Word(active) ||
      active > 1)
    return false;
  if (t.best_error != std::numeric_limits<double>::infinity() && !rows(in, t.best)) return false;
  t.active = active == 1;
  return true;
}

// The size is noted first because reading replaces the vector. A table of another length is
// refused here, before code that relies on the row layout can use it.
bool SameSize(ByteReader &in, std::vector<float> &values) {
  const std::size_t want = values.size();
  return in.Floats(values) && values.size() == want;
}

void LspRows(const LspBook &b, ByteWriter &out) { out.Floats(b.rows); }
bool LspRowsIn(ByteReader &in, LspBook &b) { return SameSize(in, b.rows); }
// Both books go out one after the other, and PairRowsIn reads them in that order.
void PairRows(const PairBooks &b, ByteWriter &out) {
  out.Floats(b.rows[0]);
  out.Floats(b.rows[1]);
}
bool PairRowsIn(ByteReader &in, PairBooks &b) { return SameSize(in, b.rows[0]) && SameSize(in, b.rows[1]); }
void BarkRows(const BarkBook &b, ByteWriter &out) { out.Floats(b.rows); }
bool BarkRowsIn(ByteReader &in, BarkBook &b) { return SameSize(in, b.rows); }

// The order of the tables is the file format: lsp, peak, then shape and bark for each family in
// turn. ReadProgress must follow it exactly.
void WriteProgress(const ModeProgress &p, ByteWriter &out) {
  out.Word(static_cast<uint64_t>(p.next_pass));
  WriteTable(p.lsp, LspRows, out);
  WriteTable(p.peak, PairRows, out);
  for (int f = 0; f < kFamilies; ++f) {
    WriteTable(p.shape[f], PairRows, out);
    WriteTable(p.bark[f], BarkRows, out);
  }
}

bool ReadProgress(ByteReader &in, ModeProgress &p) {
  uint64_t pass = 0;
  // The limit on the pass number also makes sure that it fits the int it is converted to below.
  if (!in.Word(pass) || pass > 1000000 || !ReadTable(in, LspRowsIn, p.lsp) || !ReadTable(in, PairRowsIn, p.peak))
    return false;
  p.next_pass = static_cast<int>(pass);
  for (int f = 0; f < kFamilies; ++f)
    if (!ReadTable(in, PairRowsIn, p.shape[f]) || !ReadTable(in, BarkRowsIn, p.bark[f])) return false;
  return true;
}

}  // namespace

bool WriteDriverState(const std::string &work, const DriverState &state, std::string &error) {
  ByteWriter out;
  out.Word(kStateTag);
  out.Text(state.key);
  out.Word(state.mode_position);
  out.Word(state.in_mode ? 1 : 0);
  WriteDatabase(state.database, out);
  out.Text(state.record_text);
  // The progress comes last because its reader first needs the position and the database to build
  // tables of the right shape.
  if (state.in_mode) WriteProgress(state.progress, out);
  return ReplaceFile(work + "/state", out.bytes(), error);
}

bool ReadDriverState(const std::string &work, const std::vector<int> &records, const TrainingOptions &options,
                     DriverState &state, bool &found, std::string &error) {
  const std::string path = work + "/state";
  std::vector<uint8_t> bytes;
  found = ReadWholeFile(path, bytes);
  // A state file that cannot be read counts as none: the call succeeds with found false, and the
  // caller starts afresh.
  if (!found) return true;
  ByteReader in(bytes.data(), bytes.size());
  uint64_t tag = 0, position = 0, in_mode = 0;
  // A position equal to the number of records is valid and means that every mode is done, so the
  // limit is inclusive.
  bool ok = in.Word(tag) && tag == kStateTag && in.Text(state.key) && in.Word(position) &&
            position <= records.size() && in.Word(in_mode) && in_mode <= 1 && ReadDatabase(in, state.database) &&
            in.Text(state.record_text);
  state.mode_position = static_cast<std::size_t>(position);
  state.in_mode = in_mode == 1;
  if (ok && state.in_mode) {
    // Past the last mode there is no record to continue, so a state that claims to be inside a
    // mode there is treated as damaged, as is one whose database lacks the mode.
    const int record = state.mode_position < records.size() ? records[state.mode_position] : -1;
    const DatabaseMode *mode = record >= 0 ? FindMode(state.database, record) : nullptr;
    ok = mode != nullptr;
    // Must come before ReadProgress: it gives the tables the sizes that the stored rows are
    // checked against.
    if (ok) state.progress = StartProgress(*mode, record, options);
    ok = ok && ReadProgress(in, state.progress);
  }
  if (!ok || !in.at_end()) {
    error = path + " is damaged (remove the work directory to start again)";
    return false;
  }
  return true;
}

void RemoveWork(const std::string &work) {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(work, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names that the driver and its jobs use are removed: job, state, and an m followed by a
    // digit with "-p" somewhere after, such as m3-p2.cdb. Other files stay, and with them the
    // directory.
    const bool ours = name == "job" || name == "state" ||
                      (name.size() > 1 && name[0] == 'm' && std::isdigit(static_cast<unsigned char>(name[1])) &&
                       name.find("-p") != std::string::npos);
    if (ours) std::filesystem::remove(entry.path(), ec);
  }
  std::filesystem::remove(work, ec);  // only when empty
}

}  // namespace vqf::train
