// vqfdec: decodes a VQF file to WAV or FLAC (16-bit PCM, by the output's
// extension: .flac is FLAC, .wav, .wave or none is WAV, any other is
// refused) through the decoder library, optionally resampled.
//
//   vqfdec [options] IN.vqf OUT.wav
//   vqfdec [options] -o OUT.flac IN.vqf
//
// "-" reads standard input or writes standard output (as WAV); so does any
// output that cannot seek (a pipe, a terminal).
// A file that ends inside a frame is decoded up to that frame; the output
// is kept, the fault is reported and the exit status is 1.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/output_file.h"
#include "tools/resampler.h"
#include "vqf/vqfdec.h"

namespace {

constexpr char kVersion[] = "vqfdec 0.1.0";

struct Options {
  std::string input;
  std::string output;
  int rate = 0;  // 0: the stream's own
  bool quiet = false;
  bool postfilter = true;
};

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vqfdec [options] IN.vqf OUT.wav|OUT.flac\n"
               "       vqfdec [options] -o OUT IN.vqf\n"
               "  -            as IN: standard input; as OUT: standard output (WAV)\n"
               "  -o OUT       the output file: FLAC for .flac, WAV for .wav or no extension\n"
               "  --rate HZ    resample the output to HZ\n"
               "  --no-postfilter  the exact rebuild of what was coded (no post-filter)\n"
               "  -q           no summary line\n"
               "  -h, --help   this text\n"
               "  --version    the version\n");
}

// The extension of the name's last component, lower case, without the dot
// ("" for none; a leading dot starts a hidden name, not an extension).
std::string ExtensionOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string extension = name.substr(dot + 1);
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// SF_FORMAT_FLAC or SF_FORMAT_WAV by the output's name, or 0 for a name
// that promises another format (out.mp3 holding WAV would mislead every
// player that trusts the name).
int OutputFormat(const std::string &path) {
  if (path == "-") return SF_FORMAT_WAV;
  const std::string extension = ExtensionOf(path);
  if (extension == "flac") return SF_FORMAT_FLAC;
  if (extension.empty() || extension == "wav" || extension == "wave") return SF_FORMAT_WAV;
  return 0;
}

// Returns 0 to go on, -1 after the help text, or the exit status.
int ParseArguments(int argc, char **argv, Options &o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      PrintUsage(stdout);
      return -1;
    }
    if (a == "--version") {
      std::printf("%s\n", kVersion);
      return -1;
    }
    const bool has_value = i + 1 < argc;
    if (a == "-q") {
      o.quiet = true;
    } else if (a == "--no-postfilter") {
      o.postfilter = false;
    } else if (a == "-o" && has_value) {
      o.output = argv[++i];
    } else if (a == "--rate" && has_value) {
      char *end = nullptr;
      const long rate = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || rate < vqf::tools::kLowestRate || rate > vqf::tools::kHighestRate) {
        std::fprintf(stderr, "vqfdec: --rate needs a rate in Hz, not \"%s\"\n", argv[i]);
        return 2;
      }
      o.rate = static_cast<int>(rate);
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "vqfdec: unknown option %s\n", a.c_str());
      PrintUsage(stderr);
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() == 2 && o.output.empty()) {
    o.output = positional[1];
  } else if (positional.size() != 1 || o.output.empty()) {
    PrintUsage(stderr);
    return 2;
  }
  o.input = positional[0];
  if (OutputFormat(o.output) == 0) {
    std::fprintf(stderr, "vqfdec: %s: vqfdec writes WAV (.wav, or no extension) or FLAC (.flac), not .%s\n",
                 o.output.c_str(), ExtensionOf(o.output).c_str());
    return 2;
  }
  return 0;
}

using Decoder = std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)>;
using SoundFile = std::unique_ptr<SNDFILE, int (*)(SNDFILE *)>;

int OpenInput(const Options &o, VqfDecoder *decoder) {
  if (o.input == "-") return VqfDecoderOpenFd(decoder, STDIN_FILENO, nullptr);
  std::FILE *file = std::fopen(o.input.c_str(), "rbe");
  if (file == nullptr) {
    std::fprintf(stderr, "vqfdec: %s: %s\n", o.input.c_str(), std::strerror(errno));
    return VQFDEC_ERR_READ;
  }
  const int opened = VqfDecoderOpenFd(decoder, fileno(file), nullptr);
  std::fclose(file);
  if (opened < 0) std::fprintf(stderr, "vqfdec: %s: %s\n", o.input.c_str(), VqfDecoderMessage(decoder));
  return opened;
}

// A WAV file in memory: libsndfile patches the WAV header's sizes at the
// end, which a pipe cannot take, so an output that cannot seek receives the
// finished bytes.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  sf_count_t position = 0;
};

sf_count_t MemoryLength(void *user) { return static_cast<sf_count_t>(static_cast<MemoryFile *>(user)->bytes.size()); }

sf_count_t MemorySeek(sf_count_t offset, int whence, void *user) {
  auto *m = static_cast<MemoryFile *>(user);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : MemoryLength(user);
  if (base + offset < 0) return -1;
  m->position = base + offset;
  return m->position;
}

sf_count_t MemoryRead(void *destination, sf_count_t count, void *user) {
  auto *m = static_cast<MemoryFile *>(user);
  const sf_count_t available = std::max<sf_count_t>(0, MemoryLength(user) - m->position);
  const sf_count_t n = std::min(count, available);
  std::memcpy(destination, m->bytes.data() + m->position, static_cast<std::size_t>(n));
  m->position += n;
  return n;
}

sf_count_t MemoryWrite(const void *source, sf_count_t count, void *user) {
  auto *m = static_cast<MemoryFile *>(user);
  const auto end = static_cast<std::size_t>(m->position + count);
  if (end > m->bytes.size()) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->position, source, static_cast<std::size_t>(count));
  m->position += count;
  return count;
}

sf_count_t MemoryTell(void *user) { return static_cast<MemoryFile *>(user)->position; }

SF_VIRTUAL_IO kMemoryIo = {MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};

// WAV or FLAC as OutputFormat says; WAV for an output that cannot seek is
// built in memory.
SoundFile OpenOutput(const std::string &path, const vqf::tools::OutputFile &out, int rate, int channels,
                     MemoryFile &memory) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = OutputFormat(path) | SF_FORMAT_PCM_16;
  const bool in_memory = !out.seekable() && OutputFormat(path) == SF_FORMAT_WAV;
  SNDFILE *file = in_memory ? sf_open_virtual(&kMemoryIo, SFM_RDWR, &info, &memory)
                            : sf_open_fd(out.fd(), SFM_WRITE, &info, 0);
  if (file == nullptr) std::fprintf(stderr, "vqfdec: %s: %s\n", path.c_str(), sf_strerror(nullptr));
  if (file != nullptr) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return SoundFile(file, sf_close);
}

// Blocks exactly as the decoder rounds them.
int DecodeDirect(VqfDecoder *decoder, SNDFILE *output, long long &blocks) {
  std::vector<short> block(static_cast<std::size_t>(VqfDecoderBlockLength(decoder)));
  const int channels = VqfDecoderChannels(decoder);
  for (;;) {
    const int got = VqfDecodeShort(decoder, block.data(), static_cast<int>(block.size()));
    if (got <= 0) return got;
    if (sf_writef_short(output, block.data(), got / channels) != got / channels) return 1;
    ++blocks;
  }
}

// Converts frames of float samples at 16-bit scale (null: the converter's
// tail) and writes what comes out; libsndfile rounds and clips.
bool WriteResampled(SNDFILE *output, vqf::tools::Resampler &resampler, const float *samples, int frames,
                    int channels, std::vector<float> &converted) {
  converted.clear();
  if (!resampler.Process(samples, static_cast<std::size_t>(frames), converted)) return false;
  const auto out_frames = static_cast<sf_count_t>(converted.size() / channels);
  return sf_writef_float(output, converted.data(), out_frames) == out_frames;
}

int DecodeResampled(VqfDecoder *decoder, SNDFILE *output, int output_rate, long long &blocks) {
  std::vector<float> block(static_cast<std::size_t>(VqfDecoderBlockLength(decoder)));
  std::vector<float> converted;
  const int channels = VqfDecoderChannels(decoder);
  vqf::tools::Resampler resampler(VqfDecoderSampleRate(decoder), output_rate, channels);
  if (!resampler.error().empty()) return 1;
  sf_command(output, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);  // samples keep the 16-bit scale
  for (;;) {
    const int got = VqfDecodeFloat(decoder, block.data(), static_cast<int>(block.size()));
    if (got <= 0) return WriteResampled(output, resampler, nullptr, 0, channels, converted) ? got : 1;
    if (!WriteResampled(output, resampler, block.data(), got / channels, channels, converted)) return 1;
    ++blocks;
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (int status = ParseArguments(argc, argv, o)) return status < 0 ? 0 : status;

  Decoder decoder(VqfDecoderCreate(), VqfDecoderDestroy);
  if (decoder == nullptr) {
    std::fprintf(stderr, "vqfdec: out of memory\n");
    return 1;
  }
  VqfDecoderSetPostFilter(decoder.get(), o.postfilter ? 1 : 0);
  // The output first: a name vqfdec cannot write is refused before a long
  // input is read, and a signal from here on removes what was begun.
  vqf::tools::OutputFile file;
  std::string error;
  if (!file.Open(o.output, {o.input}, error)) {
    std::fprintf(stderr, "vqfdec: %s: %s\n", o.output.c_str(), error.c_str());
    return 1;
  }
  if (OpenInput(o, decoder.get()) < 0) return 1;
  const int stream_rate = VqfDecoderSampleRate(decoder.get());
  const int output_rate = o.rate != 0 ? o.rate : stream_rate;
  MemoryFile memory;
  SoundFile output = OpenOutput(o.output, file, output_rate, VqfDecoderChannels(decoder.get()), memory);
  if (output == nullptr) return 1;
  long long blocks = 0;
  errno = 0;
  const int result = output_rate == stream_rate ? DecodeDirect(decoder.get(), output.get(), blocks)
                                                : DecodeResampled(decoder.get(), output.get(), output_rate, blocks);
  // Only a complete output is committed; after a write error the temporary
  // goes with `file`.
  const bool written = result != 1 && sf_error(output.get()) == SF_ERR_NO_ERROR;
  if (!written) error = errno != 0 ? std::strerror(errno) : sf_strerror(output.get());
  const bool closed = sf_close(output.release()) == 0 && written &&
                      (file.seekable() || vqf::tools::WriteAll(file.fd(), memory.bytes.data(), memory.bytes.size())) &&
                      file.Commit(error);
  if (!closed) {
    std::fprintf(stderr, "vqfdec: %s: write error%s%s\n", o.output.c_str(), error.empty() ? "" : ": ",
                 error.c_str());
    return 1;
  }
  if (result < 0) {
    std::fprintf(stderr, "vqfdec: %s: %s (kept the %lld blocks before it)\n", o.input.c_str(),
                 VqfDecoderMessage(decoder.get()), blocks);
    return 1;
  }
  if (!o.quiet) {
    const long long samples = blocks * VqfDecoderBlockLength(decoder.get()) / VqfDecoderChannels(decoder.get());
    std::fprintf(stderr, "vqfdec: %s: %.1f s, %d Hz %s at %d kbit/s, written at %d Hz\n", o.output.c_str(),
                 static_cast<double>(samples) / stream_rate, stream_rate,
                 VqfDecoderChannels(decoder.get()) == 1 ? "mono" : "stereo", VqfDecoderBitrate(decoder.get()),
                 output_rate);
  }
  return 0;
}
