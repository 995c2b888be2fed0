// vqfenc: encodes an audio file to VQF through the encoder library.
//
//   vqfenc [options] IN OUT.vqf
//
// The input's rate and channel count must match a mode; the bit rate is the
// highest of its rate unless -b gives another.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vqf/vqfenc.h"

namespace {

struct Options {
  std::string input;
  std::string output;
  int bitrate_total = 0;  // 0: the highest of the input's rate
  int effort = 8;
  const char *title = nullptr;
  const char *author = "";
  const char *copyright = "";
  const char *comment = "";
  bool quiet = false;
};

struct Mode {
  int rate_hz;
  int rate_code;
  int kbit_per_channel;
};

const Mode kModes[] = {{8000, 8, 8},    {11025, 11, 8},  {11025, 11, 10}, {16000, 16, 16}, {22050, 22, 20},
                       {22050, 22, 24}, {22050, 22, 32}, {44100, 44, 40}, {44100, 44, 48}};

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vqfenc [options] IN OUT.vqf\n"
               "  -b KBIT            total bit rate in kbit/s (all channels; default: the highest of the rate)\n"
               "  --title TEXT       title (default: the input's base name)\n"
               "  --author TEXT      author\n"
               "  --copyright TEXT   copyright holder (required)\n"
               "  --comment TEXT     comment\n"
               "  --effort N         codebook search candidates (default 8)\n"
               "  -q                 no summary line\n"
               "  -h, --help         this text\n");
}

void PrintModes(std::FILE *out) {
  std::fprintf(out, "modes (rate, total kbit/s mono / stereo):\n");
  for (const Mode &m : kModes)
    std::fprintf(out, "  %5d Hz  -b %d / -b %d\n", m.rate_hz, m.kbit_per_channel, 2 * m.kbit_per_channel);
}

bool ParseInt(const char *text, int &value) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < -1000000 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

// Returns 0 to go on, or the exit status.
int ParseArguments(int argc, char **argv, Options &o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *&out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char *v = nullptr;
    if (a == "-h" || a == "--help") {
      PrintUsage(stdout);
      return -1;
    } else if (a == "-q") {
      o.quiet = true;
    } else if (a == "-b" || a == "--effort") {
      int n = 0;
      if (!value(v) || !ParseInt(v, n)) {
        std::fprintf(stderr, "vqfenc: %s needs a number\n", a.c_str());
        return 2;
      }
      (a == "-b" ? o.bitrate_total : o.effort) = n;
    } else if (a == "--title" || a == "--author" || a == "--copyright" || a == "--comment") {
      if (!value(v)) {
        std::fprintf(stderr, "vqfenc: %s needs a text\n", a.c_str());
        return 2;
      }
      (a == "--title" ? o.title : a == "--author" ? o.author : a == "--copyright" ? o.copyright : o.comment) = v;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "vqfenc: unknown option %s\n", a.c_str());
      PrintUsage(stderr);
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    PrintUsage(stderr);
    return 2;
  }
  o.input = positional[0];
  o.output = positional[1];
  return 0;
}

const Mode *ChooseMode(int rate_hz, int channels, int bitrate_total) {
  const Mode *best = nullptr;
  for (const Mode &m : kModes) {
    if (m.rate_hz != rate_hz) continue;
    if (bitrate_total == 0 || bitrate_total == channels * m.kbit_per_channel) best = &m;
  }
  return best;
}

std::string BaseName(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

int Fail(const std::string &temporary, const char *format, const char *a, const char *b) {
  std::fprintf(stderr, format, a, b);
  if (!temporary.empty()) ::unlink(temporary.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (int status = ParseArguments(argc, argv, o)) return status < 0 ? 0 : status;

  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> input(sf_open(o.input.c_str(), SFM_READ, &info), sf_close);
  SNDFILE *in = input.get();
  if (in == nullptr) {
    std::fprintf(stderr, "vqfenc: %s: %s\n", o.input.c_str(), sf_strerror(nullptr));
    return 1;
  }
  if (info.channels < 1 || info.channels > 2) {
    std::fprintf(stderr, "vqfenc: %s: %d channels; the encoder takes mono or stereo\n", o.input.c_str(),
                 info.channels);
    return 1;
  }
  const Mode *mode = ChooseMode(info.samplerate, info.channels, o.bitrate_total);
  if (mode == nullptr) {
    std::fprintf(stderr, "vqfenc: %s: no mode for %d Hz, %d channel(s)%s\n", o.input.c_str(), info.samplerate,
                 info.channels, o.bitrate_total ? " at that bit rate" : "");
    PrintModes(stderr);
    return 1;
  }

  const std::string title = o.title != nullptr ? o.title : BaseName(o.input);
  const std::string file_name = BaseName(o.output);
  const std::string temporary = o.output + ".part";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("", "vqfenc: %s: %s\n", temporary.c_str(), std::strerror(errno));

  char album[1] = {0};
  const int channel_mode = info.channels - 1;
  const int block = StartEncoding(fd, channel_mode, mode->rate_code, info.channels * mode->kbit_per_channel,
                                  o.effort, title.c_str(), o.author, o.copyright, o.comment, file_name.c_str(),
                                  album);
  if (block < 0) {
    ::close(fd);
    if (block == VQF_ERR_NO_COPYRIGHT)
      return Fail(temporary, "vqfenc: %s\n(set it with --copyright)\n", EncoderLastMessage(), "");
    return Fail(temporary, "vqfenc: %s: %s\n", o.output.c_str(), EncoderLastMessage());
  }

  std::vector<short> samples(static_cast<std::size_t>(block));
  sf_count_t frames_total = 0;
  int result = 0;
  for (;;) {
    sf_count_t got = sf_readf_short(in, samples.data(), block / info.channels);
    frames_total += got;
    const int count = static_cast<int>(got) * info.channels;
    if (count < block) {
      result = EncodeLastFrame(0, samples.data(), count);
      break;
    }
    result = EncodeFrame(samples.data(), count);
    if (result < 0) break;
  }
  input.reset();
  if (result < 0) {
    ::close(fd);
    return Fail(temporary, "vqfenc: %s: %s\n", o.output.c_str(), EncoderLastMessage());
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return Fail(temporary, "vqfenc: %s: %s\n", o.output.c_str(), std::strerror(errno));
  if (std::rename(temporary.c_str(), o.output.c_str()) != 0)
    return Fail(temporary, "vqfenc: %s: %s\n", o.output.c_str(), std::strerror(errno));

  if (!o.quiet) {
    struct stat st{};
    ::stat(o.output.c_str(), &st);
    std::fprintf(stderr, "vqfenc: %s: %.1f s, %d Hz %s at %d kbit/s, %lld bytes\n", o.output.c_str(),
                 static_cast<double>(frames_total) / info.samplerate, info.samplerate,
                 info.channels == 1 ? "mono" : "stereo", info.channels * mode->kbit_per_channel,
                 static_cast<long long>(st.st_size));
  }
  return 0;
}
