// vqfinfo: what a VQF file holds, read through the decoder library: the
// header chunks and text fields, the mode, the frames and duration, whether
// the data size field agrees with the file, and how often each window type
// occurs.
//
//   vqfinfo [--json] FILE.vqf
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "vqf/vqfdec.h"

namespace {

constexpr int kWindowTypes = 9;
const char *const kTextTags[] = {"NAME", "AUTH", "(c) ", "COMT", "FILE", "ALBM"};

struct Summary {
  int channels, rate, bitrate, frame_bits;
  long long frames, frames_in_file, data_size, data_bytes;
  double seconds;
  long long histogram[kWindowTypes];
  const char *data_size_check;
};

// DSIZ is one more than the whole bytes of frame data, and the file holds
// those bytes and the last partial one: DSIZ - 1 or DSIZ bytes.
const char *DataSizeCheck(long long data_size, long long data_bytes) {
  if (data_size < 0) return "absent";
  if (data_size == 0) return "zero (written to a pipe; frames run to the end of the file)";
  if (data_bytes == data_size - 1 || data_bytes == data_size) return "ok";
  return data_bytes < data_size ? "file shorter than DSIZ" : "file longer than DSIZ";
}

Summary Summarise(VqfDecoder *d) {
  Summary s{};
  s.channels = VqfDecoderChannels(d);
  s.rate = VqfDecoderSampleRate(d);
  s.bitrate = VqfDecoderBitrate(d);
  s.frame_bits = VqfDecoderFrameBits(d);
  s.frames = VqfDecoderFrameCount(d);
  s.data_size = VqfDecoderDataSizeField(d);
  s.data_bytes = VqfDecoderDataBytes(d);
  // Frames minus the codec delay of two: the blocks of output.
  const long long blocks = s.frames > 2 ? s.frames - 2 : 0;
  s.seconds = static_cast<double>(blocks) * VqfDecoderBlockLength(d) / s.channels / s.rate;
  s.data_size_check = DataSizeCheck(s.data_size, s.data_bytes);
  for (long long f = 0; f < s.frames; ++f) {
    const int type = VqfDecoderWindowType(d, f);
    if (type < 0) break;
    ++s.frames_in_file;
    if (type < kWindowTypes) ++s.histogram[type];
  }
  return s;
}

void PrintJsonString(const char *text, int length) {
  std::putchar('"');
  for (int i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\')
      std::printf("\\%c", c);
    else if (c < 0x20 || c >= 0x7f)
      std::printf("\\u%04x", c);
    else
      std::putchar(c);
  }
  std::putchar('"');
}

void PrintText(const char *text, int length) {
  for (int i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::putchar(c >= 0x20 && c < 0x7f ? c : '?');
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
  std::printf("  window types:");
  for (int t = 0; t < kWindowTypes; ++t) std::printf(" %d:%lld", t, s.histogram[t]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: vqfinfo [--json] FILE.vqf\n"
                  "Shows the header chunks, texts, mode, frames, duration, the data-size check and the\n"
                  "window types of a VQF file; --json prints the same for scripts.\n");
      return 0;
    } else if (a == "--version") {
      std::printf("vqfinfo 0.1.0\n");
      return 0;
    } else if (path.empty()) {
      path = a;
    } else {
      std::fprintf(stderr, "usage: vqfinfo [--json] FILE.vqf\n");
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: vqfinfo [--json] FILE.vqf\n");
    return 2;
  }
  std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)> decoder(VqfDecoderCreate(), VqfDecoderDestroy);
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "vqfinfo: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  const int opened = VqfDecoderOpenFd(decoder.get(), fileno(file), nullptr);
  std::fclose(file);
  if (opened < 0) {
    std::fprintf(stderr, "vqfinfo: %s: %s\n", path.c_str(), VqfDecoderMessage(decoder.get()));
    return 1;
  }
  const Summary summary = Summarise(decoder.get());
  if (json)
    PrintJson(decoder.get(), path, summary);
  else
    PrintPlain(decoder.get(), path, summary);
  return 0;
}
