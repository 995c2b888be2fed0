// Pieces shared by the decoder's tests: a music clip (from the corpus when
// one is configured, else a synthetic one), a reproducible encoding of it
// with the encoder's own view of every frame's spectrum, and the quality
// measures.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/coefficient_rebuild.h"
#include "modes/codebook_identity.h"
#include "session/session.h"
#include "tests/test_support.h"
#include "vqf/vqfdec.h"
#include "vq/vq_family_layout.h"

namespace vqf::test {

// The first seconds of a corpus clip at this rate and channel count, or
// empty when there is no corpus.
inline std::vector<short> CorpusMusic(int rate, int channels, double seconds) {
  const std::string dir = VQF_CORPUS_DIR;
  if (dir.empty()) return {};
  const std::string path =
      dir + "/" + std::to_string(rate) + (channels == 1 ? "/mono/" : "/stereo/") + "wesnoth_frantic.wav";
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  const auto frames = static_cast<sf_count_t>(seconds * rate);
  std::vector<short> samples(static_cast<std::size_t>(frames) * channels);
  const sf_count_t got = sf_readf_short(file, samples.data(), frames);
  sf_close(file);
  samples.resize(static_cast<std::size_t>(got) * channels);
  return samples;
}

// Harmonic tones with vibrato, plucked attacks and a little noise; the two
// channels differ so that the difference channel is not silent.
inline std::vector<short> SyntheticMusic(int rate, int channels, double seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 200.0);
  const int frames = static_cast<int>(seconds * rate);
  std::vector<short> out(static_cast<std::size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double since = std::fmod(t, 0.41);
    const double pluck = since < 0.003 ? 0.0 : std::exp(-9.0 * since);
    double tone = 0;
    for (int h = 1; h <= 4; ++h)
      tone += (5000.0 / h) * std::sin(2 * M_PI * 196.0 * h * t + 0.3 * std::sin(2 * M_PI * 5 * t));
    for (int c = 0; c < channels; ++c) {
      const double v = tone * (c == 0 ? 1.0 : 0.5) + 9000.0 * pluck * std::sin(2 * M_PI * (523.0 + 80 * c) * t) +
                       noise(rng);
      out[static_cast<std::size_t>(i) * channels + c] = static_cast<short>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  return out;
}

inline std::vector<short> MusicClip(int rate, int channels, double seconds) {
  std::vector<short> clip = CorpusMusic(rate, channels, seconds);
  return clip.empty() ? SyntheticMusic(rate, channels, seconds, 17) : clip;
}

inline long FixedClock(void *context) { return *static_cast<long *>(context); }

// The settings of a test session: the mode, effort 8, the choices (the
// reference ones unless tuned), the bootstrap tables and the header texts
// "t", "c" (copyright) and "f" (file name).
inline VqfEncoderSettings StartSettings(int channels, int rate_code, int bitrate_total, bool tuned = false) {
  VqfEncoderSettings s = DefaultSettings();
  s.rateCode = rate_code, s.channels = channels, s.bitrate = bitrate_total, s.effort = 8;
  s.choices = tuned ? VQF_CHOICES_TUNED : VQF_CHOICES_REFERENCE;
  s.title = "t", s.copyright = "c", s.fileName = "f";
  s.codebookPath = VQF_TEST_CODEBOOK;
  return s;
}

// The spectrum the encoder's own arrays describe after a frame: its
// quantizer's reconstruction, bark envelope, peak component and inverse
// envelope, through the decoder's rebuild.
inline std::vector<float> EncoderSpectrum(const EncoderState &state) {
  const ModeParameters &m = state.mode;
  const FamilyLayout layout = LayoutOf(m, state.tables, state.codebooks, FamilyOf(state.indices.WindowType));
  std::vector<float> normalised(m.TotalFrameLength), spectrum(m.TotalFrameLength);
  DecodedSpectrum(layout, state.vq.reconstruction, normalised.data());
  const EnvelopeArrays &a = *state.arrays;
  RebuildSpectrum(m.TotalFrameLength, SpectrumParts{normalised.data(), a.bark_envelope, a.peak, a.inverse_envelope},
                  spectrum.data());
  return spectrum;
}

// The identity of the database's tables for the mode (0 when they cannot
// be read).
inline uint64_t TablesIdentityOf(const char *database, int rate_code, int bitrate_per_channel) {
  ModeParameters mode{};
  Status status;
  DeriveModeParameters(status, 0, rate_code, bitrate_per_channel, 8, mode);
  auto books = std::make_unique<Codebooks>();
  uint64_t identity = 0;
  return LoadTablesIdentity(status, database, mode, *books, identity) ? identity : 0;
}

struct Encoding {
  std::vector<uint8_t> file;
  // The encoder's spectrum of every frame that an EncodeBlock call coded
  // (frame k at k), then that of the stream's last frame.
  std::vector<std::vector<float>> spectra;
  int block = 0;  // interleaved values per block
};

// Encodes signal (interleaved) in the mode with a fixed quantizer clock.
// tuned: the tuned encoder choices instead of the reference ones;
// identity: the header names the tables, as the encoder objects write it
// (the decoder refuses a file that names none with other tables than the
// first released ones).
inline Encoding EncodeClip(int record, int channel_mode, const std::vector<short> &signal, bool keep_spectra,
                           const char *database = VQF_TEST_CODEBOOK, bool tuned = false, bool identity = true) {
  const ModeRecord &r = ModeRecordAt(record);
  auto state = std::make_unique<EncoderState>();
  TempFile out;
  VqfEncoderSettings settings =
      StartSettings(channel_mode + 1, r.SamplingRateCode, r.BitratePerChannel * (channel_mode + 1), tuned);
  settings.title = "title", settings.author = "author", settings.copyright = "copyright", settings.fileName = "clip";
  settings.codebookPath = database;
  Encoding e;
  e.block = StartSession(*state, settings, DescriptorSink(out.fd()), identity);
  if (e.block <= 0) return e;
  long seconds = 1767139200;
  state->vq.clock = FixedClock;
  state->vq.clock_context = &seconds;
  std::size_t at = 0;
  for (; at + static_cast<std::size_t>(e.block) <= signal.size(); at += static_cast<std::size_t>(e.block)) {
    EncodeBlock(*state, signal.data() + at, e.block);
    if (keep_spectra) e.spectra.push_back(EncoderSpectrum(*state));
  }
  FinishSession(*state, signal.data() + at, static_cast<int>(signal.size() - at));
  if (keep_spectra) e.spectra.push_back(EncoderSpectrum(*state));
  e.file = ReadFileBytes(out.path());
  return e;
}

// 10 log10 of signal energy over error energy, over the reference's length.
inline double SnrDb(const std::vector<short> &reference, const std::vector<short> &decoded) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double e = static_cast<double>(reference[i]) - decoded[i];
    signal += static_cast<double>(reference[i]) * reference[i];
    noise += e * e;
  }
  return 10.0 * std::log10((signal + 1e-20) / (noise + 1e-20));
}

// The mean SNR of segments of `segment` values, each clamped to [-10, 35]
// dB; segments whose reference is below -60 dBFS rms are left out.
inline double SegmentalSnrDb(const std::vector<short> &reference, const std::vector<short> &decoded,
                             std::size_t segment) {
  double sum = 0;
  int count = 0;
  for (std::size_t at = 0; at + segment <= reference.size(); at += segment) {
    double signal = 0, noise = 0;
    for (std::size_t i = at; i < at + segment; ++i) {
      const double e = static_cast<double>(reference[i]) - decoded[i];
      signal += static_cast<double>(reference[i]) * reference[i];
      noise += e * e;
    }
    if (std::sqrt(signal / segment) < 32.768) continue;
    sum += std::clamp(10.0 * std::log10((signal + 1e-20) / (noise + 1e-20)), -10.0, 35.0);
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

// All the samples of a file through the decoder library with the tables
// of database, its post-filter set to postfilter (-1: left as a new
// decoder has it).
inline std::vector<short> DecodeThroughLibrary(const std::vector<uint8_t> &file, int postfilter = -1,
                                               const char *database = VQF_TEST_CODEBOOK) {
  std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)> d(VqfDecoderCreate(), VqfDecoderDestroy);
  if (postfilter >= 0) {
    EXPECT_EQ(VqfDecoderSetPostFilter(d.get(), postfilter), 0);
  }
  EXPECT_EQ(VqfDecoderOpenMemory(d.get(), file.data(), file.size(), database), 0) << VqfDecoderMessage(d.get());
  const auto frame_length = static_cast<std::size_t>(std::max(VqfDecoderFrameLength(d.get()), 0));
  const auto channels = static_cast<std::size_t>(std::max(VqfDecoderChannels(d.get()), 0));
  std::vector<short> pcm, block(frame_length * channels);
  int got;
  while ((got = VqfDecodeShort(d.get(), block.data(), frame_length)) > 0)
    pcm.insert(pcm.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got * channels));
  EXPECT_EQ(got, 0) << VqfDecoderMessage(d.get());
  return pcm;
}

}  // namespace vqf::test
