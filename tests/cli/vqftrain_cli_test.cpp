// The trainer run as a user runs it: listed files of any rate and channel
// count, the database and its record, and the refusals.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "cli_support.h"

namespace vqf::test {
namespace {

std::string Trainer() { return VQFTRAIN_PATH; }

// Reads in binary mode, so two databases can be compared byte for byte. A path that cannot be
// opened gives an empty string rather than an error, so a comparison of two results says little
// unless at least one is known to be a real file.
std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TrainerCli : public ScratchDirectory {};

// Trains twice with the same arguments, once with the log and once with -q, then checks the
// database and the record written beside it. The three clips differ in rate and channel count, and
// the run has to take them together.
TEST_F(TrainerCli, TrainsOnListedFilesOfAnyRateAndRecordsHow) {
  const std::string a = ToneWav("a.wav", 48000, 2, 96000);
  const std::string b = ToneWav("b.wav", 32000, 1, 64000);
  const std::string c = ToneWav("c.wav", 8000, 3, 16000);
  const std::string out = Path("out.cdb");
  // With three clips listed, --hold-out 3 sets the third aside: the record is expected to name a
  // and b as training and c as validation.
  const std::string arguments = " --mode 8/8 --iterations 1 --hold-out 3 -o " + out + " " + a + " " + b + " " + c;
  const CommandResult run = RunShell(Trainer() + arguments + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("8/8  lsp pass 0"), std::string::npos) << run.output;
  // -q: the same database, not a word.
  const std::string trained_loud = ReadText(out);
  // This run writes to the same path, so the first run's bytes had to be read before it. Equal
  // bytes then also show that training repeats exactly.
  const CommandResult quiet = RunShell(Trainer() + " -q" + arguments + " 2>&1");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output, "");

  const std::string trained = ReadText(out);
  EXPECT_EQ(trained, trained_loud);
  const std::string bootstrap = ReadText(VQF_BOOTSTRAP_CODEBOOK);
  // Training changes values, not layout: the size must equal the bootstrap database's while the
  // bytes differ. ASSERT stops the test here, because an empty or missing output would pass the
  // inequality that follows.
  ASSERT_EQ(trained.size(), bootstrap.size());
  EXPECT_NE(trained, bootstrap);

  const std::string record = ReadText(out + ".txt");
  EXPECT_NE(record.find("out.cdb: codebook database made by vqftrain"), std::string::npos) << record;
  EXPECT_NE(record.find("training: " + a + " " + b + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("validation: " + c + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("tables of mode 8/8"), std::string::npos) << record;
  // 11/8 was not asked for, so the record must not claim its tables, although the file is as large
  // as the full bootstrap database.
  EXPECT_EQ(record.find("tables of mode 11/8"), std::string::npos) << record;
}

// Each case must end with its status and message and leave neither the database nor its record.
// Status 2 goes with a command line that is wrong in itself, status 1 with arguments that read
// well but name something unusable on disk.
TEST_F(TrainerCli, RefusesBadRequestsAndWritesNothing) {
  const std::string wav = ToneWav("a.wav", 8000, 1, 8000);
  const std::string out = Path("out.cdb");
  // Starting databases that are no file to read whole: a FIFO nobody
  // writes, a device that never ends, a directory, a sparse 3 GB file.
  const std::string fifo = Path("fifo.cdb"), huge = Path("huge.cdb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  WriteBytes(huge, "");
  // Growing the file by truncate takes almost no disk space. 3LL << 30 is 3221225472, the byte
  // count the refusal must print; the LL matters because 3 << 30 does not fit a 32-bit int.
  ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
  // A LIST chunk that claims 4 GiB in a 36-byte file.
  const std::string list_past_the_end = Path("list.wav");
  // The length 17 is given because the literal holds NUL bytes that would otherwise end it. LIST
  // starts at byte 12 and its size field at byte 16 with 'H' (0x48), followed by three 0xff bytes:
  // little-endian 0xffffff48, or 4294967112, the number in the expected message. In all 17 + 15 +
  // 4 = 36 bytes.
  WriteBytes(list_past_the_end, std::string("RIFF\264\001\000\000WAVELISTH", 17) + std::string(15, '\377') +
                                    "\357\377\377\377");
  struct Case {
    std::string arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"--mode 8/8 -o " + out + " " + Path("missing.wav"), 1, "missing.wav"},
      {"--mode 9/9 -o " + out + " " + wav, 2, "9/9 is not a mode"},
      {"--mode 8/8 -o " + out, 2, "no clips: give --corpus DIR or the files to train on"},
      {"--mode 8/8 --iterations x -o " + out + " " + wav, 2, "--iterations needs a number from 0 to 1000000"},
      {"--mode 8/8 --effort 33 -o " + out + " " + wav, 2, "--effort needs a candidate count from 1 to 32"},
      {"--mode 8/8 -j 1000000 -o " + out + " " + wav, 2, "-j needs a thread count from 0 to 256"},
      {"--corpus " + Path("none") + " -o " + out, 1, "the corpus directory " + Path("none") + " is missing"},
      {"--corpus " + wav + " -o " + out, 1, "the corpus " + wav + " is not a directory"},
      {"--base " + dir_ + " -o " + out + " " + wav, 1, dir_ + ": not a regular file"},
      {"--base /dev/zero -o " + out + " " + wav, 1, "/dev/zero: not a regular file"},
      {"--base " + fifo + " -o " + out + " " + wav, 1, fifo + ": not a regular file"},
      {"--base " + huge + " -o " + out + " " + wav, 1, "3221225472 bytes, larger than any codebook database"},
      {"--mode 8/8 -o " + out + " " + list_past_the_end, 1, "the LIST chunk at byte 12 claims 4294967112 bytes"},
  };
  // The cases share one output path and need no cleaning in between, since none may create it. One
  // case that does write it makes the later ones fail as well.
  for (const Case &c : cases) {
    const CommandResult run = RunShell(Trainer() + " -q " + c.arguments + " 2>&1");
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
    EXPECT_FALSE(Exists(out)) << c.arguments;
    EXPECT_FALSE(Exists(out + ".txt")) << c.arguments;
  }
}

// Sharded training: a few short clips of two rates, and a plain run of the
// same command to hold the bytes against.
class ShardedTrainer : public ScratchDirectory {
 protected:
  // The base fixture is set up before the first clip is written. The list begins with a space so
  // that it can be appended straight to any argument string.
  void SetUp() override {
    ScratchDirectory::SetUp();
    clips_ = " " + ToneWav("a.wav", 8000, 1, 8000) + " " + ToneWav("b.wav", 11025, 2, 11025) + " " +
             ToneWav("c.wav", 16000, 1, 12000) + " " + ToneWav("d.wav", 8000, 2, 6000) + " " +
             ToneWav("e.wav", 22050, 1, 22050);
  }

  // The database of one plain process for these arguments.
  std::string PlainDatabase(const std::string &arguments) {
    // Uses the same --hold-out and clips as Sharded, or the two databases could not be compared.
    // The record stays in plain.cdb.txt for TrainingRecord until the next call overwrites it. The
    // check is EXPECT because a fatal gtest assertion cannot be used in a function that returns a
    // value.
    const CommandResult run = RunShell(Trainer() + " -q --hold-out 3" + arguments + " -o " + Path("plain.cdb") +
                                       clips_ + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    return ReadText(Path("plain.cdb"));
  }

  // Runs without -q, unlike PlainDatabase, because the tests search the output for what the driver
  // says about repeated jobs and resumed work.
  CommandResult Sharded(const std::string &arguments) {
    return RunShell(Trainer() + " --hold-out 3" + arguments + " -o " + Path("sharded.cdb") + " --work " +
                    Path("work") + clips_ + " 2>&1");
  }

  // A launcher script that misbehaves once, the first time `when` holds
  // for its arguments (a shell pattern), then runs its jobs as they are.
  std::string OnceLauncher(const std::string &name, const std::string &when, const std::string &misdeed) {
    // The script uses mkdir as its "once" marker: it tests and creates in one step, so of several
    // jobs started together only one gets in. A misdeed that does not exit falls through to exec
    // and the job still runs. The marker is named after the launcher, so launchers with different
    // names misbehave independently.
    const std::string path = Path(name);
    WriteBytes(path, "#!/bin/sh\ncase \"$*\" in " + when + ")\n  if mkdir " + Path(name + ".once") +
                         " 2>/dev/null; then\n" + misdeed + "\n  fi;;\nesac\nexec \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The clips and tables a record lists, without the command and times.
  static std::string TrainingRecord(const std::string &path) {
    // When a marker is absent the result carries the path, so two records that both lack their
    // text compare unequal instead of passing as equal empty strings.
    const std::string text = ReadText(path);
    const std::size_t from = text.find("clips at "), to = text.find("trained in ");
    return from < to && to != std::string::npos ? text.substr(from, to - from) : "no record in " + path;
  }

  std::string clips_;
};

// For each case a plain run sets the expected bytes, and the sharded run must match them and its
// record, whatever the shard count, launcher or thread count.
TEST_F(ShardedTrainer, GivesTheBytesOfOneProcessForAnyShardCount) {
  struct Case {
    std::string training;  // modes and passes
    std::string shards;
  };
  // The quoted launcher goes through two rounds of shell parsing: the command line strips the
  // single quotes, and the shell that runs the launcher turns the escaped part into exec "$@". The
  // last sh becomes $0, so that the job's own first word is not lost from "$@".
  const Case cases[] = {
      {" --mode 8/8 --iterations 2", " --shards 1"},
      {" --mode 8/8 --iterations 2", " --shards 4 --launcher env"},
      {" --mode 11/10 --mode 16/16 --iterations 1 --tuned -j 2", " --shards 4 --launcher env"},
      {" --mode 22/24 --iterations 2 --no-lsp", " --shards 2 --launcher 'sh -c \"exec \\\"\\$@\\\"\" sh'"},
      // More shards than clips: some shards have no share at all.
      {" --mode 8/8 --iterations 1 --effort 4", " --shards 7 --launcher env -j 3"},
  };
  for (const Case &c : cases) {
    const std::string plain = PlainDatabase(c.training);
    const CommandResult run = Sharded(c.training + c.shards);
    ASSERT_EQ(run.status, 0) << c.training << c.shards << "\n" << run.output;
    EXPECT_EQ(ReadText(Path("sharded.cdb")), plain) << c.training << c.shards;
    EXPECT_EQ(TrainingRecord(Path("sharded.cdb.txt")), TrainingRecord(Path("plain.cdb.txt"))) << c.training << c.shards;
    // A finished training removes its work directory. Here this also keeps the next case, which
    // uses the same path, from meeting leftovers.
    EXPECT_FALSE(Exists(Path("work"))) << c.training << c.shards << ": the work directory stayed";
  }
}

TEST_F(ShardedTrainer, RunsAFailedOrLostShardJobAgainAlone) {
  const std::string training = " --mode 8/8 --iterations 2";
  const std::string plain = PlainDatabase(training);
  // ${VQF_SHARD} is left for the launcher's shell to expand when the misdeed runs; C++ passes it
  // on as plain text.
  const std::string stats = Path("work") + "/m0-p1-s${VQF_SHARD}of3.stats";
  struct Case {
    std::string name;
    std::string misdeed;  // done once, by the launcher of shard 1 of pass 1
    std::string why;      // what the driver says of it
  };
  // A shell reports death by signal 9 as 128 + 9 = 137. The last two cases exit with 0 yet leave
  // no usable statistics, so the driver cannot go by the status alone. The damaged file is cut
  // through a second file, since redirecting into the one being read would empty it first.
  const Case cases[] = {
      {"killed", "kill -9 $$", "exit status 137"},  // as the shell that ran the launcher saw it
      {"failed", "exit 3", "exit status 3"},
      {"lost", "exit 0", "exit status 0"},
      {"damaged", "\"$@\"; head -c 300 " + stats + " >" + stats + ".cut; mv " + stats + ".cut " + stats + "; exit 0",
       "exit status 0"},
  };
  for (const Case &c : cases) {
    // 0:1:1:3 reads as mode 0, pass 1, shard 1 of 3, in line with the statistics file name and the
    // driver's message. The pattern has no star at its end, so it matches only when the job is the
    // last argument; the space is escaped because it stands in a case pattern.
    const std::string launcher = OnceLauncher(c.name, "*--shard-job\\ 0:1:1:3", c.misdeed);
    const CommandResult run = Sharded(training + " --shards 3 --launcher " + launcher);
    ASSERT_EQ(run.status, 0) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find("shard 1 of pass 1 ended without its statistics (" + c.why + "), running it again"),
              std::string::npos)
        << c.name << "\n" << run.output;
    EXPECT_EQ(ReadText(Path("sharded.cdb")), plain) << c.name;
  }
  // A job that never succeeds stops the training after its last attempt.
  std::remove(Path("sharded.cdb").c_str());
  // The successful cases left a database behind, which is removed first so that its absence
  // afterwards means something. The command false exits with 1 for every job, so all three
  // attempts are used up.
  const CommandResult hopeless = Sharded(training + " --shards 3 --launcher false");
  EXPECT_EQ(hopeless.status, 1) << hopeless.output;
  EXPECT_NE(hopeless.output.find("failed 3 times (exit status 1"), std::string::npos) << hopeless.output;
  EXPECT_FALSE(Exists(Path("sharded.cdb")));
}

// The launcher kills the driver with SIGKILL at a chosen job, which gives it no chance to tidy up.
// A second driver must then find the work directory, say where it goes on and end with the bytes
// of an uninterrupted run.
TEST_F(ShardedTrainer, AStoppedDriverGoesOnFromThePassItReached) {
  const std::string training = " --mode 8/8 --mode 11/8 --iterations 2";
  const std::string plain = PlainDatabase(training);
  struct Case {
    std::string stop_at;  // the job whose launch stops the driver
    std::string reached;
  };
  // A job counts modes from zero and the message from one: 1:0:1:2 is mode 1, pass 0, shard 1 of
  // 2, reported as mode 2 of 2, pass 0.
  const Case cases[] = {
      {"0:1:0:2", "at mode 1 of 2, pass 1"},
      {"1:0:1:2", "at mode 2 of 2, pass 0"},
  };
  for (const Case &c : cases) {
    // Both cases use a launcher named stop, so a leftover stop.once would keep the second from
    // acting, and a leftover driver.pid would make it kill a stale process number.
    for (const char *left : {"work", "stop.once", "driver.pid", "sharded.cdb", "sharded.cdb.txt"})
      std::system(("rm -rf " + Path(left)).c_str());
    // The process number is known only after Spawn returns, by which time the job may already be
    // running, so the launcher waits until driver.pid has content.
    const std::string stopper = OnceLauncher(
        "stop", "*--shard-job\\ " + c.stop_at,
        "while [ ! -s " + Path("driver.pid") + " ]; do sleep 0.01; done; kill -9 $(cat " + Path("driver.pid") +
            "); exit 1");
    // The modes, passes, hold-out and clips repeat what Sharded passes below, so the second run is
    // the same training. The launcher and -q differ between the two, and that must not prevent
    // going on.
    const pid_t driver = Spawn({Trainer(), "-q", "--hold-out", "3", "--mode", "8/8", "--mode", "11/8",
                                "--iterations", "2", "-o", Path("sharded.cdb"), "--work", Path("work"), "--shards",
                                "2", "--launcher", stopper, Path("a.wav"), Path("b.wav"), Path("c.wav"),
                                Path("d.wav"), Path("e.wav")},
                               Path("driver.log"));
    WriteBytes(Path("driver.pid"), std::to_string(driver));
    int status = 0;
    ASSERT_TRUE(Ended(driver, status));
    // Only death by a signal proves that the launcher stopped the driver; an ordinary exit would
    // mean the training failed or finished by itself.
    ASSERT_TRUE(WIFSIGNALED(status)) << c.stop_at << "\n" << FileBytes(Path("driver.log"));
    EXPECT_FALSE(Exists(Path("sharded.cdb"))) << c.stop_at;
    const CommandResult again = Sharded(training + " --shards 2 --launcher env");
    ASSERT_EQ(again.status, 0) << c.stop_at << "\n" << again.output;
    EXPECT_NE(again.output.find("going on from " + Path("work") + " " + c.reached), std::string::npos)
        << c.stop_at << "\n" << again.output;
    EXPECT_EQ(ReadText(Path("sharded.cdb")), plain) << c.stop_at;
  }
  // A work directory is never taken up by another training.
  std::system(("mkdir -p " + Path("work") + " && cp " + Path("plain.cdb") + " " + Path("work/state")).c_str());
  // The state file now holds a whole database instead of training state, and the driver must
  // refuse it rather than start afresh over it.
  const CommandResult damaged = Sharded(training + " --shards 2");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.output.find("work/state is damaged"), std::string::npos) << damaged.output;
}

// Nothing the trainer writes lands where it reads or where its own log
// goes, and its two outputs stand complete together or not at all.
TEST_F(TrainerCli, OutputsStandApartFromInputsAndLogAndTogether) {
  // mkdir makes one level at a time, so the corpus/rate/mono tree is built from the top down.
  ASSERT_EQ(::mkdir(Path("corpus").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("corpus/8000").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("corpus/8000/mono").c_str(), 0755), 0);
  const std::string clip = ToneWav("corpus/8000/mono/a.wav", 8000, 1, 8000);
  const std::string clip_bytes = ReadText(clip);
  const std::string listed = ToneWav("b.wav", 8000, 1, 8000);
  const std::string out = Path("out.cdb");
  const std::string bootstrap = ReadText(VQF_BOOTSTRAP_CODEBOOK);
  const std::string train = Trainer() + " --mode 8/8 --iterations 1 ";
  // In "2>&1 >&-" the order counts: standard error is first sent to the captured output and only
  // then is standard output closed, so the message still arrives. Writes to /dev/full fail with
  // "No space left on device", which stands in for a full disk. With -q there is no pass log, so a
  // closed standard output does no harm.
  struct Case {
    const char *name;
    std::string line;
    int status;
    const char *message;  // null: a complete database in out
  } cases[] = {
      {"a corpus clip as the output", train + "-q --corpus " + Path("corpus") + " -o " + clip + " 2>&1", 1,
       "is the same file as the input"},
      {"standard output closed", train + "-o " + out + " " + listed + " 2>&1 >&-", 1,
       "standard output is closed: the pass log cannot be written"},
      {"the pass log meets a full disk", train + "-o " + out + " " + listed + " 2>&1 >/dev/full", 1,
       "cannot write the pass log: No space left on device"},
      {"standard output closed, quiet", train + "-q -o " + out + " " + listed + " 2>&1 >&-", 0, nullptr},
      {"standard error and input closed", train + "-o " + out + " " + listed + " 2>&- <&- > " + Path("log"), 0,
       nullptr},
      {"no room for the record", "ln -s /dev/full " + out + ".txt && " + train + "-q -o " + out + " " + listed + " 2>&1",
       1, "No space left on device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult run = RunShell(c.line);
    EXPECT_EQ(run.status, c.status) << run.output;
    if (c.message != nullptr) {
      EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
      EXPECT_FALSE(Exists(out));
    } else {
      // A complete database is recognised by its size and its first 16 bytes, the part before the
      // mode directory; the table values differ through training.
      EXPECT_EQ(ReadText(out).size(), bootstrap.size());
      EXPECT_EQ(ReadText(out).substr(0, 16), bootstrap.substr(0, 16));
    }
    // Checked after every case, though only the first one aims its output at the clip.
    EXPECT_EQ(ReadText(clip), clip_bytes);
    EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
    ::unlink(out.c_str());
    ::unlink((out + ".txt").c_str());
  }
}

}  // namespace
}  // namespace vqf::test
