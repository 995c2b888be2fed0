// Pieces shared by the tests of the command-line tools: running a command
// line, and a scratch directory per test.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vqf::test {

struct CommandResult {
  int status;
  std::string output;  // standard output, and standard error unless the line redirects it
};

inline CommandResult RunShell(const std::string &line) {
  CommandResult run{-1, ""};
  std::FILE *pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The peak resident memory in KiB of a shell command line (the largest of
// the shell and the processes it waited for), and its exit status.
struct PeakMemory {
  long kib = -1;
  int status = -1;
};

inline PeakMemory PeakMemoryOf(const std::string &line) {
  PeakMemory peak;
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
    peak.kib = usage.ru_maxrss;
    peak.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return peak;
}

// A fresh directory for each test, removed afterwards.
class ScratchDirectory : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vqf-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  // A 16-bit WAV of frames sample frames, one tone per channel (440 Hz,
  // 550 Hz, ...), with the given metadata strings; returns its path.
  std::string ToneWav(const std::string &name, int rate, int channels, int frames,
                      const std::vector<std::pair<int, const char *>> &tags = {}) const {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::string path = Path(name);
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    for (const auto &[which, text] : tags) sf_set_string(file, which, text);
    std::vector<short> samples(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        samples[static_cast<std::size_t>(i) * channels + c] =
            static_cast<short>(8000 * std::sin(2 * M_PI * (440.0 + 110 * c) * i / rate));
    sf_writef_short(file, samples.data(), frames);
    sf_close(file);
    return path;
  }

  static bool Exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  std::string dir_;
};

}  // namespace vqf::test
