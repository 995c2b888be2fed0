#include "analysis/mdct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/mdct_internal.h"
#include "base/cpu_features.h"
#include "input/sample_conversion.h"
#include "tests/test_support.h"
#include "tests/transform_test_support.h"

namespace vqf {
namespace {

using test::LengthCase;
using test::MakeFftTables;

// X[k] = (2 / sqrt(2L)) sum_n b[n] cos(pi / L (n + 1/2 + L/2)(k + 1/2)), in
// double. The angle is pi (2n + 1 + L)(2k + 1) / 4L, periodic in 8L.
std::vector<double> DirectMdct(const std::vector<double> &b, int length) {
  const int period = 8 * length;
  std::vector<double> cosine(period);
  for (int i = 0; i < period; ++i) cosine[i] = std::cos(2.0 * M_PI * i / period);
  std::vector<double> x(length);
  for (int k = 0; k < length; ++k) {
    double sum = 0.0;
    for (int n = 0; n < 2 * length; ++n) sum += b[n] * cosine[(long{2 * n + 1 + length} * (2 * k + 1)) % period];
    x[k] = 2.0 / std::sqrt(2.0 * length) * sum;
  }
  return x;
}

double Rms(const std::vector<double> &v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum / v.size());
}

// The rotation tables are the floats of their definition taken in extended
// precision (angles from the single-precision odd steps and the double
// even step, sines and the scale's product in long double), bit for bit, at
// every block length.
TEST(MdctTables, AreTheFloatsOfTheExtendedPrecisionDefinition) {
  const long double pi = 3.141592653589793238462643383279502884L;
  auto tables = std::make_unique<MdctTables>();
  for (int length = 8; length <= kMaxMdctLength; length *= 2) {
    SCOPED_TRACE(length);
    BuildMdctTables(length, *tables);
    const long double scale = 0.5L * static_cast<float>(2.0 / std::sqrt(2.0 * length));
    const long double quarter = static_cast<float>(pi / (4.0L * length)), odd = static_cast<float>(pi / length);
    const long double even = static_cast<double>(2.0L * pi / length);
    int differing = 0;
    for (int i = 0; i < length / 2; ++i) {
      const float expected[6] = {static_cast<float>(scale * std::cos((2 * i + 1) * quarter)),
                                 static_cast<float>(scale * std::sin((2 * i + 1) * quarter)),
                                 static_cast<float>(std::cos((2 * i + 1) * odd)),
                                 static_cast<float>(-std::sin((2 * i + 1) * odd)),
                                 static_cast<float>(std::cos(i * even)),
                                 static_cast<float>(-std::sin(i * even))};
      const float built[6] = {tables->T1()[i], tables->T2()[i], tables->T3()[i],
                              tables->T4()[i], tables->T5()[i], tables->T6()[i]};
      for (int t = 0; t < 6; ++t) differing += built[t] != expected[t];
    }
    EXPECT_EQ(differing, 0);
  }
}

// The AVX2 fold and output rotation against the portable ones, bit for
// bit (signed zeros included), at every block length: the short ones take
// the portable loops inside the AVX2 forms.
TEST(MdctStages, Avx2FormsEqualPortable) {
#if defined(__x86_64__)
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> value(-3e4f, 3e4f);
  auto tables = std::make_unique<MdctTables>();
  auto portable = std::make_unique<MdctScratch>(), avx2 = std::make_unique<MdctScratch>();
  for (int length = 8; length <= kMaxMdctLength; length *= 2) {
    SCOPED_TRACE(length);
    BuildMdctTables(length, *tables);
    std::vector<float> block(2 * length);
    for (int i = 0; i < 2 * length; ++i) block[i] = i % 7 == 0 ? (i % 2 ? -0.f : 0.f) : value(rng);
    FoldAndRotatePortable(*tables, block.data(), *portable);
    FoldAndRotateAvx2(*tables, block.data(), *avx2);
    const int half = length / 2;
    EXPECT_EQ(std::memcmp(portable->re, avx2->re, half * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(portable->im, avx2->im, half * sizeof(float)), 0);
    for (int k = 0; k < half; ++k) {
      portable->re[k] = value(rng);
      portable->im[k] = k % 5 == 0 ? -0.f : value(rng);
    }
    std::vector<float> x_portable(length), x_avx2(length);
    RotateOutPortable(*tables, *portable, x_portable.data());
    RotateOutAvx2(*tables, *portable, x_avx2.data());
    EXPECT_EQ(std::memcmp(x_portable.data(), x_avx2.data(), length * sizeof(float)), 0);
  }
#else
  GTEST_SKIP() << "no AVX2 forms off x86-64";
#endif
}

class MdctAgainstFormula : public testing::TestWithParam<LengthCase> {};

TEST_P(MdctAgainstFormula, MatchesDirectSum) {
  const LengthCase c = GetParam();
  test::ModeSetup s(0, c.rate_code, c.bitrate_per_channel);
  auto fft = MakeFftTables(s.mode.FrameLength);
  auto state = std::make_unique<MdctState>();
  BuildMdctState(s.mode, *state);
  const MdctTables &tables = TablesOf(state->tables, c.family);
  const int l = tables.length;

  std::mt19937 rng(99u + l);
  std::uniform_real_distribution<float> value(-32768.f, 32767.f);
  std::vector<float> block(2 * l);
  for (float &v : block) v = value(rng);
  std::vector<float> x(l);
  Status status;
  auto scratch = std::make_unique<MdctScratch>();
  Mdct(status, *fft, tables, *scratch, block.data(), x.data());

  const std::vector<double> expected = DirectMdct(std::vector<double>(block.begin(), block.end()), l);
  // Float rounding through the FFT stays near 2e-6 of the rms; one wrong
  // table entry gives errors of the order rms / sqrt(L).
  const double bound = 4e-6 * Rms(expected);
  for (int k = 0; k < l; ++k) ASSERT_NEAR(x[k], expected[k], bound) << "bin " << k;
}

// Every block length in use: 64 to 2048.
INSTANTIATE_TEST_SUITE_P(Lengths, MdctAgainstFormula, test::AllBlockLengths(), test::LengthName);

struct ShapeEdges {
  char left, right;  // 'L' overlap N, 'M' overlap Nm, 'S' overlap Ns / 2
};
constexpr ShapeEdges kEdges[9] = {{'L', 'L'}, {'L', 'S'}, {'S', 'S'}, {'S', 'L'}, {'S', 'M'},
                                  {'M', 'L'}, {'L', 'M'}, {'M', 'S'}, {'M', 'M'}};

int ReferenceLength(const ModeParameters &mode, int shape) {
  if (shape == 2) return mode.ShortLength;
  if (shape == 4 || shape == 7 || shape == 8) return mode.MediumLength;
  return mode.FrameLength;
}

// Window of a shape at sample n < 2L, from the overlap of its two edges.
double ReferenceWindow(const ModeParameters &mode, int shape, int n) {
  const int length = ReferenceLength(mode, shape);
  const bool rising = n < length;
  const char edge = rising ? kEdges[shape].left : kEdges[shape].right;
  const int overlap = edge == 'L' ? mode.FrameLength : edge == 'M' ? mode.MediumLength : mode.ShortLength / 2;
  const int d = (rising ? n : n - length) - (length / 2 - overlap / 2);
  if (d < 0) return rising ? 0.0 : 1.0;
  if (d >= overlap) return rising ? 1.0 : 0.0;
  const double angle = M_PI * (d + 0.5) / (2.0 * overlap);
  return rising ? std::sin(angle) : std::cos(angle);
}

// A medium frame opens with 4 (type 4), closes with 7 (type 7), else 8.
int ReferenceShape(int type, int block, int blocks) {
  if (type != 4 && type != 7 && type != 8) return type;
  if (type == 4 && block == 0) return 4;
  if (type == 7 && block == blocks - 1) return 7;
  return 8;
}

TEST(Window, EveryShapeMatchesItsEdges) {
  for (auto [rate, bitrate] : {std::pair{44, 48}, std::pair{22, 32}, std::pair{8, 8}}) {
    test::ModeSetup s(0, rate, bitrate);
    for (int shape = 0; shape < 9; ++shape) {
      SCOPED_TRACE(std::to_string(rate) + "k shape " + std::to_string(shape));
      const int length = ShapeLength(s.mode, shape);
      ASSERT_EQ(length, ReferenceLength(s.mode, shape));
      // Different halves: a window that reads the wrong half shows.
      std::vector<float> previous(length, 1.f), current(length, 2.f), block(2 * length, -1.f);
      WindowBlock(s.mode, *s.tables, shape, previous.data(), current.data(), block.data());
      for (int n = 0; n < 2 * length; ++n)
        ASSERT_NEAR(block[n], (n < length ? 1.0 : 2.0) * ReferenceWindow(s.mode, shape, n), 2e-7) << n;
    }
  }
}

// The stage on a noise buffer, every type, stereo: each block equals the
// direct formula of its windowed samples at the block's place in time.
TEST(MdctStage, EveryTypeTransformsEachBlockWhereItLiesInTime) {
  for (auto [rate, bitrate] : {std::pair{44, 48}, std::pair{22, 32}}) {
    test::ModeSetup s(1, rate, bitrate);
    const ModeParameters &mode = s.mode;
    const int n = mode.FrameLength;
    auto fft = MakeFftTables(n);
    auto state = std::make_unique<MdctState>();
    BuildMdctState(mode, *state);
    auto buffer = std::make_unique<SampleBuffer>();
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> value(-30000.f, 30000.f);
    for (float &v : buffer->samples) v = value(rng);
    const float *current = SampleSlot(*buffer, mode, 1);

    for (int type = 0; type < 9; ++type) {
      SCOPED_TRACE(std::to_string(rate) + "k type " + std::to_string(type));
      std::vector<float> spectrum(mode.TotalFrameLength);
      Status status;
      MdctStage(status, mode, *s.tables, *fft, *state, current, type, spectrum.data());
      const int length = ReferenceLength(mode, type);
      const int blocks = n / length;
      for (int c = 0; c < mode.Channels; ++c) {
        for (int j = 0; j < blocks; ++j) {
          const int shape = ReferenceShape(type, j, blocks);
          const int start = blocks == 1 ? 0 : n / 2 - length / 2 + j * length;  // from the start of slot 0
          std::vector<double> windowed(2 * length);
          for (int t = 0; t < 2 * length; ++t) {
            const int time = start + t;
            const float sample = current[(time / n - 1) * mode.TotalFrameLength + c * n + time % n];
            windowed[t] = sample * ReferenceWindow(mode, shape, t);
          }
          const std::vector<double> expected = DirectMdct(windowed, length);
          const double bound = 4e-6 * Rms(expected);
          for (int k = 0; k < length; ++k)
            ASSERT_NEAR(spectrum[c * n + j * length + k], expected[k], bound) << "channel " << c << " block " << j;
        }
      }
    }
  }
}

TEST(MdctStage, TypeAboveEightLeavesSpectrumUntouched) {
  test::ModeSetup s(0, 8, 8);
  auto fft = MakeFftTables(s.mode.FrameLength);
  auto state = std::make_unique<MdctState>();
  BuildMdctState(s.mode, *state);
  auto buffer = std::make_unique<SampleBuffer>();
  std::fill(std::begin(buffer->samples), std::end(buffer->samples), 1.f);
  std::vector<float> spectrum(s.mode.TotalFrameLength, 5.f);
  Status status;
  MdctStage(status, s.mode, *s.tables, *fft, *state, SampleSlot(*buffer, s.mode, 1), 9, spectrum.data());
  for (float v : spectrum) ASSERT_EQ(v, 5.f);
}

}  // namespace
}  // namespace vqf
