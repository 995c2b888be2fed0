// Resident memory of encoder and decoder objects as a server holds them:
// for every mode, 40 encoder objects (each given a second of a tone, so
// that every page a stream touches is touched) and 40 frame decoders (each
// given the frames of that second), all alive at once, each set in a
// process of its own (so that no freed memory of another is reused).
// Prints, per mode, the resident KiB of the first object and the mean of
// the 2nd ... 40th (what each further stream costs), from the process's
// resident pages.
//
//   vqf_object_memory [CODEBOOK]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "vqf/vqfdec.h"
#include "vqf/vqfencoder.h"

namespace {

constexpr int kObjects = 40;

struct Mode {
  int rate_code, channels, bitrate;
};
constexpr Mode kModes[] = {{8, 1, 8},    {8, 2, 16},   {11, 1, 8},   {11, 2, 16},  {11, 1, 10},  {11, 2, 20},
                           {16, 1, 16},  {16, 2, 32},  {22, 1, 20},  {22, 2, 40},  {22, 1, 24},  {22, 2, 48},
                           {22, 1, 32},  {22, 2, 64},  {44, 1, 40},  {44, 2, 80},  {44, 1, 48},  {44, 2, 96}};

int RateOf(int code) { return code == 11 ? 11025 : code == 22 ? 22050 : code == 44 ? 44100 : 1000 * code; }

double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

int Collect(void *context, const void *data, size_t size) {
  auto &bytes = *static_cast<std::vector<uint8_t> *>(context);
  bytes.insert(bytes.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
  return 0;
}

int Discard(void *, const void *, size_t) { return 0; }

std::vector<int16_t> Tone(int rate, int channels) {
  std::vector<int16_t> out(static_cast<std::size_t>(rate) * channels);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / channels) / rate) +
                                  3000 * std::sin(0.37 * static_cast<double>(i)));
  return out;
}

VqfEncoderSettings SettingsOf(const Mode &m, const char *codebook) {
  VqfEncoderSettings s;
  VqfEncoderSettingsInit(&s);
  s.rateCode = m.rate_code, s.channels = m.channels, s.bitrate = m.bitrate;
  s.title = "t", s.copyright = "c", s.seed = 1;
  s.codebookPath = codebook;
  return s;
}

// Resident KiB after the first object and the mean per further one, from
// a child process that runs make(i) for every object i and writes both to
// a pipe; false when an object failed.
template <typename Make>
bool Measure(Make make, double &first, double &further) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    double figures[2] = {-1, -1};
    // Free memory the parent's heap holds would be reused without being
    // counted: hand it back first.
    malloc_trim(0);
    const double before = ResidentKiB();
    bool made = make(0);
    const double one = ResidentKiB();
    for (int i = 1; i < kObjects && made; ++i) made = make(i);
    if (made) figures[0] = one - before, figures[1] = (ResidentKiB() - one) / (kObjects - 1);
    const ssize_t written = write(fds[1], figures, sizeof figures);
    _exit(written == sizeof figures ? 0 : 1);
  }
  close(fds[1]);
  double figures[2] = {-1, -1};
  const bool read_all = read(fds[0], figures, sizeof figures) == sizeof figures;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  first = figures[0], further = figures[1];
  return read_all && first >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *codebook = argc > 1 ? argv[1] : nullptr;
  // glibc raises its mmap threshold to the size of a large block that is
  // freed, after which blocks of that size come from the heap, reused and
  // cleared in full; a fixed threshold keeps each object's large blocks
  // fresh pages, so that the figures are what the objects touch.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::printf("%-22s %12s %12s %12s %12s\n", "mode", "enc 1st KiB", "enc next KiB", "dec 1st KiB", "dec next KiB");
  for (const Mode &m : kModes) {
    const std::vector<int16_t> tone = Tone(RateOf(m.rate_code), m.channels);
    const VqfEncoderSettings settings = SettingsOf(m, codebook);
    // The file the decoders take their frames from.
    std::vector<uint8_t> file;
    {
      const VqfEncoderCallbacks keep{Collect, nullptr, &file};
      VqfEncoder *e = nullptr;
      if (VqfEncoderCreateCallback(&settings, &keep, &e) < 0 ||
          VqfEncoderWriteShort(e, tone.data(), tone.size() / m.channels) < 0 || VqfEncoderFinish(e) < 0) {
        std::fprintf(stderr, "encoding failed: %s\n", VqfEncoderMessage(e));
        return 1;
      }
      VqfEncoderDestroy(e);
    }
    // The objects stay alive in the child until it exits.
    std::vector<VqfEncoder *> encoders(kObjects, nullptr);
    const VqfEncoderCallbacks discard{Discard, nullptr, nullptr};
    double enc_first = 0, enc_further = 0;
    const bool encoded = Measure(
        [&](int i) {
          return VqfEncoderCreateCallback(&settings, &discard, &encoders[i]) > 0 &&
                 VqfEncoderWriteShort(encoders[i], tone.data(), tone.size() / m.channels) == 0;
        },
        enc_first, enc_further);
    std::vector<VqfFrameDecoder *> decoders(kObjects, nullptr);
    double dec_first = 0, dec_further = 0;
    std::size_t data = 0;
    for (std::size_t at = 0; at + 4 <= file.size() && data == 0; ++at)
      if (file[at] == 'D' && file[at + 1] == 'A' && file[at + 2] == 'T' && file[at + 3] == 'A') data = at + 4;
    std::vector<int16_t> block(4096);
    const bool decoded = Measure(
        [&](int i) {
          if (VqfFrameDecoderOpenHeader(file.data(), data, codebook, &decoders[i]) < 0) return false;
          const uint64_t bits = static_cast<uint64_t>(VqfFrameDecoderFrameBits(decoders[i]));
          for (uint64_t bit = 0; bit + bits <= 8 * (file.size() - data); bit += bits)
            if (VqfFrameDecodeShort(decoders[i], file.data() + data, file.size() - data, bit, block.data(),
                                    block.size() / m.channels) < 0)
              return false;
          return true;
        },
        dec_first, dec_further);
    if (!encoded || !decoded) {
      std::fprintf(stderr, "%d kHz %d ch %d kbit/s: an object failed\n", m.rate_code, m.channels, m.bitrate);
      return 1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%d/%d %s", m.rate_code, m.bitrate, m.channels == 1 ? "mono" : "stereo");
    std::printf("%-22s %12.0f %12.0f %12.0f %12.0f\n", name, enc_first, enc_further, dec_first, dec_further);
  }
  return 0;
}
