// Pieces shared by the tests of the command-line tools: running a command
// line, a tool as a process of its own, and a scratch directory per test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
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

// The whole content of a file ("" when it cannot be read).
inline std::string FileBytes(const std::string &path) {
  std::string bytes;
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
    std::fclose(f);
  }
  return bytes;
}

inline void WriteBytes(const std::string &path, const std::string &bytes) {
  if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Starts argv as a process of its own, standard input from /dev/null and
// both outputs to log, with the default action for every signal (a test
// runner may ignore or block some). Returns its pid.
inline pid_t Spawn(const std::vector<std::string> &argv, const std::string &log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  // A signal that dumps core (SIGQUIT, SIGABRT) leaves no core file behind.
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Polls until done() holds; false when a minute goes by first (a hang, not
// a measured time: the condition itself is what the test asserts).
inline bool WaitUntil(const std::function<bool()> &done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits for pid to end and gives its raw wait status; false (and the
// process killed) when it hangs instead.
inline bool Ended(pid_t pid, int &status) {
  if (WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// The names in dir, without "." and "..".
inline std::vector<std::string> Listing(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (const dirent *e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names in dir that a tool's temporaries carry.
inline std::vector<std::string> Temporaries(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : Listing(dir))
    if (name.find(".part") != std::string::npos || name.find(".pass") != std::string::npos) found.push_back(name);
  return found;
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
    std::string dir = ::testing::TempDir() + "vqf-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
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
