// vqf-measure: how close a decoded file is to its original.
//
//   vqf-measure REFERENCE.wav DECODED.wav
//
// Prints one line: "snr S segsnr G lsd D" (dB). Both files must have the
// same rate and channels; the comparison runs over the reference's length
// (the decoded file may be longer by its padding), all channels together.
//   snr     10 log10(sum x^2 / sum (x - y)^2)
//   segsnr  the mean over 20 ms segments of the segment's SNR, clamped to
//           [-10, 35] dB; segments whose reference is below -60 dBFS rms
//           are left out
//   lsd     the mean over Hann-windowed 2048-sample frames (hop 1024, per
//           channel) of sqrt(mean over bins of (10 log10 (P_x + e) /
//           (P_y + e))^2), e = 1e-10 of full-scale power; frames of a
//           reference below -60 dBFS are left out
// The transform is a plain radix-2 FFT of its own: the measure does not
// share code with the codec it measures.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/command_line.h"

namespace {

constexpr int kLsdFrame = 2048;
constexpr int kLsdHop = 1024;
constexpr double kSegmentSeconds = 0.020;
constexpr double kSilentRms = 32768.0 * 1e-3;  // -60 dBFS
constexpr double kSegMin = -10.0, kSegMax = 35.0;
constexpr double kPowerFloor = 1e-10 * 32768.0 * 32768.0;

struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<double> samples;  // interleaved, 16-bit scale (normalisation off)
};

bool Load(const char *path, Audio &audio) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "vqf-measure: %s: %s\n", path, sf_strerror(nullptr));
    return false;
  }
  audio.rate = info.samplerate;
  audio.channels = info.channels;
  audio.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
  sf_readf_double(file, audio.samples.data(), info.frames);
  sf_close(file);
  return true;
}

double Db(double ratio) { return 10.0 * std::log10(ratio); }

double Snr(const std::vector<double> &x, const std::vector<double> &y, std::size_t count) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < count; ++i) {
    signal += x[i] * x[i];
    noise += (x[i] - y[i]) * (x[i] - y[i]);
  }
  return Db((signal + 1e-20) / (noise + 1e-20));
}

double SegmentalSnr(const Audio &x, const std::vector<double> &y, std::size_t count) {
  const std::size_t segment = static_cast<std::size_t>(kSegmentSeconds * x.rate) * x.channels;
  double sum = 0;
  int segments = 0;
  for (std::size_t at = 0; at + segment <= count; at += segment) {
    double signal = 0, noise = 0;
    for (std::size_t i = at; i < at + segment; ++i) {
      signal += x.samples[i] * x.samples[i];
      noise += (x.samples[i] - y[i]) * (x.samples[i] - y[i]);
    }
    if (std::sqrt(signal / segment) < kSilentRms) continue;
    sum += std::clamp(Db((signal + 1e-20) / (noise + 1e-20)), kSegMin, kSegMax);
    ++segments;
  }
  return segments > 0 ? sum / segments : 0.0;
}

void Fft(std::vector<std::complex<double>> &a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2.0 * M_PI / static_cast<double>(length));
    for (std::size_t start = 0; start < n; start += length) {
      std::complex<double> w = 1.0;
      for (std::size_t k = 0; k < length / 2; ++k, w *= step) {
        const std::complex<double> u = a[start + k], v = a[start + k + length / 2] * w;
        a[start + k] = u + v;
        a[start + k + length / 2] = u - v;
      }
    }
  }
}

// Power spectrum of one windowed frame of channel c from sample frame at.
void PowerSpectrum(const std::vector<double> &s, int channels, int c, std::size_t at, const std::vector<double> &window,
                   std::vector<std::complex<double>> &work, std::vector<double> &power) {
  for (int i = 0; i < kLsdFrame; ++i) work[i] = s[(at + i) * channels + c] * window[i];
  Fft(work);
  for (int k = 0; k <= kLsdFrame / 2; ++k) power[k] = std::norm(work[k]);
}

double LogSpectralDistance(const Audio &x, const std::vector<double> &y, std::size_t frames) {
  std::vector<double> window(kLsdFrame), px(kLsdFrame / 2 + 1), py(kLsdFrame / 2 + 1);
  for (int i = 0; i < kLsdFrame; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / kLsdFrame);
  double window_energy = 0;
  for (double w : window) window_energy += w * w;
  std::vector<std::complex<double>> work(kLsdFrame);
  double sum = 0;
  int counted = 0;
  for (int c = 0; c < x.channels; ++c)
    for (std::size_t at = 0; at + kLsdFrame <= frames; at += kLsdHop) {
      PowerSpectrum(x.samples, x.channels, c, at, window, work, px);
      double energy = 0;
      for (double p : px) energy += p;
      if (std::sqrt(energy / (kLsdFrame / 2 + 1) / window_energy) < kSilentRms) continue;
      PowerSpectrum(y, x.channels, c, at, window, work, py);
      double squares = 0;
      for (int k = 0; k <= kLsdFrame / 2; ++k) {
        const double d = Db((px[k] + kPowerFloor * window_energy) / (py[k] + kPowerFloor * window_energy));
        squares += d * d;
      }
      sum += std::sqrt(squares / (kLsdFrame / 2 + 1));
      ++counted;
    }
  return counted > 0 ? sum / counted : 0.0;
}

const option kLongOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};

// Returns -1 to go on, else the exit status.
int ParseArguments(int argc, char **argv) {
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1;) {
    if (c != 'h') return vqf::tools::RefusedOption("vqf-measure", c, argv, kLongOptions);
    std::printf("usage: vqf-measure REFERENCE.wav DECODED.wav\n"
                "Prints \"snr S segsnr G lsd D\" (dB) of DECODED against REFERENCE.\n");
    return 0;
  }
  if (argc - optind == 2) return -1;
  return vqf::tools::UsageError("vqf-measure", "REFERENCE.wav DECODED.wav takes two names, not " +
                                                   std::to_string(argc - optind));
}

}  // namespace

int main(int argc, char **argv) {
  if (const int status = ParseArguments(argc, argv); status >= 0) return status;
  const char *reference = argv[optind], *decoded = argv[optind + 1];
  Audio x, y;
  if (!Load(reference, x) || !Load(decoded, y)) return 1;
  if (x.rate != y.rate || x.channels != y.channels) {
    std::fprintf(stderr, "vqf-measure: %s is %d Hz x %d, %s is %d Hz x %d\n", reference, x.rate, x.channels, decoded,
                 y.rate, y.channels);
    return 1;
  }
  if (y.samples.size() < x.samples.size()) {
    std::fprintf(stderr, "vqf-measure: %s is shorter than %s (%zu < %zu values)\n", decoded, reference, y.samples.size(),
                 x.samples.size());
    return 1;
  }
  const std::size_t count = x.samples.size();
  std::printf("snr %.3f segsnr %.3f lsd %.3f\n", Snr(x.samples, y.samples, count), SegmentalSnr(x, y.samples, count),
              LogSpectralDistance(x, y.samples, count / x.channels));
  return 0;
}
