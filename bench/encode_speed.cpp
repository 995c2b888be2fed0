// Whole-file encoding speed and memory on real music: in each of the 18
// modes, 60 s of audio (the first four music clips, 15 s each, of the
// corpus at the mode's rate and channel count; the speech_* clips are left
// out) at candidate counts 1, 8 and 32.
//
//   vqf_encode_speed CORPUS_DIR [RUNS]
//       every mode and count, RUNS (default 3) runs each, one table row per
//       mode and count with the median speed and the largest peak
//   vqf_encode_speed CORPUS_DIR RATE_CODE KBIT_PER_CHANNEL CHANNELS CANDIDATES
//       one run, one line: audio s, CPU s, peak KiB, resident KiB before the encoder
//
// CORPUS_DIR holds RATE/mono/*.wav and RATE/stereo/*.wav, RATE in Hz.
// Speed is seconds of audio per second of CPU (user + sys from getrusage)
// over the whole encoding: StartSession, every block, FinishSession. The
// samples are read before the clock starts. Each run is a process of its
// own, so its ru_maxrss is the peak of that one mode (the 60 s of samples
// included); the encoder's share is that peak less the resident size just
// before the encoder state is made. The
// quantizer's clock is fixed, so every run makes the same draws.
#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "modes/mode_params.h"
#include "session/session.h"

namespace vqf {
namespace {

constexpr int kClipsPerMode = 4;
constexpr int kCandidateCounts[] = {1, 8, 32};
constexpr long kFixedSeconds = 1767139200L;

struct RunResult {
  double audio_seconds;
  double cpu_seconds;
  long peak_kib;
  long before_encoder_kib;  // resident, not peak
};

long FixedClock(void *) { return kFixedSeconds; }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The resident set now (the second field of /proc/self/statm, in pages).
long ResidentKib() {
  long pages = 0, resident = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The first kClipsPerMode music clips of dir in name order.
std::vector<std::string> MusicClips(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      const bool wav = name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0;
      if (wav && name.rfind("speech_", 0) != 0) names.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  if (names.size() > kClipsPerMode) names.resize(kClipsPerMode);
  return names;
}

// Appends the clip's interleaved samples; false when it cannot be read or
// has another rate or channel count.
bool AppendClip(const std::string &path, int rate, int channels, std::vector<short> &samples) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  bool ok = info.samplerate == rate && info.channels == channels;
  if (ok) {
    const std::size_t at = samples.size();
    samples.resize(at + static_cast<std::size_t>(info.frames) * channels);
    const sf_count_t got = sf_readf_short(file, samples.data() + at, info.frames);
    samples.resize(at + static_cast<std::size_t>(got) * channels);
  }
  sf_close(file);
  return ok;
}

// Encodes samples into /dev/null; false with a message on stderr on failure.
bool EncodeAll(int rate_code, int bitrate_total, int channels, int candidates, const std::vector<short> &samples) {
  auto state = std::make_unique<EncoderState>();
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  VqfEncoderSettings settings = DefaultSettings();
  settings.rateCode = rate_code, settings.channels = channels, settings.bitrate = bitrate_total;
  settings.effort = candidates, settings.choices = VQF_CHOICES_REFERENCE;
  settings.title = "bench", settings.copyright = "bench", settings.fileName = "bench.vqf";
  settings.codebookPath = VQF_CODEBOOK;
  const int block = StartSession(*state, settings, DescriptorSink(fd));
  bool ok = block > 0;
  if (ok) {
    state->vq.clock = FixedClock;
    std::size_t at = 0;
    for (; ok && at + block <= samples.size(); at += static_cast<std::size_t>(block))
      ok = EncodeBlock(*state, samples.data() + at, block) == block;
    ok = ok && FinishSession(*state, samples.data() + at, static_cast<int>(samples.size() - at)) == 0;
  }
  if (!ok) std::fprintf(stderr, "encoding failed: %s\n", state->status.LastMessage);
  ::close(fd);
  return ok;
}

int RunOne(const std::string &corpus, int rate_code, int kbit_per_channel, int channels, int candidates) {
  const ModeRecord *mode = FindModeRecord(rate_code, kbit_per_channel);
  if (mode == nullptr || channels < 1 || channels > 2) {
    std::fprintf(stderr, "no mode %d/%d with %d channels\n", rate_code, kbit_per_channel, channels);
    return 2;
  }
  const int rate = static_cast<int>(mode->SamplingFrequency);
  const std::string dir = corpus + "/" + std::to_string(rate) + (channels == 1 ? "/mono" : "/stereo");
  const std::vector<std::string> clips = MusicClips(dir);
  std::vector<short> samples;
  for (const std::string &clip : clips) {
    if (!AppendClip(clip, rate, channels, samples)) {
      std::fprintf(stderr, "cannot read %s as %d Hz, %d channels\n", clip.c_str(), rate, channels);
      return 1;
    }
  }
  if (clips.size() < kClipsPerMode) {
    std::fprintf(stderr, "%s: fewer than %d music clips\n", dir.c_str(), kClipsPerMode);
    return 1;
  }
  RunResult result{};
  result.audio_seconds = static_cast<double>(samples.size()) / channels / rate;
  result.before_encoder_kib = ResidentKib();
  const double start = CpuSeconds();
  if (!EncodeAll(rate_code, kbit_per_channel * channels, channels, candidates, samples)) return 1;
  result.cpu_seconds = CpuSeconds() - start;
  result.peak_kib = PeakKib();
  std::printf("%.3f %.4f %ld %ld\n", result.audio_seconds, result.cpu_seconds, result.peak_kib,
              result.before_encoder_kib);
  return 0;
}

// Runs this program on one mode in a child process and parses its line.
bool RunChild(const std::string &corpus, int rate_code, int kbit_per_channel, int channels, int candidates,
              RunResult &result) {
  int out[2];
  if (pipe(out) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const std::string numbers[4] = {std::to_string(rate_code), std::to_string(kbit_per_channel),
                                    std::to_string(channels), std::to_string(candidates)};
    execl("/proc/self/exe", "vqf_encode_speed", corpus.c_str(), numbers[0].c_str(), numbers[1].c_str(),
          numbers[2].c_str(), numbers[3].c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char chunk[256];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0) line.append(chunk, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return std::sscanf(line.c_str(), "%lf %lf %ld %ld", &result.audio_seconds, &result.cpu_seconds,
                     &result.peak_kib, &result.before_encoder_kib) == 4;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

int RunTable(const std::string &corpus, int runs) {
  std::printf("%-6s %-6s %5s %8s %9s %11s %10s %12s\n", "mode", "chan", "cand", "audio_s", "cpu_s", "x_realtime",
              "peak_MiB", "encoder_MiB");
  for (int m = 0; m < kModeCount; ++m) {
    const ModeRecord &mode = ModeRecordAt(m);
    for (int channels = 1; channels <= 2; ++channels) {
      for (int candidates : kCandidateCounts) {
        std::vector<double> speeds, cpu;
        RunResult result{};
        long peak = 0, encoder = 0;
        for (int r = 0; r < runs; ++r) {
          if (!RunChild(corpus, mode.SamplingRateCode, mode.BitratePerChannel, channels, candidates, result)) {
            std::fprintf(stderr, "run of %d/%d failed\n", mode.SamplingRateCode, mode.BitratePerChannel);
            return 1;
          }
          speeds.push_back(result.audio_seconds / result.cpu_seconds);
          cpu.push_back(result.cpu_seconds);
          peak = std::max(peak, result.peak_kib);
          encoder = std::max(encoder, result.peak_kib - result.before_encoder_kib);
        }
        const std::string name = std::to_string(mode.SamplingRateCode) + "/" + std::to_string(mode.BitratePerChannel);
        std::printf("%-6s %-6s %5d %8.1f %9.3f %11.1f %10.1f %12.1f\n", name.c_str(),
                    channels == 1 ? "mono" : "stereo", candidates, result.audio_seconds, Median(cpu), Median(speeds),
                    peak / 1024.0, encoder / 1024.0);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace vqf

int main(int argc, char **argv) {
  if (argc == 2 || argc == 3) {
    const int runs = argc == 3 ? std::atoi(argv[2]) : 3;
    return vqf::RunTable(argv[1], runs < 1 ? 1 : runs);
  }
  if (argc == 6)
    return vqf::RunOne(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: %s CORPUS_DIR [RUNS]\n"
               "       %s CORPUS_DIR RATE_CODE KBIT_PER_CHANNEL CHANNELS CANDIDATES\n",
               argv[0], argv[0]);
  return 2;
}
