// How every tool reads its command line: the forms getopt_long users know
// (--opt=value, bundled short options, "--", abbreviations), one line and
// exit status 2 for whatever is refused, warnings for options that do
// nothing, and the same bytes whichever form a request takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_support.h"

namespace vqf::test {
namespace {

// Runs each tool through a shell in the test's own scratch directory and judges it by exit status,
// printed text and the bytes of the files it writes. The three tests go through refused command
// lines, equivalent spellings of one request, and options left idle. They share one way of running
// a tool, which merges both output streams, so a check on the text covers errors and warnings too.
// Inputs are short tones made afresh by each test, and the tool paths are macros the build must
// define.
class CommandLines : public ScratchDirectory {
 protected:
  // The tool run in the scratch directory.
  CommandResult Run(const std::string &tool, const std::string &arguments) const {
    // The cd lets the tests use bare names such as -in.wav, and && keeps the tool from running
    // elsewhere if it fails. Arguments reach the shell unquoted, so a name with a space would be
    // split in two. With /dev/null as standard input, a tool that reads it gets end of file
    // instead of waiting.
    return RunShell("cd " + dir_ + " && " + tool + " " + arguments + " 2>&1 < /dev/null");
  }
};

// Counts newlines, not lines: a message without its final newline gives 0.
long Lines(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

TEST_F(CommandLines, RefusalsAreOneLineWithStatusTwo) {
  const std::string wav = ToneWav("in.wav", 8000, 1, 1600);
  const std::string out = Path("out.vqf");
  struct Case {
    std::string tool, arguments, message;
  };
  // Messages are searched for as substrings, so an entry may hold just part of one. Names such as
  // a.vqf are not created here: the refusal has to concern the command line, not a file that
  // cannot be opened. In "-qz" the message must name -z, the letter that is wrong, not the whole
  // bundle.
  const Case cases[] = {
      {VQFENC_PATH, "--bogus " + wav + " " + out, "vqfenc: unknown option --bogus; try --help"},
      {VQFENC_PATH, "--bogus=3 " + wav + " " + out, "vqfenc: unknown option --bogus; try --help"},
      {VQFENC_PATH, "-qz " + wav + " " + out, "vqfenc: unknown option -z; try --help"},
      {VQFENC_PATH, "--mono -zq " + wav + " " + out, "vqfenc: unknown option -z; try --help"},
      {VQFENC_PATH, "--mono=yes " + wav + " " + out, "vqfenc: --mono takes no value; try --help"},
      {VQFENC_PATH, "--quiet=1 " + wav + " " + out, "vqfenc: --quiet takes no value; try --help"},
      {VQFENC_PATH, wav + " " + out + " --copyright", "vqfenc: --copyright needs a value; try --help"},
      {VQFENC_PATH, wav + " " + out + " -qb", "vqfenc: -b needs a value; try --help"},
      {VQFENC_PATH, "--ra 8000 " + wav + " " + out, "--ra is short for more than one option (--rate, --raw-rate"},
      {VQFENC_PATH, wav, "vqfenc: IN OUT.vqf takes two names, not 1"},
      {VQFENC_PATH, wav + " " + wav + " " + out, "vqfenc: IN OUT.vqf takes two names, not 3"},
      {VQFENC_PATH, "-o " + dir_, "vqfenc: -o DIR needs at least one input"},
      {VQFENC_PATH, "-j -1 -o " + dir_ + " " + wav, "-j needs a job count from 0 to 256, not -1"},
      {VQFDEC_PATH, "--bogus in.vqf out.wav", "vqfdec: unknown option --bogus; try --help"},
      {VQFDEC_PATH, "-o " + Path("x.wav"), "vqfdec: -o OUT takes one input, not 0"},
      {VQFDEC_PATH, "-o " + Path("x.wav") + " a.vqf b.vqf", "vqfdec: -o OUT takes one input, not 2"},
      {VQFDEC_PATH, "a.vqf", "vqfdec: IN.vqf OUT takes two names, not 1"},
      {VQFDEC_PATH, "--rate=12 a.vqf " + Path("x.wav"), "vqfdec: --rate needs a rate in Hz from 1000 to 768000"},
      {VQFINFO_PATH, "--jsn a.vqf", "vqfinfo: unknown option --jsn"},
      {VQFINFO_PATH, "--json=1 a.vqf", "vqfinfo: --json takes no value"},
      {VQFINFO_PATH, "a.vqf b.vqf", "vqfinfo: one FILE.vqf is needed, not 2"},
      {VQFTRAIN_PATH, "--bogus -o " + Path("x.cdb") + " " + wav, "vqftrain: unknown option --bogus; try --help"},
      {VQFTRAIN_PATH, "-o " + Path("x.cdb"), "vqftrain: no clips: give --corpus DIR or the files to train on"},
      {VQFTRAIN_PATH, wav, "vqftrain: no output: give -o OUT.cdb"},
      {VQFTRAIN_PATH, "--iterations=x -o " + Path("x.cdb") + " " + wav,
       "vqftrain: --iterations needs a number from 0 to 1000000, not \"x\""},
      {VQFTRAIN_PATH, "--hold-out 1 -o " + Path("x.cdb") + " " + wav, "--hold-out 1 would keep every clip"},
      {VQF_MEASURE_PATH, "-x a.wav b.wav", "vqf-measure: unknown option -x; try --help"},
      {VQF_MEASURE_PATH, "a.wav", "vqf-measure: REFERENCE.wav DECODED.wav takes two names, not 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    const CommandResult run = Run(c.tool, c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // Together with the search above, this rules out a usage text or second error after the
    // message.
    EXPECT_EQ(Lines(run.output), 1) << run.output;
    EXPECT_FALSE(Exists(out));
  }
  // Nothing at all: the usage, as before.
  for (const char *tool : {VQFENC_PATH, VQFDEC_PATH, VQFINFO_PATH, VQFTRAIN_PATH}) {
    const CommandResult run = Run(tool, "");
    EXPECT_EQ(run.status, 2) << tool;
    EXPECT_NE(run.output.find("usage: "), std::string::npos) << tool << ": " << run.output;
  }
}

// Every spelling of one request gives the bytes of the plain one; "--"
// lets a name begin with '-'; --quiet is -q.
TEST_F(CommandLines, EveryFormOfARequestGivesTheSameFile) {
  ToneWav("-in.wav", 11025, 2, 4000);
  const std::string plain = Path("plain.vqf");
  // Spaces at both ends let this be spliced between other arguments.
  const std::string tail = " --reference --seed 7 --file-name x ";
  ASSERT_EQ(Run(VQFENC_PATH, "-q -b 16 --effort 4 --copyright us" + tail + "./-in.wav " + plain).status, 0);
  // The input's name begins with '-': after "--" or as ./-in.wav only.
  const std::string expected = FileBytes(plain);
  // FileBytes gives "" for a file it cannot read, so without this check two missing files would
  // count as equal.
  ASSERT_GT(expected.size(), 100u);
  // In "-qb16" the b takes the rest of the bundle, 16, as its value. The last form puts options
  // between and after the names.
  const std::string forms[] = {
      "-qb16 --effort=4 --copyright=us" + tail + "-- -in.wav " + Path("a.vqf"),
      "--quiet --bitrate=16 --eff 4 --cop us" + tail + "./-in.wav " + Path("a.vqf"),
      "./-in.wav --quiet -b 16" + tail + "--effort 4 " + Path("a.vqf") + " --copyright us",
  };
  for (const std::string &form : forms) {
    SCOPED_TRACE(form);
    const CommandResult run = Run(VQFENC_PATH, form);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    // Compared inside EXPECT_TRUE so that a failure does not print binary data.
    EXPECT_TRUE(FileBytes(Path("a.vqf")) == expected);
    // Otherwise a form that wrote nothing could pass on the file left by the form before it.
    std::remove(Path("a.vqf").c_str());
  }
  // The decoder reads its forms alike.
  ASSERT_EQ(RunShell(std::string(VQFDEC_PATH) + " -q " + plain + " " + Path("plain.wav")).status, 0);
  // The o that ends the bundle takes the next argument as its value.
  const CommandResult bundled = Run(VQFDEC_PATH, "--no-post -qo " + Path("b.wav") + " -- " + plain);
  EXPECT_EQ(bundled.status, 0) << bundled.output;
  EXPECT_EQ(bundled.output, "");
  ASSERT_EQ(RunShell(std::string(VQFDEC_PATH) + " --quiet --no-postfilter --output=" + Path("c.wav") + " " + plain)
                .status,
            0);
  EXPECT_TRUE(FileBytes(Path("b.wav")) == FileBytes(Path("c.wav")));
  // Had both runs ignored the option, the comparison above would still hold; this one would fail.
  EXPECT_FALSE(FileBytes(Path("b.wav")) == FileBytes(Path("plain.wav")));  // the post-filter was off
}

// An option that the rest of the command line leaves idle is named; the
// encoding goes on.
TEST_F(CommandLines, OptionsWithoutEffectAreNamed) {
  const std::string wav = ToneWav("in.wav", 8000, 1, 1600);
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  struct Case {
    std::string arguments;
    const char *warning;  // null: none
  };
  // --seed and -j each appear with and without the option they depend on, so a warning given
  // regardless would fail too.
  const Case cases[] = {
      {"--seed 3 " + wav + " " + Path("o.vqf"), "warning: --seed has no effect without --reference"},
      {"--seed 3 --reference " + wav + " " + Path("o.vqf"), nullptr},
      {"-j 2 " + wav + " " + Path("o.vqf"), "warning: -j has no effect without -o"},
      {"-j 0 -o " + Path("out") + " " + wav, nullptr},
      {"--raw-channels 1 " + wav + " " + Path("o.vqf"), "warning: --raw-channels has no effect without --raw-rate"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    // The warnings are expected even though -q is given.
    const CommandResult run = Run(VQFENC_PATH, "-q --copyright us " + c.arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    if (c.warning != nullptr)
      EXPECT_NE(run.output.find(c.warning), std::string::npos) << run.output;
    else
      EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
  }
  // The batch names its output after the input: in.wav becomes out/in.vqf.
  EXPECT_TRUE(Exists(Path("out/in.vqf")));  // -j 0 ran the batch
}

}  // namespace
}  // namespace vqf::test
