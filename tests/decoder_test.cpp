// The decoder as the exact inverse of the encoder: the spectrum of every
// frame is the one the encoder's quantized arrays describe, the decoded
// music is far closer to the input than silence, the library with its
// post-filter off gives those samples, and the synthesis alone gives back
// every input sample.
#include "decoder/frame_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/mdct.h"
#include "analysis/window_decision.h"
#include "decoder/frame_reader.h"
#include "decoder/vqf_file.h"
#include "input/sample_conversion.h"
#include "tests/decoder_test_support.h"
#include "tests/test_support.h"
#include "vqf/vqfdec.h"

namespace vqf {
namespace {

struct Decoded {
  std::vector<std::vector<float>> spectra;  // of every frame
  std::vector<short> pcm;                   // interleaved, delay dropped
};

// Decodes a whole file frame by frame through the internal decoder.
Decoded DecodeFrames(const std::vector<uint8_t> &file, const char *database = VQF_TEST_CODEBOOK) {
  Decoded out;
  VqfFileHeader header;
  char message[kHeaderMessageSize];
  EXPECT_TRUE(ParseVqfHeader(file.data(), file.size(), header, message)) << message;
  auto decoder = std::make_unique<FrameDecoder>();
  Status status;
  const uint64_t identity =
      test::TablesIdentityOf(database, header.rate_code, header.bitrate_total / (header.channel_mode + 1));
  EXPECT_EQ(StartFrameDecoder(status, header.channel_mode, header.rate_code, header.bitrate_total, database, identity,
                              *decoder),
            DecoderStart::kStarted)
      << status.LastMessage;
  const ModeParameters &m = decoder->mode;
  const int64_t frames = FrameCountOf(header, m.FrameBits);
  FrameIndices indices{};
  std::vector<short> block(m.TotalFrameLength);
  for (int64_t k = 0; k < frames; ++k) {
    EXPECT_TRUE(FrameInFile(header, m.FrameBits, k));
    const uint64_t bit = 8 * header.data_offset + static_cast<uint64_t>(k) * m.FrameBits;
    EXPECT_TRUE(ReadFrameIndices(m, decoder->shared->tables, file.data(), bit, indices));
    DecodeFrameSpectrum(*decoder, indices);
    out.spectra.emplace_back(decoder->arrays->spectrum, decoder->arrays->spectrum + m.TotalFrameLength);
    if (!SynthesizeDecodedFrame(status, *decoder, indices.WindowType)) continue;
    InterleaveChannels(m, decoder->arrays->samples, block.data());
    out.pcm.insert(out.pcm.end(), block.begin(), block.end());
  }
  EXPECT_EQ(status.ErrorFlag, 0) << status.LastMessage;
  return out;
}

// The largest difference between two spectra relative to the larger rms.
double RelativeDifference(const std::vector<float> &a, const std::vector<float> &b) {
  double energy_a = 0, energy_b = 0, worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    energy_a += static_cast<double>(a[i]) * a[i];
    energy_b += static_cast<double>(b[i]) * b[i];
    worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
  }
  const double rms = std::sqrt(std::max(energy_a, energy_b) / a.size());
  return rms > 0 ? worst / rms : worst;
}

std::string ModeName(const testing::TestParamInfo<test::ModeCase> &mode) { return test::ModeCaseName(mode.param); }

// Both sets of encoder choices write what the one decoder rebuilds exactly.
class AnalysisBySynthesis : public testing::TestWithParam<std::tuple<test::ModeCase, bool>> {};

TEST_P(AnalysisBySynthesis, SpectraMatchTheEncoderAndMusicComesBack) {
  const test::ModeCase c = std::get<0>(GetParam());
  const bool tuned = std::get<1>(GetParam());
  const ModeRecord &r = ModeRecordAt(c.record);
  const int channels = c.channel_mode + 1;
  const int rate = static_cast<int>(r.SamplingFrequency);
  const std::vector<short> clip = test::MusicClip(rate, channels, 4.0);
  const test::Encoding encoding = test::EncodeClip(c.record, c.channel_mode, clip, true, VQF_TEST_CODEBOOK, tuned);
  ASSERT_GT(encoding.block, 0);
  const Decoded decoded = DecodeFrames(encoding.file);

  const std::size_t calls = encoding.spectra.size() - 1;
  ASSERT_EQ(decoded.spectra.size(), calls + 3);
  double worst = 0;
  for (std::size_t k = 0; k < calls; ++k) worst = std::max(worst, RelativeDifference(encoding.spectra[k], decoded.spectra[k]));
  worst = std::max(worst, RelativeDifference(encoding.spectra.back(), decoded.spectra.back()));
  EXPECT_LT(worst, 1e-5);

  // Every input sample, and at most one block of padding.
  ASSERT_GE(decoded.pcm.size(), clip.size());
  EXPECT_LE(decoded.pcm.size(), clip.size() + static_cast<std::size_t>(encoding.block));
  const double snr = test::SnrDb(clip, decoded.pcm);
  const double segmental = test::SegmentalSnrDb(clip, decoded.pcm, static_cast<std::size_t>(rate / 50) * channels);
  RecordProperty("snr_db", std::to_string(snr));
  RecordProperty("segmental_snr_db", std::to_string(segmental));
  std::printf("%-16s %-9s SNR %6.2f dB  segmental SNR %6.2f dB  spectrum difference %.2g\n",
              test::ModeCaseName(c).c_str(), tuned ? "tuned" : "reference", snr, segmental, worst);
  // Silence scores 0 dB; the bootstrap codebooks give a few dB above it.
  EXPECT_GT(snr, 3.0);
  EXPECT_GT(segmental, 3.0);
}

std::string ModeAndChoicesName(const testing::TestParamInfo<std::tuple<test::ModeCase, bool>> &mode) {
  return test::ModeCaseName(std::get<0>(mode.param)) + (std::get<1>(mode.param) ? "Tuned" : "Reference");
}

INSTANTIATE_TEST_SUITE_P(Modes, AnalysisBySynthesis,
                         testing::Combine(testing::ValuesIn(test::AllModeCases()), testing::Bool()),
                         ModeAndChoicesName);

double Energy(const std::vector<short> &pcm) {
  double sum = 0;
  for (short v : pcm) sum += static_cast<double>(v) * v;
  return sum;
}

// The post-filter off gives the exact rebuild, sample for sample (the one
// whose spectra match the encoder's above); on, which is the default, the
// samples differ yet keep the energy within a fraction of a dB and stay
// about as close to the input.
class PostFilterOutput : public testing::TestWithParam<test::ModeCase> {};

TEST_P(PostFilterOutput, OffIsTheExactRebuildOnKeepsTheEnergy) {
  const test::ModeCase c = GetParam();
  const int rate = static_cast<int>(ModeRecordAt(c.record).SamplingFrequency);
  const std::vector<short> clip = test::MusicClip(rate, c.channel_mode + 1, 2.0);
  const test::Encoding encoding = test::EncodeClip(c.record, c.channel_mode, clip, false);
  ASSERT_GT(encoding.block, 0);
  const std::vector<short> exact = DecodeFrames(encoding.file).pcm;
  const std::vector<short> off = test::DecodeThroughLibrary(encoding.file, 0);
  const std::vector<short> on = test::DecodeThroughLibrary(encoding.file, 1);
  EXPECT_EQ(off, exact);
  EXPECT_EQ(test::DecodeThroughLibrary(encoding.file, -1), on);
  ASSERT_EQ(on.size(), exact.size());
  EXPECT_NE(on, exact);
  EXPECT_NEAR(10 * std::log10(Energy(on) / Energy(exact)), 0.0, 0.5);
  EXPECT_GT(test::SnrDb(clip, on), test::SnrDb(clip, exact) - 1.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PostFilterOutput, testing::ValuesIn(test::AllModeCases()), ModeName);

double SnrWith(const char *database, const test::ModeCase &c, const std::vector<short> &clip) {
  const test::Encoding encoding = test::EncodeClip(c.record, c.channel_mode, clip, false, database);
  EXPECT_GT(encoding.block, 0);
  return test::SnrDb(clip, DecodeFrames(encoding.file, database).pcm);
}

// The database installed beside the libraries is trained on recorded
// music; on the test's music it must code far better than the bootstrap
// tables it started from, in every mode.
class ShippedDatabase : public testing::TestWithParam<test::ModeCase> {};

TEST_P(ShippedDatabase, CodesMusicBetterThanTheBootstrapTables) {
  const test::ModeCase c = GetParam();
  const int rate = static_cast<int>(ModeRecordAt(c.record).SamplingFrequency);
  const std::vector<short> clip = test::MusicClip(rate, c.channel_mode + 1, 4.0);
  const double bootstrap = SnrWith(VQF_TEST_CODEBOOK, c, clip);
  const double shipped = SnrWith(VQF_SHIPPED_CODEBOOK, c, clip);
  std::printf("%-16s SNR %6.2f dB with the bootstrap tables, %6.2f dB with the shipped ones\n",
              test::ModeCaseName(c).c_str(), bootstrap, shipped);
  EXPECT_GT(shipped, bootstrap + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ShippedDatabase, testing::ValuesIn(test::AllModeCases()), ModeName);

class SynthesisRoundTrip : public testing::TestWithParam<test::ModeCase> {};

// The encoder's conversion and transforms with window types from the
// decision's own state machine (random requests, seeded), then the
// decoder's synthesis and output conversion: 16-bit noise at full scale
// comes back sample for sample, the final partial block included.
TEST_P(SynthesisRoundTrip, TransformAloneRebuildsEverySample) {
  const test::ModeCase c = GetParam();
  const ModeRecord &r = ModeRecordAt(c.record);
  auto decoder = std::make_unique<FrameDecoder>();
  Status status;
  ASSERT_EQ(StartFrameDecoder(status, c.channel_mode, r.SamplingRateCode, r.BitratePerChannel * (c.channel_mode + 1),
                              VQF_TEST_CODEBOOK,
                              test::TablesIdentityOf(VQF_TEST_CODEBOOK, r.SamplingRateCode, r.BitratePerChannel),
                              *decoder),
            DecoderStart::kStarted);
  const ModeParameters &m = decoder->mode;
  auto analysis = std::make_unique<MdctState>();
  BuildMdctState(m, *analysis);
  auto buffer = std::make_unique<SampleBuffer>();
  ClearSampleHistory(m, *buffer);

  const unsigned seed = 977u + 2u * c.record + c.channel_mode;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pcm(-32768, 32767);
  const int total = m.TotalFrameLength;
  std::vector<short> input(static_cast<std::size_t>(6 * total + total / 3 + 1) / m.Channels * m.Channels);
  for (short &v : input) v = static_cast<short>(pcm(rng));

  // The blocks as the encoder's calls give them: whole blocks, the final
  // partial block, then the two of silence.
  std::vector<short> output, block(total);
  int type = 0, previous_short = 0, previous_medium = 0;
  const std::size_t blocks = input.size() / total + 1;
  for (std::size_t k = 0; k < blocks + 2; ++k) {
    const std::size_t at = k * total;
    const int count = at < input.size() ? static_cast<int>(std::min<std::size_t>(total, input.size() - at)) : 0;
    ConvertBlock(m, count > 0 ? input.data() + at : nullptr, count, *buffer);
    const int short_request = static_cast<int>(rng() % 4 == 0), medium_request = static_cast<int>(rng() % 3 == 0);
    type = NextWindowType(type, short_request, medium_request, previous_short, previous_medium);
    previous_short = short_request;
    previous_medium = medium_request;
    MdctStage(status, m, decoder->shared->tables, decoder->shared->fft, *analysis, SampleSlot(*buffer, m, 1), type,
              ThreadFrameArrays().spectrum);
    SlideSampleBuffer(m, *buffer);
    if (!SynthesizeDecodedFrame(status, *decoder, type)) continue;
    InterleaveChannels(m, decoder->arrays->samples, block.data());
    output.insert(output.end(), block.begin(), block.end());
  }
  ASSERT_EQ(status.ErrorFlag, 0);
  ASSERT_EQ(output.size(), blocks * total);
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(output[i], input[i]) << "value " << i;
  for (std::size_t i = input.size(); i < output.size(); ++i) ASSERT_EQ(output[i], 0) << "padding " << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, SynthesisRoundTrip, testing::ValuesIn(test::AllModeCases()),
ModeName);

}  // namespace
}  // namespace vqf
