// vqf-measure: how close a decoded file is to its original.
//
//   vqf-measure [--tone HZ[,HZ...]] REFERENCE.wav DECODED.wav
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
// With --tone, for steady sines at those frequencies (at most 8, each
// below half the rate and 2 hops' resolution, 43 Hz at 44.1 kHz, from the
// others), one line per tone:
//   "tone F level L steady S step A B phase P"
// from the tones' amplitudes and phases fitted together (least squares)
// in every 2048-sample hop of each channel of both files, hops where the
// reference's amplitude of the tone lies below -60 dBFS left out: L the
// mean of the decoded amplitude over the reference's (dB), S its standard
// deviation (dB), A and B the largest fall and rise of that ratio from
// one hop to the next (dB), P the standard deviation of the phase
// difference (radians); all 0 for a tone that no hop counts. Then one line
// "spur F D": the strongest bin of the error's power (decoded - reference,
// 8192-point Hann frames at hop 4096, averaged over frames and channels)
// more than 50 Hz from every tone, its frequency F (Hz) and its power D
// relative to the reference's strongest bin (dB): what a codec adds
// between and around the tones.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/decimal.h"

namespace {

constexpr int kLsdFrame = 2048;
constexpr int kLsdHop = 1024;
constexpr double kSegmentSeconds = 0.020;
constexpr double kSilentRms = 32768.0 * 1e-3;  // -60 dBFS
constexpr double kSegMin = -10.0, kSegMax = 35.0;
constexpr double kPowerFloor = 1e-10 * 32768.0 * 32768.0;
constexpr int kToneHop = 2048;
constexpr int kMaxTones = 8;
constexpr int kSpurFrame = 8192;
constexpr double kSpurDistance = 50.0;  // Hz from every tone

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

// Solves a x = b in place (Gaussian elimination with partial pivots); false
// when a is singular.
bool Solve(std::vector<std::vector<double>> &a, std::vector<double> &b) {
  const int n = static_cast<int>(b.size());
  for (int i = 0; i < n; ++i) {
    int pivot = i;
    for (int r = i + 1; r < n; ++r)
      if (std::fabs(a[r][i]) > std::fabs(a[pivot][i])) pivot = r;
    std::swap(a[i], a[pivot]);
    std::swap(b[i], b[pivot]);
    if (std::fabs(a[i][i]) < 1e-9) return false;
    for (int r = i + 1; r < n; ++r) {
      const double m = a[r][i] / a[i][i];
      for (int c = i; c < n; ++c) a[r][c] -= m * a[i][c];
      b[r] -= m * b[i];
    }
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int c = i + 1; c < n; ++c) b[i] -= a[i][c] * b[c];
    b[i] /= a[i][i];
  }
  return true;
}

// Amplitude and phase of every tone in one hop of channel c from sample
// frame at: the least-squares fit of a cosine and a sine per tone.
struct ToneFit {
  std::vector<double> amplitude, phase;
};

ToneFit FitTones(const std::vector<double> &s, int channels, int c, std::size_t at, const std::vector<double> &omega) {
  const std::size_t m = 2 * omega.size();
  std::vector<std::vector<double>> normal(m, std::vector<double>(m, 0.0));
  std::vector<double> projection(m, 0.0), basis(m);
  for (std::size_t t = at; t < at + kToneHop; ++t) {
    for (std::size_t j = 0; j < omega.size(); ++j) {
      basis[2 * j] = std::cos(omega[j] * static_cast<double>(t));
      basis[2 * j + 1] = std::sin(omega[j] * static_cast<double>(t));
    }
    const double x = s[t * channels + c];
    for (std::size_t i = 0; i < m; ++i) {
      projection[i] += basis[i] * x;
      for (std::size_t k = 0; k < m; ++k) normal[i][k] += basis[i] * basis[k];
    }
  }
  ToneFit fit{std::vector<double>(omega.size(), 0.0), std::vector<double>(omega.size(), 0.0)};
  if (!Solve(normal, projection)) return fit;
  for (std::size_t j = 0; j < omega.size(); ++j) {
    fit.amplitude[j] = std::hypot(projection[2 * j], projection[2 * j + 1]);
    fit.phase[j] = std::atan2(projection[2 * j + 1], projection[2 * j]);
  }
  return fit;
}

struct ToneFigures {
  double level = 0, steady = 0, fall = 0, rise = 0, phase = 0;
};

double Mean(const std::vector<double> &v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

double Deviation(const std::vector<double> &v) {
  const double mean = Mean(v);
  double sum = 0;
  for (double x : v) sum += (x - mean) * (x - mean);
  return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

std::vector<ToneFigures> ToneSteadiness(const Audio &x, const std::vector<double> &y, std::size_t frames,
                                        const std::vector<int> &tones) {
  std::vector<double> omega;
  for (int f : tones) omega.push_back(2.0 * M_PI * f / x.rate);
  std::vector<std::vector<double>> ratio(tones.size()), phase(tones.size());
  std::vector<ToneFigures> figures(tones.size());
  for (int c = 0; c < x.channels; ++c) {
    std::vector<double> last(tones.size(), NAN);
    for (std::size_t at = 0; at + kToneHop <= frames; at += kToneHop) {
      const ToneFit reference = FitTones(x.samples, x.channels, c, at, omega);
      const ToneFit decoded = FitTones(y, x.channels, c, at, omega);
      for (std::size_t j = 0; j < tones.size(); ++j) {
        if (reference.amplitude[j] < kSilentRms) {
          last[j] = NAN;
          continue;
        }
        const double db = 20.0 * std::log10((decoded.amplitude[j] + 1e-10) / reference.amplitude[j]);
        ratio[j].push_back(db);
        phase[j].push_back(std::remainder(decoded.phase[j] - reference.phase[j], 2.0 * M_PI));
        if (!std::isnan(last[j])) {
          figures[j].fall = std::min(figures[j].fall, db - last[j]);
          figures[j].rise = std::max(figures[j].rise, db - last[j]);
        }
        last[j] = db;
      }
    }
  }
  for (std::size_t j = 0; j < tones.size(); ++j) {
    figures[j].level = Mean(ratio[j]);
    figures[j].steady = Deviation(ratio[j]);
    figures[j].phase = Deviation(phase[j]);
  }
  return figures;
}

struct Spur {
  double frequency = 0, db = 0;
};

// The error's and the reference's power spectra, averaged over every
// frame of every channel; then the strongest error bin away from the tones.
Spur StrongestSpur(const Audio &x, const std::vector<double> &y, std::size_t frames, const std::vector<int> &tones) {
  std::vector<double> window(kSpurFrame), error_power(kSpurFrame / 2 + 1, 0.0), power(kSpurFrame / 2 + 1, 0.0);
  for (int i = 0; i < kSpurFrame; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / kSpurFrame);
  std::vector<std::complex<double>> error(kSpurFrame), reference(kSpurFrame);
  for (int c = 0; c < x.channels; ++c)
    for (std::size_t at = 0; at + kSpurFrame <= frames; at += kSpurFrame / 2) {
      for (int i = 0; i < kSpurFrame; ++i) {
        const std::size_t k = (at + i) * x.channels + c;
        reference[i] = x.samples[k] * window[i];
        error[i] = (y[k] - x.samples[k]) * window[i];
      }
      Fft(reference);
      Fft(error);
      for (int k = 0; k <= kSpurFrame / 2; ++k) {
        power[k] += std::norm(reference[k]);
        error_power[k] += std::norm(error[k]);
      }
    }
  Spur spur;
  double strongest = 0, loudest = 0;
  for (int k = 0; k <= kSpurFrame / 2; ++k) {
    loudest = std::max(loudest, power[k]);
    const double f = static_cast<double>(k) * x.rate / kSpurFrame;
    bool near_a_tone = false;
    for (int t : tones) near_a_tone |= std::fabs(f - t) <= kSpurDistance;
    if (!near_a_tone && error_power[k] > strongest) {
      strongest = error_power[k];
      spur.frequency = f;
    }
  }
  spur.db = Db((strongest + 1e-30) / (loudest + 1e-30));
  return spur;
}

// Reads "F1,F2,..." (whole Hz) into tones.
bool ParseTones(const char *text, std::vector<int> &tones) {
  std::string list(text);
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    long long f;
    if (!vqf::tools::ParseDecimal(list.substr(start, end - start).c_str(), 1, 1000000, f)) return false;
    tones.push_back(static_cast<int>(f));
    start = end + 1;
  }
  return !tones.empty() && static_cast<int>(tones.size()) <= kMaxTones;
}

// Whether the tones can be told apart in one hop and lie below half the rate.
bool TonesFit(const std::vector<int> &tones, int rate) {
  const double resolution = 2.0 * rate / kToneHop;
  for (std::size_t i = 0; i < tones.size(); ++i) {
    if (2 * tones[i] >= rate) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (std::abs(tones[i] - tones[j]) < resolution) return false;
  }
  return true;
}

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'}, {"tone", required_argument, nullptr, 't'}, {nullptr, 0, nullptr, 0}};

// Returns -1 to go on, else the exit status.
int ParseArguments(int argc, char **argv, std::vector<int> &tones) {
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1;) {
    if (c == 't') {
      if (!ParseTones(optarg, tones))
        return vqf::tools::UsageError("vqf-measure", std::string("--tone takes 1 to 8 whole frequencies in Hz, "
                                                                 "separated by commas, not '") +
                                                         optarg + "'");
      continue;
    }
    if (c != 'h') return vqf::tools::RefusedOption("vqf-measure", c, argv, kLongOptions);
    std::printf("usage: vqf-measure [--tone HZ[,HZ...]] REFERENCE.wav DECODED.wav\n"
                "Prints \"snr S segsnr G lsd D\" (dB) of DECODED against REFERENCE; with --tone, for\n"
                "each tone \"tone F level L steady S step A B phase P\" (its decoded amplitude over\n"
                "the reference's per 2048-sample hop: mean, deviation and largest fall and rise\n"
                "from hop to hop in dB; the phase difference's deviation in radians), then\n"
                "\"spur F D\": the strongest error more than 50 Hz from every tone, D dB below the\n"
                "reference's strongest bin.\n");
    return 0;
  }
  if (argc - optind == 2) return -1;
  return vqf::tools::UsageError("vqf-measure", "REFERENCE.wav DECODED.wav takes two names, not " +
                                                   std::to_string(argc - optind));
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> tones;
  if (const int status = ParseArguments(argc, argv, tones); status >= 0) return status;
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
  if (!TonesFit(tones, x.rate)) {
    std::fprintf(stderr, "vqf-measure: the tones lie above half of %d Hz or closer than %.0f Hz to each other\n",
                 x.rate, 2.0 * x.rate / kToneHop);
    return 1;
  }
  const std::size_t count = x.samples.size();
  std::printf("snr %.3f segsnr %.3f lsd %.3f\n", Snr(x.samples, y.samples, count), SegmentalSnr(x, y.samples, count),
              LogSpectralDistance(x, y.samples, count / x.channels));
  if (tones.empty()) return 0;
  const std::vector<ToneFigures> figures = ToneSteadiness(x, y.samples, count / x.channels, tones);
  for (std::size_t j = 0; j < tones.size(); ++j)
    std::printf("tone %d level %.3f steady %.3f step %.3f %.3f phase %.4f\n", tones[j], figures[j].level,
                figures[j].steady, figures[j].fall, figures[j].rise, figures[j].phase);
  const Spur spur = StrongestSpur(x, y.samples, count / x.channels, tones);
  std::printf("spur %.0f %.1f\n", spur.frequency, spur.db);
  return 0;
}
