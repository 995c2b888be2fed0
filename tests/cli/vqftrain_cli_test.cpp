// The trainer run as a user runs it: listed files of any rate and channel
// count, the database and its record, and the refusals.
#include <gtest/gtest.h>
#include <sndfile.h>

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
  };
  for (const Case &c : cases) {
    const CommandResult run = RunShell(Trainer() + " -q " + c.arguments + " 2>&1");
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
    EXPECT_FALSE(Exists(out)) << c.arguments;
    EXPECT_FALSE(Exists(out + ".txt")) << c.arguments;
  }
}

}  // namespace
}  // namespace vqf::test
