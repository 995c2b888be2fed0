// vqfdec: decodes a VQF file to a WAV file (16-bit PCM) through the decoder
// library.
//
//   vqfdec [-q] IN.vqf OUT.wav      ("-" reads standard input or writes
//                                    standard output)
//
// A file that ends inside a frame is decoded up to that frame; the output
// is kept, the fault is reported and the exit status is 1.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vqf/vqfdec.h"

namespace {

struct Options {
  std::string input;
  std::string output;
  bool quiet = false;
};

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vqfdec [options] IN.vqf OUT.wav\n"
               "  -          as IN: standard input; as OUT: standard output\n"
               "  -q         no summary line\n"
               "  -h, --help this text\n");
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
    if (a == "-q") {
      o.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "vqfdec: unknown option %s\n", a.c_str());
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

using Decoder = std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)>;
using SoundFile = std::unique_ptr<SNDFILE, int (*)(SNDFILE *)>;

int OpenInput(const Options &o, VqfDecoder *decoder) {
  if (o.input == "-") return VqfDecoderOpenFd(decoder, STDIN_FILENO, nullptr);
  std::FILE *file = std::fopen(o.input.c_str(), "rb");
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
// end, which a pipe cannot take, so standard output receives the finished
// bytes.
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

bool WriteToStandardOutput(const MemoryFile &memory) {
  std::size_t at = 0;
  while (at < memory.bytes.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, memory.bytes.data() + at, memory.bytes.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += static_cast<std::size_t>(put);
  }
  return true;
}

SoundFile OpenOutput(const std::string &path, VqfDecoder *decoder, MemoryFile &memory) {
  SF_INFO info{};
  info.samplerate = VqfDecoderSampleRate(decoder);
  info.channels = VqfDecoderChannels(decoder);
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *file = path == "-" ? sf_open_virtual(&kMemoryIo, SFM_RDWR, &info, &memory)
                              : sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) std::fprintf(stderr, "vqfdec: %s: %s\n", path.c_str(), sf_strerror(nullptr));
  return SoundFile(file, sf_close);
}

// Decodes every block into output. Returns the last decoder result (0 at
// the end of the stream) or 1 when writing failed.
int DecodeAll(VqfDecoder *decoder, SNDFILE *output, long long &blocks) {
  std::vector<short> block(static_cast<std::size_t>(VqfDecoderBlockLength(decoder)));
  const int channels = VqfDecoderChannels(decoder);
  for (;;) {
    const int got = VqfDecodeShort(decoder, block.data(), static_cast<int>(block.size()));
    if (got <= 0) return got;
    if (sf_writef_short(output, block.data(), got / channels) != got / channels) return 1;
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
  if (OpenInput(o, decoder.get()) < 0) return 1;

  const std::string written = o.output == "-" ? o.output : o.output + ".part";
  MemoryFile memory;
  SoundFile output = OpenOutput(written, decoder.get(), memory);
  if (output == nullptr) return 1;
  long long blocks = 0;
  const int result = DecodeAll(decoder.get(), output.get(), blocks);
  const bool closed = sf_close(output.release()) == 0 && (written != "-" || WriteToStandardOutput(memory));
  if (result == 1 || !closed) {
    std::fprintf(stderr, "vqfdec: %s: write error\n", o.output.c_str());
    if (written != "-") ::unlink(written.c_str());
    return 1;
  }
  if (written != "-" && std::rename(written.c_str(), o.output.c_str()) != 0) {
    std::fprintf(stderr, "vqfdec: %s: %s\n", o.output.c_str(), std::strerror(errno));
    ::unlink(written.c_str());
    return 1;
  }
  if (result < 0) {
    std::fprintf(stderr, "vqfdec: %s: %s (kept the %lld blocks before it)\n", o.input.c_str(),
                 VqfDecoderMessage(decoder.get()), blocks);
    return 1;
  }
  if (!o.quiet) {
    const int rate = VqfDecoderSampleRate(decoder.get());
    const long long samples = blocks * VqfDecoderBlockLength(decoder.get()) / VqfDecoderChannels(decoder.get());
    std::fprintf(stderr, "vqfdec: %s: %.1f s, %d Hz %s at %d kbit/s\n", o.output.c_str(),
                 static_cast<double>(samples) / rate, rate, VqfDecoderChannels(decoder.get()) == 1 ? "mono" : "stereo",
                 VqfDecoderBitrate(decoder.get()));
  }
  return 0;
}
