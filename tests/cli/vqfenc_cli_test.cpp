// The vqfenc command as users run it: real files in, exit status and
// messages out, never a partial output under the final name.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct CommandResult {
  int status;
  std::string output;  // stdout and stderr together
};

CommandResult RunCommand(const std::string &arguments) {
  const std::string command = std::string(VQFENC_PATH) + " " + arguments + " 2>&1";
  CommandResult run{-1, ""};
  std::FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class VqfencCommand : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vqfenc-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  std::string Wav(const std::string &name, int rate, int channels, double seconds) const {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::string path = Path(name);
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    const int frames = static_cast<int>(seconds * rate);
    std::vector<short> samples(static_cast<std::size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        samples[static_cast<std::size_t>(i * channels + c)] =
            static_cast<short>(8000 * std::sin(2 * M_PI * (440.0 + 110 * c) * i / rate));
    sf_writef_short(file, samples.data(), frames);
    sf_close(file);
    return path;
  }

  static bool Exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }

  std::string dir_;
};

TEST_F(VqfencCommand, EncodesAWavFileAtTheBestRateOfItsMode) {
  const std::string in = Wav("tone.wav", 22050, 2, 0.5);
  const CommandResult run = RunCommand("--copyright us " + in + " " + Path("tone.vqf"));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("22050 Hz stereo at 64 kbit/s"), std::string::npos) << run.output;
  EXPECT_TRUE(Exists(Path("tone.vqf")));
  EXPECT_FALSE(Exists(Path("tone.vqf.part")));
}

TEST_F(VqfencCommand, RefusesWhatNoModeTakesAndLeavesNoOutput) {
  struct Case {
    const char *name;
    int rate, channels;
    const char *options;
    const char *message;
  } cases[] = {
      {"rate", 48000, 1, "--copyright us", "no mode for 48000 Hz"},
      {"bit rate", 44100, 1, "--copyright us -b 64", "at that bit rate"},
      {"channels", 8000, 3, "--copyright us", "3 channels"},
      {"copyright", 8000, 1, "", "--copyright"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Wav("in.wav", c.rate, c.channels, 0.2);
    const CommandResult run = RunCommand(std::string(c.options) + " " + in + " " + Path("out.vqf"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(Exists(Path("out.vqf")));
    EXPECT_FALSE(Exists(Path("out.vqf.part")));
  }
}

TEST_F(VqfencCommand, ModeListIsShownForAnUnknownMode) {
  const CommandResult run = RunCommand("--copyright us -b 20 " + Wav("in.wav", 11025, 1, 0.1) + " " + Path("o.vqf"));
  EXPECT_NE(run.output.find("11025 Hz  -b 10 / -b 20"), std::string::npos) << run.output;
}

}  // namespace
