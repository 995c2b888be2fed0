// Where vqfenc, vqfdec and vqftrain write, as users aim them: at devices,
// pipes, links, directories and their own input, on a full disk, killed in
// the middle, and in a batch whose outputs would collide. Whatever happens,
// nothing partial stands under the final name, no temporary file is left,
// and nothing that is not a regular file is replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli_support.h"

namespace vqf::test {
namespace {

// One tool as the tests drive it: its input and output names and its
// command line writing out from in.
struct Tool {
  const char *name;
  const char *input;   // made by the fixture
  const char *output;  // the extension matters to vqfdec
  std::vector<std::string> (*command)(const std::string &in, const std::string &out);
};

const Tool kTools[] = {
    {"vqfenc", "in.wav", "out.vqf",
     [](const std::string &in, const std::string &out) {
       return std::vector<std::string>{VQFENC_PATH, "-q", "--copyright", "us", "--file-name", "x", in, out};
     }},
    {"vqfdec", "in.vqf", "out.wav",
     [](const std::string &in, const std::string &out) {
       return std::vector<std::string>{VQFDEC_PATH, "-q", in, out};
     }},
    {"vqftrain", "in.wav", "out.cdb",
     [](const std::string &in, const std::string &out) {
       return std::vector<std::string>{VQFTRAIN_PATH, "-q", "--mode", "8/8", "--iterations", "1", "-o", out, in};
     }},
};

std::string ShellLine(const std::vector<std::string> &argv) {
  std::string line;
  for (const std::string &a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

std::string Extension(const char *name) { return std::string(name).substr(std::string(name).find('.')); }

// A VQF file with its DSIZ value cleared: written to a pipe, it cannot be
// patched at the end. Other files are returned as they are.
std::string WithoutDataSize(std::string bytes) {
  const std::size_t at = bytes.compare(0, 4, "TWIN") == 0 ? bytes.find("DSIZ") : std::string::npos;
  if (at != std::string::npos && at + 12 <= bytes.size()) bytes.replace(at + 8, 4, 4, '\0');
  return bytes;
}

bool IsLink(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class ToolOutputs : public ScratchDirectory {
 protected:
  // 10 s of 8 kHz mono: in.wav, and in.vqf made from it.
  void SetUp() override {
    ScratchDirectory::SetUp();
    ToneWav("in.wav", 8000, 1, 80000);
    const CommandResult run = RunShell(ShellLine(kTools[0].command(Path("in.wav"), Path("in.vqf"))) + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;
  }

  CommandResult Run(const Tool &tool, const std::string &out, const std::string &prefix = "") const {
    return RunShell(prefix + ShellLine(tool.command(Path(tool.input), out)) + " 2>&1");
  }

  void ExpectNoTemporaries() const {
    EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
    EXPECT_EQ(Listing(Path("tmp")), std::vector<std::string>{});
  }
};

TEST_F(ToolOutputs, SpecialOutputsAreWrittenDirectlyFollowedOrRefused) {
  ASSERT_EQ(::mkdir(Path("tmp").c_str(), 0755), 0);  // TMPDIR of the runs
  for (const Tool &tool : kTools) {
    SCOPED_TRACE(tool.name);
    const std::string ext = Extension(tool.output);
    ASSERT_EQ(Run(tool, Path("ref" + ext)).status, 0);
    const std::string reference = FileBytes(Path("ref" + ext));
    ASSERT_FALSE(reference.empty());

    // A device: written, still a device, no record or pass file beside it.
    CommandResult run = Run(tool, "/dev/null", "TMPDIR=" + Path("tmp") + " ");
    EXPECT_EQ(run.status, 0) << run.output;
    struct stat st {};
    EXPECT_TRUE(::stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
    EXPECT_FALSE(Exists("/dev/null.txt"));

    // A named pipe: the same bytes as the file, the pipe stays.
    const std::string pipe = Path("pipe" + ext), got = Path("got" + ext);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    // (timeout: a tool that replaced the pipe would leave cat waiting)
    run = RunShell("timeout 60 cat " + pipe + " > " + got + " & " + ShellLine(tool.command(Path(tool.input), pipe)) +
                   " 2>&1; status=$?; wait; exit $status");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(WithoutDataSize(FileBytes(got)), WithoutDataSize(reference));
    EXPECT_TRUE(::stat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));

    // Links, to a file and to a name not there yet: the target is written,
    // the link stays a link.
    WriteBytes(Path("target" + ext), "old");
    for (const std::string &target : {"target" + ext, "new" + ext}) {
      ASSERT_EQ(::symlink(target.c_str(), Path("link" + ext).c_str()), 0);
      run = Run(tool, Path("link" + ext));
      EXPECT_EQ(run.status, 0) << target << "\n" << run.output;
      EXPECT_TRUE(IsLink(Path("link" + ext))) << target;
      EXPECT_EQ(FileBytes(Path(target)), reference) << target;
      ::unlink(Path("link" + ext).c_str());
    }

    // A directory and the input itself (a hard link to it for vqfdec, whose
    // output must end in .wav): refused, left as they were.
    ASSERT_EQ(::mkdir(Path("dir" + ext).c_str(), 0755), 0);
    run = Run(tool, Path("dir" + ext));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is a directory"), std::string::npos) << run.output;
    EXPECT_EQ(Listing(Path("dir" + ext)), std::vector<std::string>{});
    const std::string input = FileBytes(Path(tool.input));
    const std::string same = ext == ".wav" ? Path("same.wav") : Path(tool.input);
    if (same != Path(tool.input)) {
      ASSERT_EQ(::link(Path(tool.input).c_str(), same.c_str()), 0);
    }
    run = Run(tool, same);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("is the same file as the input"), std::string::npos) << run.output;
    EXPECT_EQ(FileBytes(Path(tool.input)), input);
    EXPECT_FALSE(Exists(same + ".txt"));
    ExpectNoTemporaries();
  }
}

// The number before " bytes" in a summary line, or -1.
long long SummaryBytes(const std::string &output) {
  const std::size_t at = output.find(" bytes");
  if (at == std::string::npos) return -1;
  const std::size_t start = output.find_last_not_of("0123456789", at - 1) + 1;
  return start < at ? std::stoll(output.substr(start, at - start)) : -1;
}

// Whatever the output (a file, standard output into a pipe, a named pipe,
// a device), the summary gives the bytes the reader received.
TEST_F(ToolOutputs, SummariesCountTheBytesWritten) {
  for (const Tool &tool : kTools) {
    SCOPED_TRACE(tool.name);
    const std::string ext = Extension(tool.output);
    const auto summarised = [&](const std::string &out) {
      std::vector<std::string> argv = tool.command(Path(tool.input), out);
      argv.erase(std::find(argv.begin(), argv.end(), "-q"));
      return ShellLine(argv);
    };
    const std::string file = Path("file" + ext), got = Path("got" + ext), pipe = Path("pipe" + ext);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const struct Case {
      const char *name;
      std::string line;
      std::string received;  // the file that holds what the output received
    } cases[] = {
        {"file", summarised(file) + " 2>&1", file},
        {"standard output", "{ " + summarised("-") + " | cat > " + got + "; } 2>&1", got},
        {"named pipe", "timeout 60 cat " + pipe + " > " + got + " & " + summarised(pipe) + " 2>&1; wait", got},
        {"device", summarised("/dev/null") + " 2>&1", file},  // the bytes of the file case
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const CommandResult run = RunShell(c.line);
      EXPECT_EQ(run.status, 0) << run.output;
      const long long expected = static_cast<long long>(FileBytes(c.received).size());
      EXPECT_GT(expected, 0);
      EXPECT_EQ(SummaryBytes(run.output), expected) << run.output;
    }
    ::unlink(pipe.c_str());
  }
}

// A file-size limit stands in for a full disk: whether the shell ignores
// SIGXFSZ or not, the write fails, the tool says why, and nothing is left.
TEST_F(ToolOutputs, AFullDiskLeavesNothingUnderTheFinalName) {
  ASSERT_EQ(::mkdir(Path("tmp").c_str(), 0755), 0);
  for (const Tool &tool : kTools)
    for (const char *signal_setting : {"trap '' XFSZ; ", ""}) {
      SCOPED_TRACE(std::string(tool.name) + " " + signal_setting);
      const std::string out = Path(tool.output);
      // 2 blocks (1 or 2 KiB): less than any of the three outputs.
      const CommandResult run = Run(tool, out, std::string("ulimit -f 2; ") + signal_setting + "exec ");
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.output.find("File too large"), std::string::npos) << run.output;
      EXPECT_FALSE(Exists(out));
      EXPECT_FALSE(Exists(out + ".txt"));
      ExpectNoTemporaries();
    }
}

// Feeds a tool its input through a named pipe that stays open, so that it
// waits in the middle of its work with its outputs begun; returns the
// writing end.
int FeedThroughPipe(const std::string &pipe, const std::string &bytes) {
  int fd = -1;
  // A FIFO opened for writing without blocking fails until the tool opens it.
  if (!WaitUntil([&] { return (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  return fd;
}

// Any signal that ends a process, SIGPIPE (a reader of the output that went
// away) above all, and the real-time ones.
TEST_F(ToolOutputs, ASignalInTheMiddleRemovesWhatWasBegun) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGABRT, SIGRTMIN};
  for (const Tool &tool : kTools)
    for (const int sig : signals) {
      SCOPED_TRACE(std::string(tool.name) + " " + strsignal(sig));
      // The first part of the input (a WAV header and one second, or the
      // first half of the VQF file), then the tool waits for more.
      const std::string whole = FileBytes(Path(tool.input));
      const std::string part = whole.substr(0, Extension(tool.input) == ".wav" ? 44 + 16000 : whole.size() / 2);
      const std::string pipe = Path("feed" + Extension(tool.input)), out = Path(tool.output);
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
      const pid_t pid = Spawn(tool.command(pipe, out), Path("log"));
      const int feed = FeedThroughPipe(pipe, part);
      ASSERT_GE(feed, 0);
      const char *temporary = tool.name == std::string("vqftrain") ? ".pass" : ".part";
      ASSERT_TRUE(WaitUntil([&] {
        for (const std::string &name : Temporaries(dir_))
          if (name.find(temporary) != std::string::npos) return true;
        return false;
      }));
      ::kill(pid, sig);
      int status = 0;
      const bool ended = Ended(pid, status);
      ::close(feed);
      ASSERT_TRUE(ended);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << "\n" << FileBytes(Path("log"));
      EXPECT_FALSE(Exists(out));
      EXPECT_FALSE(Exists(out + ".txt"));
      EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
      ::unlink(pipe.c_str());
    }
}

TEST_F(ToolOutputs, BatchRefusesInputsWhoseOutputsCollideBeforeEncodingAny) {
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  const std::string a = ToneWav("a/x.wav", 8000, 1, 4000), b = ToneWav("b/x.wav", 22050, 2, 4000);
  const std::string other_extension = ToneWav("x.aiff", 8000, 1, 4000);
  const std::string c_wav = ToneWav("c.wav", 8000, 1, 4000), d = ToneWav("d.wav", 8000, 1, 4000);
  const std::string both_to_x = " would both be written to " + Path("out/x.vqf");
  struct Case {
    const char *name;
    std::string first, second;
    std::string message;
    const char *link = nullptr;  // out/c.vqf, made first, leads there
  } cases[] = {
      {"same name in two directories", a, b, a + " and " + b + both_to_x},
      {"same name, other extension", a, other_extension, a + " and " + other_extension + both_to_x},
      {"one file twice", a, a, a + " and " + a + both_to_x},
      {"a link to another output", c_wav, d, c_wav + " and " + d + " would both be written to " + Path("out/d.vqf"),
       "d.vqf"},
      {"a link to another input", c_wav, d, c_wav + " would be written over the input " + d, "../d.wav"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> listing;
    if (c.link != nullptr) {
      ASSERT_EQ(::symlink(c.link, Path("out/c.vqf").c_str()), 0);
      listing.push_back("c.vqf");
    }
    const std::string input = FileBytes(d);
    const CommandResult run = RunShell(std::string(VQFENC_PATH) + " -q -j 2 --copyright us -o " + Path("out") + " " +
                                       Path("in.wav") + " " + c.first + " " + c.second + " 2>&1");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(Listing(Path("out")), listing);
    EXPECT_TRUE(FileBytes(d) == input);
    ::unlink(Path("out/c.vqf").c_str());
  }
}

TEST_F(ToolOutputs, ASignalToTheBatchStopsItsWorkersAndRemovesTheirFiles) {
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  const std::string part = FileBytes(Path("in.wav")).substr(0, 44 + 16000);
  const std::string pipes[] = {Path("a.wav"), Path("b.wav")};
  for (const std::string &pipe : pipes) ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const pid_t batch =
      Spawn({VQFENC_PATH, "-q", "-j", "2", "--copyright", "us", "-o", Path("out"), pipes[0], pipes[1]}, Path("log"));
  std::vector<int> feeds;
  for (const std::string &pipe : pipes) feeds.push_back(FeedThroughPipe(pipe, part));
  for (int feed : feeds) ASSERT_GE(feed, 0);
  ASSERT_TRUE(WaitUntil([&] { return Temporaries(Path("out")).size() == 2; }));
  ::kill(batch, SIGINT);
  int status = 0;
  ASSERT_TRUE(Ended(batch, status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << FileBytes(Path("log"));
  EXPECT_EQ(Listing(Path("out")), std::vector<std::string>{});
  // No worker reads its pipe any more: writing finds no reader.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  for (int feed : feeds) {
    EXPECT_EQ(::write(feed, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(feed);
  }
  ::signal(SIGPIPE, previous);
}

// A file its user could not open for writing (mode 0444) is refused and
// left as it was, as the shell's `>` refuses it. Root may write any file:
// as root the tools run as the user nobody.
TEST_F(ToolOutputs, AFileTheUserCannotWriteIsRefused) {
  std::string as_user;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (const Tool &tool : kTools)
      if (RunShell(as_user + tool.command("", "")[0] + " --version >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "the user nobody cannot run " << tool.name << " where it was built";
  }
  for (const Tool &tool : kTools) {
    SCOPED_TRACE(tool.name);
    const std::string out = Path(tool.output);
    WriteBytes(out, "old");
    ASSERT_EQ(::chmod(out.c_str(), 0444), 0);
    const CommandResult run = Run(tool, out, as_user);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Permission denied"), std::string::npos) << run.output;
    EXPECT_TRUE(FileBytes(out) == "old");
    ExpectNoTemporaries();
  }
}

// Names up to NAME_MAX (255 bytes) work: the temporary name beside them is
// shortened to fit.
TEST_F(ToolOutputs, OutputNamesUpToTheLongestAFileSystemTakes) {
  for (const Tool &tool : {kTools[0], kTools[1]})
    for (const std::size_t length : {252u, 253u, 254u, 255u}) {
      SCOPED_TRACE(std::string(tool.name) + " " + std::to_string(length));
      const std::string ext = Extension(tool.output);
      const std::string out = Path(std::string(length - ext.size(), 'n') + ext);
      const CommandResult run = Run(tool, out);
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_TRUE(Exists(out));
      EXPECT_EQ(Temporaries(dir_), std::vector<std::string>{});
      ::unlink(out.c_str());
    }
}

}  // namespace
}  // namespace vqf::test
