// vqfdec: decodes a VQF file to WAV or FLAC (16-bit PCM, by the output's
// extension: .flac is FLAC, .wav, .wave or none is WAV, any other is
// refused) through the decoder library, optionally resampled.
//
//   vqfdec [options] IN.vqf OUT.wav
//   vqfdec [options] -o OUT.flac IN.vqf
//
// "-" reads standard input or writes standard output (as WAV, streamed);
// so does any output that cannot seek (a pipe, a terminal), unless it is
// named .flac.
// A file that ends inside a frame is decoded up to that frame; the output
// is kept, the fault is reported and the exit status is 1.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/decimal.h"
#include "tools/output_file.h"
#include "tools/resampler.h"
#include "tools/wav_file.h"
#include "vqf/vqfdec.h"
#include "vqf/vqfversion.h"

namespace {

constexpr char kVersion[] = "vqfdec " VQF_VERSION_TEXT;

struct Options {
  std::string input;
  std::string output;
  int rate = 0;  // 0: the stream's own
  bool quiet = false;
  bool postfilter = true;
  const char *codebook = nullptr;  // the database to decode with; null: the installed one the file names
};

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vqfdec [options] IN.vqf OUT.wav|OUT.flac\n"
               "       vqfdec [options] -o OUT IN.vqf\n"
               "Options take their value as --rate 8000 or --rate=8000; short ones bundle (-qo OUT);\n"
               "\"--\" ends the options.\n"
               "  -                  as IN: standard input; as OUT: standard output (WAV)\n"
               "  -o, --output OUT   the output file: FLAC for .flac, WAV for .wav or no extension\n"
               "  --rate HZ          resample the output to HZ\n"
               "  --no-postfilter    the exact rebuild of what was coded (no post-filter)\n"
               "  --codebook FILE    decode with this codebook database (refused unless the file was coded\n"
               "                     with it; default: the installed database whose tables the file names)\n"
               "  -q, --quiet        no summary line\n"
               "  -h, --help         this text\n"
               "  --version          the version and the SIMD kernels in use\n");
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

enum LongOnlyOption { kRateOption = 256, kNoPostfilterOption, kCodebookOption, kVersionOption };

const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"rate", required_argument, nullptr, kRateOption},
    {"no-postfilter", no_argument, nullptr, kNoPostfilterOption},
    {"codebook", required_argument, nullptr, kCodebookOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};
constexpr char kShortOptions[] = ":o:qh";

// IN OUT, or IN after -o OUT; false after the line that refuses the rest.
bool TakePositional(char **first, char **end, Options &o) {
  const std::vector<std::string> positional(first, end);
  const std::size_t wanted = o.output.empty() ? 2 : 1;
  if (positional.size() != wanted) {
    vqf::tools::UsageError("vqfdec", o.output.empty() ? "IN.vqf OUT takes two names, not " +
                                                             std::to_string(positional.size())
                                                       : "-o OUT takes one input, not " +
                                                             std::to_string(positional.size()));
    return false;
  }
  o.input = positional[0];
  if (wanted == 2) o.output = positional[1];
  return true;
}

// Takes option c and its value; false after the line that refuses it.
bool TakeOption(int c, const char *value, Options &o) {
  long long rate = 0;
  switch (c) {
    case 'q': o.quiet = true; return true;
    case kNoPostfilterOption: o.postfilter = false; return true;
    case kCodebookOption: o.codebook = value; return true;
    case 'o': o.output = value; return true;
    case kRateOption:
      if (!vqf::tools::ParseDecimal(value, vqf::tools::kLowestRate, vqf::tools::kHighestRate, rate)) {
        std::fprintf(stderr, "vqfdec: --rate needs a rate in Hz from %d to %d, not \"%s\"\n",
                     vqf::tools::kLowestRate, vqf::tools::kHighestRate, value);
        return false;
      }
      o.rate = static_cast<int>(rate);
      return true;
    default: return false;
  }
}

// Returns -1 to go on, else the exit status.
int ParseArguments(int argc, char **argv, Options &o) {
  const vqf::tools::OptionTable table{"vqfdec", kShortOptions, kLongOptions, kVersionOption};
  const std::string version = std::string(kVersion) + "\nkernels: " + VqfDecoderSimdKernels() + "\n";
  const int status = vqf::tools::ReadOptions(argc, argv, table, PrintUsage, version,
                                             [&o](int c, const char *value) { return TakeOption(c, value, o); });
  if (status >= 0) return status;
  if (!TakePositional(argv + optind, argv + argc, o)) return vqf::tools::kUsageStatus;
  if (OutputFormat(o.output) == 0) {
    std::fprintf(stderr, "vqfdec: %s: vqfdec writes WAV (.wav, or no extension) or FLAC (.flac), not .%s\n",
                 o.output.c_str(), ExtensionOf(o.output).c_str());
    return vqf::tools::kUsageStatus;
  }
  return -1;
}

using Decoder = std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)>;
using SoundFile = std::unique_ptr<SNDFILE, int (*)(SNDFILE *)>;

int OpenInput(const Options &o, VqfDecoder *decoder) {
  if (o.input == "-") {
    const int opened = VqfDecoderOpenFd(decoder, STDIN_FILENO, o.codebook);
    if (opened < 0) std::fprintf(stderr, "vqfdec: standard input: %s\n", VqfDecoderMessage(decoder));
    return opened;
  }
  std::FILE *file = std::fopen(o.input.c_str(), "rbe");
  if (file == nullptr) {
    std::fprintf(stderr, "vqfdec: %s: %s\n", o.input.c_str(), std::strerror(errno));
    return VQFDEC_ERR_READ;
  }
  const int opened = VqfDecoderOpenFd(decoder, fileno(file), o.codebook);
  std::fclose(file);
  if (opened < 0) std::fprintf(stderr, "vqfdec: %s: %s\n", o.input.c_str(), VqfDecoderMessage(decoder));
  return opened;
}

// Where libsndfile writes: the output's descriptor through virtual I/O
// that counts the bytes of the file (the furthest byte written, header
// rewrites included) for the summary, which neither a pipe nor a device
// can tell afterwards. Standard output, and any output that cannot seek,
// streams: a WAV file with a 44-byte header that gives the data size when
// the frame count is known (blocks x block length, the codec delay taken
// off), else the streaming convention of sizes 0xFFFFFFFF that readers
// take as "to the end"; FLAC is written as it is coded. Nothing is held
// back, so memory stays bounded whatever the length.
struct CountedOutput {
  int fd = -1;
  bool seekable = false;
  off_t start = 0;          // the descriptor's offset when writing began
  sf_count_t position = 0;  // from start
  sf_count_t bytes = 0;     // the furthest position written
  uint64_t data_bytes = 0;  // what a streamed WAV header announces; 0: unknown
  bool failed = false;
};

CountedOutput CountedOutputOn(const vqf::tools::OutputFile &out, bool streams) {
  CountedOutput counted;
  counted.fd = out.fd();
  counted.seekable = !streams && out.seekable();
  counted.start = counted.seekable ? ::lseek(out.fd(), 0, SEEK_CUR) : 0;
  return counted;
}

sf_count_t OutputLength(void *user) {
  const auto *out = static_cast<const CountedOutput *>(user);
  return out->seekable ? out->bytes : 0;
}

sf_count_t OutputSeek(sf_count_t offset, int whence, void *user) {
  auto *out = static_cast<CountedOutput *>(user);
  if (!out->seekable) return -1;
  const sf_count_t target = offset + (whence == SEEK_CUR ? out->position : whence == SEEK_END ? out->bytes : 0);
  if (target < 0 || ::lseek(out->fd, out->start + target, SEEK_SET) < 0) return -1;
  out->position = target;
  return target;
}

sf_count_t OutputRead(void *, sf_count_t, void *) { return 0; }

sf_count_t OutputWrite(const void *source, sf_count_t count, void *user) {
  auto *out = static_cast<CountedOutput *>(user);
  if (!out->failed && !vqf::tools::WriteAll(out->fd, source, static_cast<std::size_t>(count))) out->failed = true;
  if (out->failed) return 0;
  out->position += count;
  out->bytes = std::max(out->bytes, out->position);
  return count;
}

sf_count_t OutputTell(void *user) {
  const auto *out = static_cast<const CountedOutput *>(user);
  return out->seekable ? out->position : -1;
}

SF_VIRTUAL_IO kOutputIo = {OutputLength, OutputSeek, OutputRead, OutputWrite, OutputTell};

void PutLe(unsigned char *at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool WriteWavHeader(CountedOutput &out, int rate, int channels) {
  constexpr uint32_t kUnknownSize = 0xffffffffu;
  // A RIFF chunk counts 32 bits: a longer stream is announced as unknown.
  const uint64_t data_bytes = out.data_bytes;
  const bool known = data_bytes > 0 && data_bytes <= vqf::tools::kMaxWavDataBytes;
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  PutLe(h + 4, known ? static_cast<uint32_t>(36 + data_bytes) : kUnknownSize, 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLe(h + 16, 16, 4);
  PutLe(h + 20, 1, 2);  // PCM
  PutLe(h + 22, static_cast<uint32_t>(channels), 2);
  PutLe(h + 24, static_cast<uint32_t>(rate), 4);
  PutLe(h + 28, static_cast<uint32_t>(rate * channels * 2), 4);
  PutLe(h + 32, static_cast<uint32_t>(channels * 2), 2);
  PutLe(h + 34, 16, 2);
  std::memcpy(h + 36, "data", 4);
  PutLe(h + 40, known ? static_cast<uint32_t>(data_bytes) : kUnknownSize, 4);
  return OutputWrite(h, sizeof h, &out) == sizeof h;
}

// Whether the output takes WAV as a stream: standard output, and any
// output that cannot seek back to its header.
bool StreamsWav(const std::string &path, const vqf::tools::OutputFile &out) {
  return OutputFormat(path) == SF_FORMAT_WAV && (path == "-" || !out.seekable());
}

// WAV or FLAC as OutputFormat says, into out; a streamed WAV (StreamsWav)
// gets its header first, then the samples as raw PCM through libsndfile
// (which rounds and clips as for a file).
SoundFile OpenOutput(const std::string &path, bool streams, int rate, int channels, CountedOutput &out) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = OutputFormat(path) | SF_FORMAT_PCM_16;
  SNDFILE *file = nullptr;
  if (!streams) {
    file = sf_open_virtual(&kOutputIo, SFM_WRITE, &info, &out);
  } else if (WriteWavHeader(out, rate, channels)) {
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    file = sf_open_virtual(&kOutputIo, SFM_WRITE, &info, &out);
  }
  if (file == nullptr) std::fprintf(stderr, "vqfdec: %s: %s\n", path.c_str(), sf_strerror(nullptr));
  if (file != nullptr) sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return SoundFile(file, sf_close);
}

// The bytes of 16-bit PCM the stream decodes to, when its frame count is
// known before decoding (a file, or a data size in the header); 0 when not.
uint64_t KnownPcmBytes(VqfDecoder *decoder) {
  if (VqfDecoderFrameCountKnown(decoder) != 1) return 0;
  const long long blocks = VqfDecoderFrameCount(decoder) - 2;
  return blocks > 0 ? static_cast<uint64_t>(blocks) * static_cast<uint64_t>(VqfDecoderFrameLength(decoder)) *
                          static_cast<uint64_t>(VqfDecoderChannels(decoder)) * 2
                    : 0;
}

// Where the data size (DSIZ) and a finished input disagree: the frames the
// decoder read past a damaged one, or bytes after those it announces.
void WarnAboutDataSize(const std::string &input, VqfDecoder *decoder) {
  const long long field = VqfDecoderDataSizeField(decoder);
  const long long bytes = VqfDecoderDataBytes(decoder);
  // DSIZ counts the whole bytes of frame data and one more.
  if (field <= 0 || bytes <= field || VqfDecoderLengthKnown(decoder) != 1) return;
  const long long frames = VqfDecoderFrameCount(decoder);
  if (frames * VqfDecoderFrameBits(decoder) > 8 * field)
    std::fprintf(stderr,
                 "vqfdec: %s: warning: the data size field (DSIZ %lld) announces less than one block; decoded the %lld "
                 "frames of the file\n",
                 input.c_str(), field, frames);
  else
    std::fprintf(stderr,
                 "vqfdec: %s: warning: the file goes on past the frames its data size field announces (DSIZ %lld, "
                 "%lld bytes of data); the rest is left out\n",
                 input.c_str(), field, bytes);
}

// Blocks exactly as the decoder rounds them, each handed to write(samples,
// frames), which returns false on a write error.
template <typename Write>
int DecodeDirect(VqfDecoder *decoder, long long &blocks, Write write) {
  const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(decoder));
  std::vector<short> block(frame_length * static_cast<std::size_t>(VqfDecoderChannels(decoder)));
  for (;;) {
    const int got = VqfDecodeShort(decoder, block.data(), frame_length);
    if (got <= 0) return got;
    if (!write(block.data(), got)) return 1;
    ++blocks;
  }
}

// The common case, a WAV file at the stream's rate, written without
// libsndfile. False, with nothing written, when the output is not a file
// that takes it; result is then unset.
bool DecodeToWav(VqfDecoder *decoder, const std::string &path, const vqf::tools::OutputFile &out,
                 vqf::tools::WavWriter &writer, long long &blocks, int &result) {
  if (OutputFormat(path) != SF_FORMAT_WAV || StreamsWav(path, out) ||
      !writer.Start(out.fd(), VqfDecoderSampleRate(decoder), VqfDecoderChannels(decoder)))
    return false;
  result = DecodeDirect(decoder, blocks,
                        [&writer](const short *samples, int frames) { return writer.Write(samples, frames); });
  if (!writer.Finish()) result = 1;
  return true;
}

// Output through libsndfile, which rounds and clips; a WAV file takes no
// more than its sizes count (libsndfile would wrap them).
struct SoundOutput {
  SNDFILE *file;
  uint64_t byte_limit;  // of the 16-bit samples
  uint64_t bytes = 0;
  bool too_long = false;
};

// Counts values samples of 16 bits; false, with too_long set, past the limit.
bool Counted(SoundOutput &output, std::size_t values) {
  output.bytes += 2u * values;
  if (output.bytes > output.byte_limit) output.too_long = true;
  return !output.too_long;
}

bool WriteShorts(SoundOutput &output, const short *samples, int frames, int channels) {
  return Counted(output, static_cast<std::size_t>(frames) * channels) &&
         sf_writef_short(output.file, samples, frames) == frames;
}

// Converts frames of float samples at 16-bit scale (null: the converter's
// tail) and writes what comes out.
bool WriteResampled(SoundOutput &output, vqf::tools::Resampler &resampler, const float *samples, int frames,
                    int channels, std::vector<float> &converted) {
  converted.clear();
  if (!resampler.Process(samples, static_cast<std::size_t>(frames), converted)) return false;
  const auto out_frames = static_cast<sf_count_t>(converted.size() / channels);
  return Counted(output, converted.size()) && sf_writef_float(output.file, converted.data(), out_frames) == out_frames;
}

int DecodeResampled(VqfDecoder *decoder, SoundOutput &output, int output_rate, long long &blocks) {
  const int channels = VqfDecoderChannels(decoder);
  const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(decoder));
  std::vector<float> block(frame_length * static_cast<std::size_t>(channels));
  std::vector<float> converted;
  vqf::tools::Resampler resampler(VqfDecoderSampleRate(decoder), output_rate, channels);
  if (!resampler.error().empty()) return 1;
  // The samples are resampled and written at the 16-bit scale, which
  // libsndfile rounds to 16 bits as they stand (its normalised floats would
  // be scaled by 32767): the decoder's +-1.0 times 32768, a power of two,
  // so the resampler's floats are exactly those of the 16-bit scale.
  sf_command(output.file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
  for (;;) {
    const int got = VqfDecodeFloat(decoder, block.data(), frame_length);
    if (got <= 0) return WriteResampled(output, resampler, nullptr, 0, channels, converted) ? got : 1;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) * channels; ++i) block[i] *= 32768.f;
    if (!WriteResampled(output, resampler, block.data(), got, channels, converted)) return 1;
    ++blocks;
  }
}

// Whether the output is a WAV file, whose header counts its size in 32 bits.
bool IsWavFile(const std::string &path, const vqf::tools::OutputFile &out) {
  return OutputFormat(path) == SF_FORMAT_WAV && !StreamsWav(path, out);
}

// The bytes of 16-bit samples the output will hold, as far as the length
// is known before decoding (0 when not): the stream's own, scaled to the
// output's rate.
uint64_t ExpectedOutputBytes(VqfDecoder *decoder, int output_rate) {
  const uint64_t own = KnownPcmBytes(decoder);
  const int rate = VqfDecoderSampleRate(decoder);
  if (output_rate == rate) return own;
  return static_cast<uint64_t>(std::ceil(static_cast<double>(own) * output_rate / rate));
}

// Why the output is refused; bytes: the samples' size, 0 when not known.
std::string TooLongForWav(uint64_t bytes) {
  return "the samples" + (bytes > 0 ? " (" + std::to_string(bytes) + " bytes)" : std::string()) +
         " are more than a WAV file's 32-bit sizes can count (" + std::to_string(vqf::tools::kMaxWavDataBytes) +
         " bytes); write FLAC (.flac) or WAV to a pipe instead";
}

}  // namespace

int main(int argc, char **argv) {
  vqf::tools::HoldStandardDescriptors();
  vqf::tools::WarnAboutSimdSetting("vqfdec");
  Options o;
  if (const int status = ParseArguments(argc, argv, o); status >= 0) return status;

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
  // A WAV file too long for its header is refused before hours of decoding.
  const bool wav_file = IsWavFile(o.output, file);
  if (const uint64_t expected = ExpectedOutputBytes(decoder.get(), output_rate);
      wav_file && expected > vqf::tools::kMaxWavDataBytes) {
    std::fprintf(stderr, "vqfdec: %s: %s\n", o.output.c_str(), TooLongForWav(expected).c_str());
    return 1;
  }
  long long blocks = 0;
  int result = 0;
  bool closed = true;
  bool too_long = false;  // a length not known before decoding that a WAV file cannot hold
  errno = 0;
  long long bytes = 0;
  vqf::tools::WavWriter writer;
  if (output_rate == stream_rate && DecodeToWav(decoder.get(), o.output, file, writer, blocks, result)) {
    bytes = static_cast<long long>(writer.file_bytes());
  } else {
    const bool streams = StreamsWav(o.output, file);
    CountedOutput stream = CountedOutputOn(file, streams);
    if (output_rate == stream_rate) stream.data_bytes = KnownPcmBytes(decoder.get());
    SoundFile output = OpenOutput(o.output, streams, output_rate, VqfDecoderChannels(decoder.get()), stream);
    if (output == nullptr) return 1;
    SoundOutput sound{output.get(), wav_file ? vqf::tools::kMaxWavDataBytes : UINT64_MAX};
    const int channels = VqfDecoderChannels(decoder.get());
    result = output_rate == stream_rate
                 ? DecodeDirect(decoder.get(), blocks,
                                [&sound, channels](const short *samples, int frames) {
                                  return WriteShorts(sound, samples, frames, channels);
                                })
                 : DecodeResampled(decoder.get(), sound, output_rate, blocks);
    closed = sf_close(output.release()) == 0 && !stream.failed;
    bytes = stream.bytes;
    too_long = sound.too_long;
  }
  too_long = too_long || writer.too_long();
  // Only a complete output is committed; after a write error the temporary
  // goes with `file`.
  if (too_long) {
    std::fprintf(stderr, "vqfdec: %s: %s\n", o.output.c_str(), TooLongForWav(0).c_str());
    return 1;
  }
  if (result == 1 || !closed) error = errno != 0 ? std::strerror(errno) : "";
  if (result == 1 || !closed || !file.Commit(error)) {
    std::fprintf(stderr, "vqfdec: %s: write error%s%s\n", o.output.c_str(), error.empty() ? "" : ": ",
                 error.c_str());
    return 1;
  }
  if (result < 0) {
    std::fprintf(stderr, "vqfdec: %s: %s (kept the %lld blocks before it)\n", o.input.c_str(),
                 VqfDecoderMessage(decoder.get()), blocks);
    return 1;
  }
  WarnAboutDataSize(o.input, decoder.get());
  if (!o.quiet) {
    const long long samples = blocks * VqfDecoderFrameLength(decoder.get());
    std::fprintf(stderr, "vqfdec: %s: %.1f s, %d Hz %s at %d kbit/s, written at %d Hz, %lld bytes\n",
                 o.output.c_str(), static_cast<double>(samples) / stream_rate, stream_rate,
                 VqfDecoderChannels(decoder.get()) == 1 ? "mono" : "stereo", VqfDecoderBitrate(decoder.get()),
                 output_rate, bytes);
  }
  return 0;
}
