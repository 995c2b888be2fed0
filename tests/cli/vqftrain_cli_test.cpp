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

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TrainerCli : public ScratchDirectory {};

TEST_F(TrainerCli, TrainsOnListedFilesOfAnyRateAndRecordsHow) {
  const std::string a = ToneWav("a.wav", 48000, 2, 96000);
  const std::string b = ToneWav("b.wav", 32000, 1, 64000);
  const std::string c = ToneWav("c.wav", 8000, 3, 16000);
  const std::string out = Path("out.cdb");
  const std::string arguments = " --mode 8/8 --iterations 1 --hold-out 3 -o " + out + " " + a + " " + b + " " + c;
  const CommandResult run = RunShell(Trainer() + arguments + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("8/8  lsp pass 0"), std::string::npos) << run.output;
  // -q: the same database, not a word.
  const std::string trained_loud = ReadText(out);
  const CommandResult quiet = RunShell(Trainer() + " -q" + arguments + " 2>&1");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output, "");

  const std::string trained = ReadText(out);
  EXPECT_EQ(trained, trained_loud);
  const std::string bootstrap = ReadText(VQF_BOOTSTRAP_CODEBOOK);
  ASSERT_EQ(trained.size(), bootstrap.size());
  EXPECT_NE(trained, bootstrap);

  const std::string record = ReadText(out + ".txt");
  EXPECT_NE(record.find("out.cdb: codebook database made by vqftrain"), std::string::npos) << record;
  EXPECT_NE(record.find("training: " + a + " " + b + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("validation: " + c + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("tables of mode 8/8"), std::string::npos) << record;
  EXPECT_EQ(record.find("tables of mode 11/8"), std::string::npos) << record;
}

TEST_F(TrainerCli, RefusesBadRequestsAndWritesNothing) {
  const std::string wav = ToneWav("a.wav", 8000, 1, 8000);
  const std::string out = Path("out.cdb");
  // Starting databases that are no file to read whole: a FIFO nobody
  // writes, a device that never ends, a directory, a sparse 3 GB file.
  const std::string fifo = Path("fifo.cdb"), huge = Path("huge.cdb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  WriteBytes(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
  // A LIST chunk that claims 4 GiB in a 36-byte file.
  const std::string list_past_the_end = Path("list.wav");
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
      {"--corpus " + Path("none") + " -o " + out, 1, "the corpus directory " + Path("none") + " is missing"},
      {"--corpus " + wav + " -o " + out, 1, "the corpus " + wav + " is not a directory"},
      {"--base " + dir_ + " -o " + out + " " + wav, 1, dir_ + ": not a regular file"},
      {"--base /dev/zero -o " + out + " " + wav, 1, "/dev/zero: not a regular file"},
      {"--base " + fifo + " -o " + out + " " + wav, 1, fifo + ": not a regular file"},
      {"--base " + huge + " -o " + out + " " + wav, 1, "3221225472 bytes, larger than any codebook database"},
      {"--mode 8/8 -o " + out + " " + list_past_the_end, 1, "the LIST chunk at byte 12 claims 4294967112 bytes"},
  };
  for (const Case &c : cases) {
    const CommandResult run = RunShell(Trainer() + " -q " + c.arguments + " 2>&1");
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
    EXPECT_FALSE(Exists(out)) << c.arguments;
    EXPECT_FALSE(Exists(out + ".txt")) << c.arguments;
  }
}

// Nothing the trainer writes lands where it reads or where its own log
// goes, and its two outputs stand complete together or not at all.
TEST_F(TrainerCli, OutputsStandApartFromInputsAndLogAndTogether) {
  ASSERT_EQ(::mkdir(Path("corpus").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("corpus/8000").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("corpus/8000/mono").c_str(), 0755), 0);
  const std::string clip = ToneWav("corpus/8000/mono/a.wav", 8000, 1, 8000);
  const std::string clip_bytes = ReadText(clip);
  const std::string listed = ToneWav("b.wav", 8000, 1, 8000);
  const std::string out = Path("out.cdb");
  const std::string bootstrap = ReadText(VQF_BOOTSTRAP_CODEBOOK);
  const std::string train = Trainer() + " --mode 8/8 --iterations 1 ";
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
      EXPECT_EQ(ReadText(out).size(), bootstrap.size());
      EXPECT_EQ(ReadText(out).substr(0, 16), bootstrap.substr(0, 16));
    }
    EXPECT_EQ(ReadText(clip), clip_bytes);
    EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
    ::unlink(out.c_str());
    ::unlink((out + ".txt").c_str());
  }
}

}  // namespace
}  // namespace vqf::test
