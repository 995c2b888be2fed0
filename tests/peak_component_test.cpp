#include "envelope/peak_component.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "base/cpu_features.h"
#include "modes/codebook_writer.h"
#include "stream/frame_layout.h"
#include "tests/test_support.h"
#include "train/bootstrap_codebooks.h"

namespace vqf {
namespace {

// The bootstrap database, written once for the whole program.
const std::string &DatabasePath() {
  static test::TempFile file;
  static const bool written = [] {
    test::WriteFileBytes(file.path(), SerializeCodebookDatabase(BootstrapDatabase()));
    return true;
  }();
  (void)written;
  return file.path();
}

// A mode with its codebooks and a started peak stage.
struct PeakSetup {
  test::ModeSetup s;
  std::unique_ptr<Codebooks> books = std::make_unique<Codebooks>();
  std::unique_ptr<PeakState> state = std::make_unique<PeakState>();
  PeakSetup(int channel_mode, int rate_code, int bitrate_per_channel)
      : s(channel_mode, rate_code, bitrate_per_channel) {
    Status status;
    LoadCodebooks(status, DatabasePath().c_str(), s.mode, *books);
    EXPECT_EQ(status.ErrorFlag, 0) << status.LastMessage;
    StartPeakComponent(s.mode, *state);
  }
  int N() const { return s.mode.FrameLength; }
  int Total() const { return s.mode.TotalFrameLength; }
  double SpacingOf(int t) const { return PitchSpacingQ400(s.mode, PitchRangeOf(s.mode), t) / 400.0; }
};

// One frame's spectra: X and E, Channels x N each.
struct Spectra {
  std::vector<float> x, e;
};

// Smooth positive envelope between 0.3 and 3, different per channel.
std::vector<float> SmoothEnvelope(int total, int n, std::mt19937 &rng) {
  std::uniform_real_distribution<double> phase(0.0, 6.0);
  std::vector<float> e(static_cast<std::size_t>(total));
  for (int ch = 0; ch * n < total; ++ch) {
    const double p = phase(rng);
    for (int k = 0; k < n; ++k) e[ch * n + k] = static_cast<float>(std::exp(1.1 * std::sin(p + 9.0 * k / n)));
  }
  return e;
}

Spectra RandomSpectra(const PeakSetup &p, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 300.f);
  Spectra out{std::vector<float>(static_cast<std::size_t>(p.Total())), SmoothEnvelope(p.Total(), p.N(), rng)};
  for (float &v : out.x) v = noise(rng);
  return out;
}

// Flattened peaks of amplitude[ch] (random sign) at round(i P(t)) for the
// harmonics that pitch index t's search window covers, over noise of 1;
// X = F / E. pitch[ch] is the index of channel ch.
Spectra HarmonicSpectra(const PeakSetup &p, const int *pitch, const float *amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 1.f);
  std::bernoulli_distribution negative(0.5);
  Spectra out{std::vector<float>(static_cast<std::size_t>(p.Total())), SmoothEnvelope(p.Total(), p.N(), rng)};
  const int pitch_length = p.s.mode.PitchLength;
  for (int ch = 0; ch < p.s.mode.Channels; ++ch) {
    std::vector<float> f(static_cast<std::size_t>(p.N()));
    for (float &v : f) v = noise(rng);
    const double spacing = p.SpacingOf(pitch[ch]);
    const int reach = p.state->gathered[pitch_length - 2][pitch[ch]];
    for (int i = 1; static_cast<int>(i * spacing + 0.5) <= reach; ++i)
      f[static_cast<int>(i * spacing + 0.5)] = negative(rng) ? -amplitude[ch] : amplitude[ch];
    for (int k = 0; k < p.N(); ++k) out.x[ch * p.N() + k] = f[k] / out.e[ch * p.N() + k];
  }
  return out;
}

// One quiet partial over a floor of 1 in the flattened spectrum of each
// channel, at the second harmonic of pitch index t's spacing, of
// amplitude[ch] (20: the gathered rms in the level quantizer's lowest
// cell); X = F / E.
Spectra LonePartialSpectra(const PeakSetup &p, const int *pitch, const float *amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.f, 1.f);
  Spectra out{std::vector<float>(static_cast<std::size_t>(p.Total())), SmoothEnvelope(p.Total(), p.N(), rng)};
  for (int ch = 0; ch < p.s.mode.Channels; ++ch) {
    std::vector<float> f(static_cast<std::size_t>(p.N()));
    for (float &v : f) v = noise(rng);
    f[static_cast<int>(2 * p.SpacingOf(pitch[ch]) + 0.5)] = amplitude[ch];
    for (int k = 0; k < p.N(); ++k) out.x[ch * p.N() + k] = f[k] / out.e[ch * p.N() + k];
  }
  return out;
}

struct Coded {
  std::unique_ptr<FrameIndices> indices = std::make_unique<FrameIndices>();
  std::vector<float> peak;
};

Coded Encode(PeakSetup &p, int window_type, const Spectra &in) {
  Coded out;
  std::memset(out.indices.get(), 0, sizeof(FrameIndices));
  out.indices->WindowType = window_type;
  out.peak.assign(static_cast<std::size_t>(p.Total()), 1.f);
  QuantizePeakComponent(p.s.mode, *p.s.tables, *p.books, *p.state, window_type,
                        {in.x.data(), in.e.data(), out.peak.data()}, *out.indices);
  return out;
}

// What a reader of the stream gets: every field cut to its width, nothing
// else of the encoder's record.
std::unique_ptr<FrameIndices> ThroughStream(const PeakSetup &p, const FrameIndices &sent) {
  std::vector<int32_t> values;
  FrameIndices copy = sent;
  VisitFrameFields(p.s.mode, *p.s.tables, copy, [&](int32_t &v, int width, const char *, int) {
    values.push_back(static_cast<int32_t>(static_cast<uint32_t>(v) & ((1u << width) - 1u)));
  });
  auto received = std::make_unique<FrameIndices>();
  std::memset(received.get(), 0, sizeof(FrameIndices));
  std::size_t next = 0;
  VisitFrameFields(p.s.mode, *p.s.tables, *received, [&](int32_t &v, int, const char *, int) { v = values[next++]; });
  return received;
}

// sum ((F - Y) / E)^2 over the gathered bins of pitch index t of channel
// ch: the error the peak component leaves in the transform spectrum.
double SpectrumError(const PeakSetup &p, const Spectra &in, const float *peak, int ch, int t) {
  double error = 0.0;
  for (int j = 0; j < p.s.mode.PitchLength; ++j) {
    const int k = ch * p.N() + p.state->gathered[j][t];
    const double d = (static_cast<double>(in.x[k]) * in.e[k] - (peak ? peak[k] : 0.f)) / in.e[k];
    error += d * d;
  }
  return error;
}

// ---- Start-time tables ---------------------------------------------------

// Spacings, widths and gathered bins worked out apart from the code from
// the window durations (T = 2N / 1000 rate code), with the 22/32 width rule.
TEST(PeakTables, GatheredBinsOfKnownSpacings) {
  struct Case {
    int rate, bitrate, t;
    double spacing;
    int width;
    std::vector<int> first;  // first 8 gathered bins
    int last;                // the PitchLength-th gathered bin
  };
  const Case cases[] = {
      {8, 8, 0, 12.8, 1, {13, 26, 38, 51, 64, 77, 90, 102}, 256},
      {8, 8, 255, 76.8, 6, {0, 1, 2, 74, 75, 76, 77, 78}, 231},
      {11, 10, 100, 18.4175, 3, {0, 17, 18, 19, 36, 37, 38, 54}, 184},
      {16, 16, 300, 50.3725, 8, {0, 1, 2, 3, 46, 47, 48, 49}, 356},
      {22, 24, 511, 55.855, 7, {0, 1, 2, 53, 54, 55, 56, 57}, 280},
      {22, 32, 0, 4.655, 1, {5, 9, 14, 19, 23, 28, 33, 37}, 168},
      {22, 32, 200, 13.7625, 2, {0, 13, 14, 27, 28, 40, 41, 54}, 247},
      {44, 48, 37, 12.68, 2, {0, 12, 13, 24, 25, 37, 38, 50}, 341},
      {44, 48, 511, 55.855, 11, {0, 1, 2, 3, 4, 51, 52, 53}, 278},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bitrate << " t " << c.t);
    PeakSetup p(0, c.rate, c.bitrate);
    const PitchSearchRange range = PitchRangeOf(p.s.mode);
    const int spacing = PitchSpacingQ400(p.s.mode, range, c.t);
    EXPECT_EQ(spacing, static_cast<int>(c.spacing * 400 + 0.5));
    EXPECT_EQ(HarmonicWindowWidth(p.s.mode, range, spacing), c.width);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(p.state->gathered[j][c.t], c.first[j]) << "j " << j;
    EXPECT_EQ(p.state->gathered[p.s.mode.PitchLength - 1][c.t], c.last);
  }
}

// In every mode the spacings run from 100 Hz to 600 Hz, and every spacing
// gathers PitchLength distinct bins in ascending order inside the channel,
// so no bin is coded twice and none lies outside the spectrum.
TEST(PeakTables, EverySpacingGathersDistinctBinsInsideTheChannel) {
  for (int r = 0; r < kModeCount; ++r) {
    const ModeRecord &m = ModeRecordAt(r);
    SCOPED_TRACE(testing::Message() << m.SamplingRateCode << "/" << m.BitratePerChannel);
    PeakSetup p(0, m.SamplingRateCode, m.BitratePerChannel);
    const double duration = 2.0 * p.N() / (1000.0 * m.SamplingRateCode);
    EXPECT_NEAR(p.SpacingOf(0), 100 * duration, 0.00125);
    EXPECT_NEAR(p.SpacingOf(p.s.mode.PitchMax), 600 * duration, 0.00125);
    int reach = 0;
    for (int t = 0; t <= p.s.mode.PitchMax; ++t) {
      EXPECT_GE(p.SpacingOf(t), p.SpacingOf(t > 0 ? t - 1 : 0));
      EXPECT_GE(p.state->gathered[0][t], 0);
      for (int j = 1; j < m.PitchLength; ++j) ASSERT_GT(p.state->gathered[j][t], p.state->gathered[j - 1][t]);
      ASSERT_LT(p.state->gathered[m.PitchLength - 1][t], p.N());
      reach = std::max(reach, static_cast<int>(p.state->gathered[m.PitchLength - 2][t]));
    }
    EXPECT_EQ(p.state->scored_bins, reach + 1);
  }
}

// ---- Pitch search --------------------------------------------------------

// The score counts PitchLength - 1 bins: with a = 1 everywhere every score
// is PitchLength - 1; the PitchLength-th gathered bin is not part of it,
// the one before is.
TEST(PitchSearch, ScoreLeavesOutTheBinThatCompletesPitchLength) {
  for (int r : {0, 3, 6, 8}) {
    const ModeRecord &m = ModeRecordAt(r);
    SCOPED_TRACE(testing::Message() << m.SamplingRateCode << "/" << m.BitratePerChannel);
    PeakSetup p(0, m.SamplingRateCode, m.BitratePerChannel);
    std::vector<double> a(static_cast<std::size_t>(p.N()), 1.0);
    std::vector<float> score(kMaxPitchCandidates);
    ScorePitchCandidates(*p.state, a.data(), score.data());
    for (int t = 0; t <= p.s.mode.PitchMax; ++t) ASSERT_EQ(score[t], m.PitchLength - 1) << "t " << t;
    for (int t : {0, 77, p.s.mode.PitchMax}) {
      for (int j : {m.PitchLength - 2, m.PitchLength - 1}) {
        std::fill(a.begin(), a.end(), 0.0);
        a[p.state->gathered[j][t]] = 1.0;
        ScorePitchCandidates(*p.state, a.data(), score.data());
        EXPECT_EQ(score[t], j == m.PitchLength - 2 ? 1.f : 0.f) << "t " << t << " j " << j;
      }
    }
  }
}

// Every score, bit for bit, against the running sums taken directly over
// the gathered bins: the sum in double over the runs of consecutive scored
// bins, each run the difference of the running sums at its ends, in bin
// order. Shared runs must not change any spacing's sum.
TEST(PitchSearch, ScoresEqualRunByRunSumsOfGatheredBins) {
  for (int r : {0, 1, 2, 5, 6, 8}) {
    const ModeRecord &m = ModeRecordAt(r);
    SCOPED_TRACE(testing::Message() << m.SamplingRateCode << "/" << m.BitratePerChannel);
    PeakSetup p(0, m.SamplingRateCode, m.BitratePerChannel);
    std::mt19937 rng(40u + r);
    std::exponential_distribution<float> power(0.01f);
    std::vector<double> a(static_cast<std::size_t>(p.N()));
    for (double &v : a) v = power(rng);
    std::vector<double> prefix(a.size() + 1, 0.0);
    for (std::size_t k = 0; k < a.size(); ++k) prefix[k + 1] = prefix[k] + a[k];
    std::vector<float> score(kMaxPitchCandidates);
    ScorePitchCandidates(*p.state, a.data(), score.data());
    for (int t = 0; t <= p.s.mode.PitchMax; ++t) {
      double sum = 0.0;
      int start = p.state->gathered[0][t];
      for (int j = 1; j < m.PitchLength; ++j) {
        const int previous = p.state->gathered[j - 1][t];
        if (j == m.PitchLength - 1 || p.state->gathered[j][t] != previous + 1) {
          sum += prefix[previous + 1] - prefix[start];
          start = p.state->gathered[j][t];
        }
      }
      ASSERT_EQ(score[t], static_cast<float>(sum)) << "t " << t;
    }
  }
}

// ---- Tilts of the search weights -----------------------------------------

bool HasTiltKernel() { return ProcessorSimd().avx2 && ProcessorSimd().fma; }

// Every tilt of the AVX2 and FMA kernel against std::pow over the 32-bit
// patterns from first on, stride apart, fed in blocks of the given count
// (tails of 1 to 3 and chunks of 64 included). Bitwise, NaNs included.
void ExpectTiltsOfPatterns(uint64_t first, uint64_t stride, int count) {
  std::vector<float> x(static_cast<std::size_t>(count)), tilt(x.size());
  int mismatches = 0;
  for (uint64_t bits = first; bits <= 0xffffffffu;) {
    for (float &v : x) {
      const uint32_t pattern = static_cast<uint32_t>(bits);
      std::memcpy(&v, &pattern, sizeof v);
      bits += stride;
    }
    PitchTiltsAvx2(x.data(), count, tilt.data());
    for (int k = 0; k < count; ++k) {
      const float expected = std::pow(x[k], kPitchTiltExponent);
      if (std::memcmp(&expected, &tilt[k], sizeof expected) != 0 && ++mismatches <= 5)
        ADD_FAILURE() << std::hexfloat << "x " << x[k] << ": pow " << expected << ", kernel " << tilt[k];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A sample of all floats, and inputs where powf's float is not the nearest
// one to x^-0.1 (the kernel must not take the nearest there) or that are
// not positive normal floats.
TEST(PitchTilts, KernelGivesThePowFloats) {
  if (!HasTiltKernel()) GTEST_SKIP() << "no AVX2 and FMA";
  const struct {
    uint64_t first;
    int count;
  } samples[] = {{0, 4096}, {1, 67}, {2, 3}};
  for (const auto &sample : samples) {
    SCOPED_TRACE(sample.count);
    ExpectTiltsOfPatterns(sample.first, 509, sample.count);
  }
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> special = {0x1.000644p-1f, 0x1.002014p-1f, 0x1.005d02p-1f, 0.f, -0.f, 0x1p-149f,
                                      0x1.fffffcp-127f, 0x1p-126f, 0x1.fffffep127f, inf, -inf, nan, -nan,
                                      1.f, -1.f, 0.001f, -0.0005f, 1024.f, 0x1.6a09e6p-1f, 0x1.6a09e8p-1f};
  std::vector<float> tilt(special.size());
  PitchTiltsAvx2(special.data(), static_cast<int>(special.size()), tilt.data());
  for (std::size_t k = 0; k < special.size(); ++k) {
    const float expected = std::pow(special[k], kPitchTiltExponent);
    EXPECT_EQ(std::memcmp(&expected, &tilt[k], sizeof expected), 0) << std::hexfloat << special[k];
  }
}

// The proof behind the kernel: every one of the 2^32 inputs (a minute of
// time; run with --gtest_also_run_disabled_tests after a change to the
// kernel or to the C library).
TEST(PitchTilts, DISABLED_KernelGivesThePowFloatOfEveryFloat) {
  if (!HasTiltKernel()) GTEST_SKIP() << "no AVX2 and FMA";
  ExpectTiltsOfPatterns(0, 1, 1 << 16);
}

// Bit for bit, but any NaN matches any NaN: which operand's payload a sum
// of two NaNs keeps is the compiler's choice, and a NaN score never wins.
// Bit for bit, except that any NaN equals any other: which NaN an
// operation on NaNs and infinities gives depends on the order the compiler
// chose (an unoptimised build differs), and no NaN score is ever chosen.
template <typename T>
bool SameValues(const T *x, const T *y, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    if (!(std::isnan(x[k]) && std::isnan(y[k])) && std::memcmp(&x[k], &y[k], sizeof(T)) != 0) return false;
  return true;
}
bool SameDoubles(const std::vector<double> &x, const std::vector<double> &y) {
  return x.size() == y.size() && SameValues(x.data(), y.data(), x.size());
}

// The search weights and their running sums of both forms, bit for bit,
// over spectra whose envelope holds zeros, negatives, subnormals,
// infinities and NaNs too, in modes with and without a tail past the last
// eight bins; and the scores from those running sums are the scores of
// the weights.
TEST(PitchTilts, SearchWeightsOfBothFormsAgree) {
  if (!HasTiltKernel()) GTEST_SKIP() << "no AVX2 and FMA";
  const float odd[] = {0.f, -0.001f, -3.f, 0x1p-140f, std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(), 1e30f, -0.0005f};
  for (int r : {0, 2, 6, 8}) {
    const ModeRecord &m = ModeRecordAt(r);
    SCOPED_TRACE(testing::Message() << m.SamplingRateCode << "/" << m.BitratePerChannel);
    PeakSetup p(0, m.SamplingRateCode, m.BitratePerChannel);
    Spectra in = RandomSpectra(p, 70u + r);
    for (int k = 0; k < p.N(); k += 13) in.e[k] = odd[(k / 13) % 8];
    const int bins = p.state->scored_bins;
    std::vector<double> a[2], prefix[2];
    for (int form = 0; form < 2; ++form) {
      a[form].assign(static_cast<std::size_t>(p.N()), 0.0);
      p.state->tilts_avx2 = form == 1;
      PitchSearchWeights(*p.state, in.x.data(), in.e.data(), a[form].data());
      prefix[form].assign(p.state->prefix, p.state->prefix + bins + 1);
    }
    EXPECT_EQ(std::memcmp(a[0].data(), a[1].data(), bins * sizeof(double)), 0);
    EXPECT_TRUE(SameDoubles(prefix[0], prefix[1]));
    std::vector<float> from_sums(kMaxPitchCandidates), from_weights(kMaxPitchCandidates);
    ScoreFromRunningSums(*p.state, from_sums.data());
    ScorePitchCandidates(*p.state, a[1].data(), from_weights.data());
    EXPECT_TRUE(SameValues(from_sums.data(), from_weights.data(), static_cast<std::size_t>(p.state->candidates)));
  }
}

// The first index of the largest score wins; NaN never does, and with no
// score above -1e30 the index is 0. Placements cover the blocks of sixteen
// and the tail past them.
TEST(PitchSearch, BestIndexIsTheFirstOfTheLargestScore) {
  PeakSetup p(0, 8, 8);    // 256 spacings
  PeakSetup q(0, 11, 10);  // 512 spacings
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<std::pair<int, float>> set;  // on a background of 1
    float background;
    int expected;
  };
  const Case cases[] = {
      {"single peak", {{37, 5.f}}, 1.f, 37},
      {"tie keeps the first", {{200, 5.f}, {40, 5.f}, {41, 5.f}}, 1.f, 40},
      {"peak in the last of 256", {{255, 2.f}}, 1.f, 255},
      {"NaN before the peak", {{3, nan}, {9, 2.f}}, 1.f, 9},
      {"NaN everywhere", {}, nan, 0},
      {"NaN everywhere but one", {{250, 0.5f}}, nan, 250},
      {"nothing above the floor", {}, -1e30f, 0},
      {"floor and one above", {{17, -9e29f}}, -1e30f, 17},
      {"flat scores", {}, 3.f, 0},
      {"zeros of both signs", {{5, -0.f}, {6, 0.f}}, -1.f, 5},
  };
  // A count that leaves a tail past the last block of sixteen: the tail
  // counts, scores beyond the count do not.
  const Case tail[] = {{"peak in the tail", {{201, 2.f}, {3, 1.5f}}, 1.f, 201},
                       {"peak beyond the count", {{210, 9.f}, {100, 2.f}}, 1.f, 100}};
  for (const bool sse2 : {false, ProcessorSimd().sse2}) {
    SCOPED_TRACE(sse2 ? "SSE2" : "portable");
    p.state->sse2 = q.state->sse2 = sse2;
    q.state->candidates = 512;
    for (PeakSetup *setup : {&p, &q}) {
      for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << setup->state->candidates << " spacings");
        std::vector<float> score(kMaxPitchCandidates, c.background);
        for (auto [t, v] : c.set) score[t] = v;
        EXPECT_EQ(BestPitchIndex(*setup->state, score.data()), c.expected);
      }
    }
    q.state->candidates = 203;
    for (const Case &c : tail) {
      SCOPED_TRACE(c.name);
      std::vector<float> score(kMaxPitchCandidates, c.background);
      for (auto [t, v] : c.set) score[t] = v;
      EXPECT_EQ(BestPitchIndex(*q.state, score.data()), c.expected);
    }
  }
}

// A silent frame scores 0 everywhere, so the first index wins; every field
// fits its width and the peak is finite.
TEST(PitchSearch, SilentFrameChoosesTheFirstIndex) {
  for (int r : {0, 2, 6, 8}) {
    const ModeRecord &m = ModeRecordAt(r);
    SCOPED_TRACE(testing::Message() << m.SamplingRateCode << "/" << m.BitratePerChannel);
    PeakSetup p(1, m.SamplingRateCode, m.BitratePerChannel);
    Spectra in = RandomSpectra(p, 5u + r);
    std::fill(in.x.begin(), in.x.end(), 0.f);
    const Coded out = Encode(p, 0, in);
    for (int t = 0; t <= p.s.mode.PitchMax; ++t) ASSERT_EQ(p.state->score[t], 0.f) << "t " << t;
    const VqFamily &family = p.s.tables->peak_family;
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(out.indices->index_pitch[ch], 0);
      EXPECT_EQ(out.indices->index_pgain[ch], 0);
    }
    for (int i = 0; i < family.count; ++i) {
      EXPECT_LT(out.indices->codebook0_pit[i], 1 << family.width0[i]);
      EXPECT_LT(out.indices->codebook1_pit[i], 1 << family.width1[i]);
    }
    for (float y : out.peak) ASSERT_TRUE(std::isfinite(y));
  }
}

// Peaks at the harmonics of a spacing in the search range are found in
// each channel: the chosen spacing is within 1% of it and its windows hold
// every peak. The coded peak takes most of the peaks' energy out of the
// transform spectrum, summed over the channels (the error it minimises; a
// channel 100 times quieter than the other counts for little in it). The
// spacings lie below twice the lowest one, so no sub-multiple competes.
TEST(PitchSearch, HarmonicSpectrumFindsItsSpacing) {
  struct Case {
    int channel_mode, rate, bitrate;
    int pitch[2];
    float amplitude[2];
  };
  const Case cases[] = {
      {0, 8, 8, {40, 0}, {2000, 0}},       {1, 11, 8, {80, 25}, {2000, 2000}},  {0, 16, 16, {60, 0}, {2000, 0}},
      {1, 22, 32, {90, 33}, {2000, 2000}}, {1, 44, 48, {70, 95}, {2000, 2000}}, {0, 22, 20, {11, 0}, {2000, 0}},
      {1, 44, 48, {70, 95}, {2000, 20}},   {1, 16, 16, {60, 20}, {20, 2000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bitrate << " channels " << c.channel_mode + 1
                                    << " amplitudes " << c.amplitude[0] << " " << c.amplitude[1]);
    PeakSetup p(c.channel_mode, c.rate, c.bitrate);
    const Spectra in = HarmonicSpectra(p, c.pitch, c.amplitude, 100u + c.rate);
    const Coded out = Encode(p, 0, in);
    double before = 0.0, after = 0.0;
    for (int ch = 0; ch <= c.channel_mode; ++ch) {
      SCOPED_TRACE(testing::Message() << "channel " << ch);
      const int chosen = out.indices->index_pitch[ch];
      const double spacing = p.SpacingOf(c.pitch[ch]);
      ASSERT_LT(spacing, 2 * p.SpacingOf(0));
      EXPECT_NEAR(p.SpacingOf(chosen), spacing, 0.01 * spacing);
      std::set<int> bins;
      for (int j = 0; j < p.s.mode.PitchLength; ++j) bins.insert(p.state->gathered[j][chosen]);
      const int reach = p.state->gathered[p.s.mode.PitchLength - 2][c.pitch[ch]];
      for (int i = 1; static_cast<int>(i * spacing + 0.5) <= reach; ++i)
        EXPECT_EQ(bins.count(static_cast<int>(i * spacing + 0.5)), 1u) << "harmonic " << i;
      before += SpectrumError(p, in, nullptr, ch, chosen);
      after += SpectrumError(p, in, out.peak.data(), ch, chosen);
    }
    EXPECT_LT(after, 0.5 * before);
  }
}

// ---- Level refit ---------------------------------------------------------

// Whichever of the refitted index and the one below it is written, it never
// leaves a larger error than the other; both outcomes occur. Half of the
// refitted levels lie in the lowest tenth of their cell (compressed
// domain), where the lower neighbour can be the better one.
TEST(PeakLevelRefit, NeverKeepsTheWorseOfTheTwoCandidates) {
  for (int r : {0, 8}) {
    PeakSetup p(0, ModeRecordAt(r).SamplingRateCode, ModeRecordAt(r).BitratePerChannel);
    const LevelRange &range = p.state->level_range;
    std::mt19937 rng(31u + r);
    std::uniform_real_distribution<double> log_level(-2.0, 4.5), log_energy(-3.0, 3.0), excess(0.0, 1.0),
        near_edge(0.0, 0.1);
    std::uniform_int_distribution<int> cell(1, p.s.mode.PitchGainMax - 1);
    int lowered = 0, kept = 0;
    for (int trial = 0; trial < 4000; ++trial) {
      const double level = trial % 2 ? std::pow(10.0, log_level(rng))
                                     : MuLawExpand((cell(rng) + near_edge(rng)) * range.step, range.limit, range.mu);
      const double energy = std::pow(10.0, log_energy(rng));
      const PeakLevelFit fit = {level * energy, energy, level * level * energy * (1 + excess(rng))};
      const int32_t first = QuantizeLevel(level, range, NegativeLevel::kRaiseToZero).index;
      const int32_t chosen = RequantizePeakLevel(range, fit);
      ASSERT_TRUE(chosen == first || (first > 0 && chosen == first - 1)) << level;
      if (first == 0) continue;
      const int32_t other = chosen == first ? first - 1 : first;
      ASSERT_LE(PeakLevelError(fit, PeakLevel(range, chosen)), PeakLevelError(fit, PeakLevel(range, other))) << level;
      ++(chosen == first ? kept : lowered);
    }
    EXPECT_GT(lowered, 100);
    EXPECT_GT(kept, 100);
    // A reconstruction against the target refits below zero: the lowest level.
    EXPECT_EQ(RequantizePeakLevel(range, {-5.0, 2.0, 30.0}), 0);
  }
}

// ---- Frames without a peak component --------------------------------------

TEST(PeakComponent, ShortAndMediumFramesHaveNoPeak) {
  PeakSetup p(1, 44, 48);
  const Spectra in = RandomSpectra(p, 9);
  for (int window_type : {2, 4, 7, 8}) {
    SCOPED_TRACE(window_type);
    FrameIndices before;
    std::memset(&before, 0x5a, sizeof before);
    FrameIndices after = before;
    std::vector<float> peak(static_cast<std::size_t>(p.Total()), 1.f);
    QuantizePeakComponent(p.s.mode, *p.s.tables, *p.books, *p.state, window_type,
                          {in.x.data(), in.e.data(), peak.data()}, after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    for (float y : peak) ASSERT_EQ(y, 0.f);
    std::fill(peak.begin(), peak.end(), 1.f);
    after.WindowType = window_type;
    DecodePeakComponent(p.s.mode, *p.s.tables, *p.books, *p.state, after, peak.data());
    for (float y : peak) ASSERT_EQ(y, 0.f);
  }
}

// ---- Encoder and decoder agree -------------------------------------------

// The decoding side, started on its own and given only what the stream
// carries, rebuilds the encoder's Y bit for bit, under each error weight
// and either level choice of the encoder's choices (lone quiet partials
// take the second search at the cell above). Y is zero outside the
// gathered bins and not zero everywhere.
TEST(PeakComponent, DecoderRebuildsTheEncodersPeak) {
  enum Input { kRandom, kHarmonic, kLonePartial };
  struct Case {
    int channel_mode, rate, bitrate, window_type;
    Input input;
    PeakWeightChoice weights;
    PeakLevelChoice levels = PeakLevelChoice::kRmsCell;
  };
  constexpr PeakWeightChoice kTransform = PeakWeightChoice::kTransform;
  constexpr PeakWeightChoice kHalfway = PeakWeightChoice::kHalfwayToFlattened;
  constexpr PeakWeightChoice kTenth = PeakWeightChoice::kTenthTowardFlattened;
  constexpr PeakLevelChoice kLone = PeakLevelChoice::kLonePartials;
  const Case cases[] = {
      {0, 8, 8, 0, kRandom, kTransform},       {0, 8, 8, 1, kHarmonic, kTransform},
      {1, 11, 8, 3, kRandom, kTransform},      {1, 11, 8, 0, kHarmonic, kTransform},
      {1, 22, 32, 5, kHarmonic, kTransform},   {0, 16, 16, 6, kRandom, kTransform},
      {1, 44, 48, 0, kRandom, kTransform},     {1, 44, 48, 0, kHarmonic, kTransform},
      {1, 11, 8, 0, kHarmonic, kHalfway},      {0, 16, 16, 6, kRandom, kHalfway},
      {1, 22, 32, 5, kHarmonic, kHalfway},     {1, 44, 48, 0, kHarmonic, kHalfway},
      {1, 11, 8, 0, kHarmonic, kTenth},        {1, 11, 8, 0, kRandom, kTenth},
      {0, 22, 32, 5, kHarmonic, kTenth},       {0, 44, 48, 0, kLonePartial, kHalfway, kLone},
      {1, 44, 48, 0, kLonePartial, kHalfway, kLone}, {1, 44, 48, 0, kHarmonic, kHalfway, kLone},
  };
  unsigned seed = 1;
  for (const Case &c : cases) {
    const char *kInputNames[] = {" random", " harmonic", " lone partial"};
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bitrate << " channels " << c.channel_mode + 1
                                    << kInputNames[c.input] << " seed " << seed
                                    << (c.weights == kHalfway ? " halfway weights"
                                        : c.weights == kTenth ? " a tenth of the way"
                                                              : "")
                                    << (c.levels == kLone ? " lone partials" : ""));
    PeakSetup p(c.channel_mode, c.rate, c.bitrate);
    p.s.mode.choices.peak_weights = c.weights;
    p.s.mode.choices.peak_levels = c.levels;
    const int pitch[2] = {static_cast<int>(seed * 37 % 64), static_cast<int>(seed * 53 % 64)};
    const float amplitude[2] = {2000.f, 500.f}, quiet[2] = {20.f, 30.f};
    const Spectra in = c.input == kHarmonic      ? HarmonicSpectra(p, pitch, amplitude, seed)
                       : c.input == kLonePartial ? LonePartialSpectra(p, pitch, quiet, seed)
                                                 : RandomSpectra(p, seed);
    ++seed;
    const Coded out = Encode(p, c.window_type, in);

    auto decoder = std::make_unique<PeakState>();
    std::memset(decoder.get(), 0xff, sizeof(PeakState));
    StartPeakComponent(p.s.mode, *decoder);
    const auto received = ThroughStream(p, *out.indices);
    std::vector<float> rebuilt(static_cast<std::size_t>(p.Total()), 1.f);
    DecodePeakComponent(p.s.mode, *p.s.tables, *p.books, *decoder, *received, rebuilt.data());
    ASSERT_EQ(std::memcmp(rebuilt.data(), out.peak.data(), rebuilt.size() * sizeof(float)), 0);

    for (int ch = 0; ch <= c.channel_mode; ++ch) {
      std::set<int> bins;
      for (int j = 0; j < p.s.mode.PitchLength; ++j) bins.insert(p.state->gathered[j][out.indices->index_pitch[ch]]);
      int nonzero = 0;
      for (int k = 0; k < p.N(); ++k) {
        if (out.peak[ch * p.N() + k] == 0.f) continue;
        ++nonzero;
        EXPECT_EQ(bins.count(k), 1u) << "bin " << k;
      }
      EXPECT_GT(nonzero, p.s.mode.PitchLength / 2);
    }
  }
}

}  // namespace
}  // namespace vqf
