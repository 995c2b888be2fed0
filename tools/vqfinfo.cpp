// vqfinfo: what a VQF file holds, read through the decoder library: the
// header chunks and text fields, the mode, the frames and duration, whether
// the data size field agrees with the file, and how often each window type
// occurs, and the codebook tables it was coded with (their identity, and
// the database that holds them).
//
//   vqfinfo [--json] [--codebook FILE] FILE.vqf    ("-": standard input)
//
// The header's texts are bytes as the encoding host gave them: the format
// names no character set, and hosts have written both their 8-bit code
// page and UTF-8. A text that is valid UTF-8 is shown as it is; any other
// is read as Latin-1 and converted, so that every output is UTF-8.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/command_line.h"
#include "vqf/vqfdec.h"
#include "vqf/vqfversion.h"

namespace {

constexpr int kWindowTypes = 9;
const char *const kTextTags[] = {"NAME", "AUTH", "(c) ", "COMT", "FILE", "ALBM"};

struct Summary {
  int channels, rate, bitrate, frame_bits;
  long long frames, frames_in_file, data_size, data_bytes;
  double seconds;
  long long histogram[kWindowTypes];
  const char *data_size_check;
  unsigned long long tables;  // their identity
  bool tables_named;          // in the file; else the first released tables
  const char *codebook;       // the database that holds them
};

// DSIZ is one more than the whole bytes of frame data, and the file holds
// those bytes and the last partial one: DSIZ - 1 or DSIZ bytes.
const char *DataSizeCheck(long long data_size, long long data_bytes) {
  if (data_size < 0) return "absent";
  if (data_size == 0) return "zero (written to a pipe; frames run to the end of the file)";
  if (data_bytes == data_size - 1 || data_bytes == data_size) return "ok";
  return data_bytes < data_size ? "file shorter than DSIZ" : "file longer than DSIZ";
}

// Why the file is cut or damaged, or "" when it is whole: frames the file
// does not hold whole (a frame cut inside counts as missing), or whole frames
// past what DSIZ announces, which decoders do not read (a few stray bytes
// there lose nothing and are only shown).
std::string Fault(const Summary &s) {
  char text[160];
  if (s.frames_in_file < s.frames) {
    std::snprintf(text, sizeof text, "cut short: %lld of its %lld frames are in the file", s.frames_in_file,
                  s.frames);
  } else if (s.data_size > 0 && (s.data_bytes - s.data_size) * 8 >= s.frame_bits) {
    std::snprintf(text, sizeof text,
                  "damaged: %lld data bytes where DSIZ announces %lld; decoders stop at what DSIZ announces",
                  s.data_bytes, s.data_size - 1);
  } else {
    return "";
  }
  return text;
}

Summary Summarise(VqfDecoder *d) {
  Summary s{};
  s.channels = VqfDecoderChannels(d);
  s.rate = VqfDecoderSampleRate(d);
  s.bitrate = VqfDecoderBitrate(d);
  s.frame_bits = VqfDecoderFrameBits(d);
  s.data_size = VqfDecoderDataSizeField(d);
  s.tables_named = VqfDecoderTablesIdentity(d, &s.tables) == 1;
  s.codebook = VqfDecoderCodebookPath(d);
  // A stream read forward (a pipe) learns its length on the way: the frame
  // count may grow while the frames are read, and what follows the last
  // frame is read on to its end for the data-size check.
  for (long long f = 0; f < VqfDecoderFrameCount(d) || VqfDecoderLengthKnown(d) == 0; ++f) {
    const int type = VqfDecoderWindowType(d, f);
    if (type < 0) break;
    if (f >= VqfDecoderFrameCount(d)) continue;
    ++s.frames_in_file;
    if (type < kWindowTypes) ++s.histogram[type];
  }
  s.frames = VqfDecoderFrameCount(d);
  s.data_bytes = VqfDecoderDataBytes(d);
  s.data_size_check = DataSizeCheck(s.data_size, s.data_bytes);
  // Frames minus the codec delay of two: the blocks of output.
  const long long blocks = s.frames > 2 ? s.frames - 2 : 0;
  s.seconds = static_cast<double>(blocks) * VqfDecoderFrameLength(d) / s.rate;
  return s;
}

// The length of the UTF-8 sequence at text[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when none starts there.
int Utf8SequenceLength(const unsigned char *text, int i, int length) {
  const unsigned char c = text[i];
  const int n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > length) return 0;
  for (int k = 1; k < n; ++k)
    if ((text[i + k] & 0xc0) != 0x80) return 0;
  if (n == 3 && ((c == 0xe0 && text[i + 1] < 0xa0) || (c == 0xed && text[i + 1] >= 0xa0))) return 0;
  if (n == 4 && ((c == 0xf0 && text[i + 1] < 0x90) || (c == 0xf4 && text[i + 1] >= 0x90))) return 0;
  return n;
}

bool IsUtf8(const unsigned char *text, int length) {
  for (int i = 0, n = 0; i < length; i += n)
    if ((n = Utf8SequenceLength(text, i, length)) == 0) return false;
  return true;
}

// The text as UTF-8 (see the top of the file).
std::string AsUtf8(const char *text, int length) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  if (IsUtf8(bytes, length)) return std::string(text, static_cast<std::size_t>(length));
  std::string out;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// A C0 or C1 control character, or DEL, at utf8[i]: its code point, else -1.
int ControlAt(const std::string &utf8, std::size_t i) {
  const auto c = static_cast<unsigned char>(utf8[i]);
  if (c < 0x20 || c == 0x7f) return c;
  if (c == 0xc2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xa0)
    return static_cast<unsigned char>(utf8[i + 1]);
  return -1;
}

// A JSON string: the UTF-8 text kept, quotes, backslashes and control
// characters escaped.
void PrintJsonString(const char *text, int length) {
  const std::string utf8 = AsUtf8(text, length);
  std::putchar('"');
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const int control = ControlAt(utf8, i);
    if (utf8[i] == '"' || utf8[i] == '\\') {
      std::printf("\\%c", utf8[i]);
    } else if (control >= 0) {
      std::printf("\\u%04x", control);
      if (control >= 0x80) ++i;
    } else {
      std::putchar(utf8[i]);
    }
  }
  std::putchar('"');
}

// The text as UTF-8 with control characters shown as '?'.
void PrintText(const char *text, int length) {
  const std::string utf8 = AsUtf8(text, length);
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const int control = ControlAt(utf8, i);
    std::putchar(control >= 0 ? '?' : utf8[i]);
    if (control >= 0x80) ++i;
  }
}

void PrintJson(VqfDecoder *d, const std::string &path, const Summary &s) {
  std::printf("{\"file\": ");
  PrintJsonString(path.c_str(), static_cast<int>(path.size()));
  std::printf(", \"chunks\": [");
  for (int i = 0; i < VqfDecoderChunkCount(d); ++i) {
    char tag[5];
    long long offset = 0, length = 0;
    VqfDecoderChunk(d, i, tag, &offset, &length);
    std::printf("%s{\"tag\": ", i ? ", " : "");
    PrintJsonString(tag, 4);
    std::printf(", \"offset\": %lld, \"length\": %lld}", offset, length);
  }
  std::printf("], \"text\": {");
  bool first = true;
  for (const char *tag : kTextTags) {
    int length = 0;
    const char *text = VqfDecoderText(d, tag, &length);
    if (text == nullptr) continue;
    std::printf("%s", first ? "" : ", ");
    PrintJsonString(tag, 4);
    std::printf(": ");
    PrintJsonString(text, length);
    first = false;
  }
  std::printf("}, \"channels\": %d, \"sample_rate\": %d, \"bitrate\": %d, \"frame_bits\": %d, \"frames\": %lld, "
              "\"frames_in_file\": %lld, \"duration\": %.3f, \"dsiz\": %lld, \"data_bytes\": %lld, \"dsiz_check\": ",
              s.channels, s.rate, s.bitrate, s.frame_bits, s.frames, s.frames_in_file, s.seconds, s.data_size,
              s.data_bytes);
  PrintJsonString(s.data_size_check, static_cast<int>(std::strlen(s.data_size_check)));
  const std::string fault = Fault(s);
  std::printf(", \"fault\": ");
  if (fault.empty())
    std::printf("null");
  else
    PrintJsonString(fault.c_str(), static_cast<int>(fault.size()));
  std::printf(", \"tables\": \"%016llx\", \"tables_named\": %s, \"codebook\": ", s.tables,
              s.tables_named ? "true" : "false");
  PrintJsonString(s.codebook, static_cast<int>(std::strlen(s.codebook)));
  std::printf(", \"window_types\": [");
  for (int t = 0; t < kWindowTypes; ++t) std::printf("%s%lld", t ? ", " : "", s.histogram[t]);
  std::printf("]}\n");
}

void PrintPlain(VqfDecoder *d, const std::string &path, const Summary &s) {
  std::printf("%s\n  chunks:\n", path.c_str());
  for (int i = 0; i < VqfDecoderChunkCount(d); ++i) {
    char tag[5];
    long long offset = 0, length = 0;
    VqfDecoderChunk(d, i, tag, &offset, &length);
    std::printf("    '");
    PrintText(tag, 4);
    std::printf("' at byte %lld, %lld bytes", offset, length);
    int text_length = 0;
    for (const char *text_tag : kTextTags) {
      if (std::memcmp(tag, text_tag, 4) != 0) continue;
      std::printf(": \"");
      const char *text = VqfDecoderText(d, tag, &text_length);
      PrintText(text, text_length);
      std::printf("\"");
    }
    std::printf("\n");
  }
  std::printf("  mode: %d Hz %s, %d kbit/s (%d bits per frame)\n", s.rate, s.channels == 1 ? "mono" : "stereo",
              s.bitrate, s.frame_bits);
  std::printf("  frames: %lld (%lld in the file), %.3f s\n", s.frames, s.frames_in_file, s.seconds);
  std::printf("  DSIZ: %lld, %lld data bytes: %s\n", s.data_size, s.data_bytes, s.data_size_check);
  std::printf("  tables: %016llx (%s), in ", s.tables,
              s.tables_named ? "named in the file" : "none named: the first released database");
  PrintText(s.codebook, static_cast<int>(std::strlen(s.codebook)));
  std::printf("\n");
  std::printf("  window types:");
  for (int t = 0; t < kWindowTypes; ++t) std::printf(" %d:%lld", t, s.histogram[t]);
  std::printf("\n");
}

enum LongOnlyOption { kJsonOption = 256, kCodebookOption, kVersionOption };

const option kLongOptions[] = {
    {"json", no_argument, nullptr, kJsonOption},
    {"codebook", required_argument, nullptr, kCodebookOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

void PrintUsage(std::FILE *out) {
  std::fprintf(out, "usage: vqfinfo [--json] [--codebook FILE] FILE.vqf  (\"-\": standard input)\n"
                    "Shows the header chunks, texts, mode, frames, duration, the data-size check, the\n"
                    "window types of a VQF file and the codebook tables it was coded with (their identity\n"
                    "and the database at hand that holds them; --codebook: that database, refused unless\n"
                    "it holds them); --json prints the same for scripts. The exit status is 1\n"
                    "when the file is cut or damaged (what was found is shown first), 2 for a bad command line.\n"
                    "  -h, --help  this text\n"
                    "  --version   the version\n");
}

// Returns -1 to go on, else the exit status.
int ParseArguments(int argc, char **argv, bool &json, const char *&codebook, std::string &path) {
  const vqf::tools::OptionTable table{"vqfinfo", ":h", kLongOptions, kVersionOption};
  const int status = vqf::tools::ReadOptions(argc, argv, table, PrintUsage, "vqfinfo " VQF_VERSION_TEXT "\n",
                                             [&](int c, const char *value) {
                                               if (c == kJsonOption) json = true;
                                               if (c == kCodebookOption) codebook = value;
                                               return c == kJsonOption || c == kCodebookOption;
                                             });
  if (status >= 0) return status;
  if (argc - optind != 1)
    return vqf::tools::UsageError("vqfinfo", "one FILE.vqf is needed, not " + std::to_string(argc - optind));
  path = argv[optind];
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  const char *codebook = nullptr;
  std::string path;
  const int status = ParseArguments(argc, argv, json, codebook, path);
  if (status >= 0) return status;
  std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)> decoder(VqfDecoderCreate(), VqfDecoderDestroy);
  if (decoder == nullptr) {
    std::fprintf(stderr, "vqfinfo: out of memory\n");
    return 1;
  }
  std::FILE *file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "vqfinfo: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  const int opened = VqfDecoderOpenFd(decoder.get(), fileno(file), codebook);
  if (file != stdin) std::fclose(file);
  if (opened < 0) {
    std::fprintf(stderr, "vqfinfo: %s: %s\n", path.c_str(), VqfDecoderMessage(decoder.get()));
    return 1;
  }
  const Summary summary = Summarise(decoder.get());
  if (json)
    PrintJson(decoder.get(), path, summary);
  else
    PrintPlain(decoder.get(), path, summary);
  // A full disk or a closed standard output must not pass for success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vqfinfo: standard output: %s\n", std::strerror(errno));
    return 1;
  }
  // What was found is shown first; a cut or damaged file then fails.
  const std::string fault = Fault(summary);
  if (fault.empty()) return 0;
  std::fprintf(stderr, "vqfinfo: %s: %s\n", path.c_str(), fault.c_str());
  return 1;
}
