#include "analysis/dsp_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "analysis/dsp_helpers_internal.h"
#include "base/cpu_features.h"
#include "input/sample_conversion.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

TEST(DspHelpers, LevinsonOrderOneExample) {
  const double r[2] = {1.0, 0.5};
  float a[2] = {9.f, 9.f}, k[2] = {9.f, 9.f};
  EXPECT_DOUBLE_EQ(LevinsonDurbin(1, r, a, k), 0.75);
  EXPECT_FLOAT_EQ(a[1], -0.5f);
  EXPECT_FLOAT_EQ(k[1], 0.5f);
  EXPECT_EQ(a[0], 9.f);
  EXPECT_EQ(k[0], 9.f);
}

// Solves the normal equations sum_j a[j] r[|i - j|] = -r[i] directly.
std::vector<double> SolveToeplitz(const double *r, int order) {
  std::vector<std::vector<double>> m(order, std::vector<double>(order + 1));
  for (int i = 0; i < order; ++i) {
    for (int j = 0; j < order; ++j) m[i][j] = r[std::abs(i - j)];
    m[i][order] = -r[i + 1];
  }
  for (int col = 0; col < order; ++col)
    for (int row = col + 1; row < order; ++row) {
      const double f = m[row][col] / m[col][col];
      for (int j = col; j <= order; ++j) m[row][j] -= f * m[col][j];
    }
  std::vector<double> a(order + 1, 0.0);
  for (int i = order - 1; i >= 0; --i) {
    double s = m[i][order];
    for (int j = i + 1; j < order; ++j) s -= m[i][j] * a[j + 1];
    a[i + 1] = s / m[i][i];
  }
  return a;
}

// Odd and even orders exercise the middle-element update of the recursion.
TEST(DspHelpers, LevinsonSolvesTheNormalEquations) {
  std::mt19937 rng(77);
  std::normal_distribution<float> noise(0.f, 1.f);
  std::vector<float> x(400);
  float previous = 0.f;
  for (float &v : x) v = previous = 0.9f * previous + noise(rng);  // coloured, so the a[j] are far from 0
  for (int order : {2, 7, 20}) {
    SCOPED_TRACE(order);
    double r[kMaxLspOrder + 1];
    float mean_power;
    Autocorrelation(x.data(), static_cast<int>(x.size()), mean_power, r, order);
    r[0] = 1.0;
    float a[kMaxLspOrder + 1], k[kMaxLspOrder + 1];
    const double error = LevinsonDurbin(order, r, a, k);
    const std::vector<double> expected = SolveToeplitz(r, order);
    double residual = 1.0;
    for (int j = 1; j <= order; ++j) {
      EXPECT_NEAR(a[j], expected[j], 2e-5) << j;
      residual += expected[j] * r[j];
    }
    EXPECT_NEAR(error, residual, 1e-6);
    EXPECT_NEAR(k[order], -a[order], 1e-7);
  }
}

TEST(DspHelpers, AutocorrelationIsNormalizedByEnergy) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1000.f, 1000.f);
  const int n = 37;  // not a multiple of four: the head of the paired sums counts
  std::vector<float> x(n);
  for (float &v : x) v = value(rng);
  double r[6] = {};
  float mean_power;
  Autocorrelation(x.data(), n, mean_power, r, 5);
  double energy = 0.0;
  for (float v : x) energy += double{v} * v;
  EXPECT_FLOAT_EQ(mean_power, static_cast<float>(energy / n));
  EXPECT_EQ(r[0], 0.0);
  for (int k = 1; k <= 5; ++k) {
    double sum = 0.0;
    for (int t = 0; t + k < n; ++t) sum += double{x[t + k]} * x[t];
    EXPECT_NEAR(r[k], sum / energy, 1e-12) << k;
  }

  std::vector<float> silence(16, 0.f);
  Autocorrelation(silence.data(), 16, mean_power, r, 5);
  EXPECT_EQ(mean_power, 0.f);
  for (int k = 1; k <= 5; ++k) EXPECT_EQ(r[k], 0.0) << k;
}

// Every remainder of the portable groups of four and the AVX2 ones of
// eight, for the dispatched routines and the portable forms alike.
TEST(DspHelpers, ElementwiseRoutinesCoverEveryRemainder) {
  const float kSentinel = -7.f;
  for (int n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    std::vector<float> x(n), w(n);
    for (int i = 0; i < n; ++i) x[i] = 1.5f + i, w[i] = 0.25f * (i + 1);
    std::vector<float> copy(n + 1, kSentinel), product(n + 1, kSentinel), reversed(n + 1, kSentinel);
    CopyFloats(n, x.data(), copy.data());
    Product(n, x.data(), w.data(), product.data());
    if (n >= 1) ReversedProduct(n, x.data(), w.data() + n - 1, reversed.data());
    double dot = 0.0;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(copy[i], x[i]);
      EXPECT_EQ(product[i], x[i] * w[i]);
      EXPECT_EQ(reversed[i], x[i] * w[n - 1 - i]);
      dot += double{x[i]} * w[i];
    }
    EXPECT_EQ(copy[n], kSentinel);
    EXPECT_EQ(product[n], kSentinel);
    EXPECT_EQ(reversed[n], kSentinel);
    EXPECT_DOUBLE_EQ(DotProduct(n, x.data(), w.data()), dot);
    std::vector<float> portable(n + 1, kSentinel), reversed_portable(n + 1, kSentinel);
    ProductPortable(n, x.data(), w.data(), portable.data());
    if (n >= 1) ReversedProductPortable(n, x.data(), w.data() + n - 1, reversed_portable.data());
    EXPECT_EQ(portable, product);
    EXPECT_EQ(reversed_portable, reversed);
  }
}

TEST(DspHelpers, LagWindowIsBinomialAndFlatWithoutBandwidth) {
  double lag[4];
  LagWindow(lag, 3, 0.02);
  EXPECT_EQ(lag[0], 1.0);
  EXPECT_DOUBLE_EQ(lag[1], 702.0 / 703.0);
  EXPECT_DOUBLE_EQ(lag[2], 702.0 / 703.0 * 701.0 / 704.0);
  EXPECT_DOUBLE_EQ(lag[3], 702.0 / 703.0 * 701.0 / 704.0 * 700.0 / 705.0);
  for (double x : {0.0, -0.5}) {
    LagWindow(lag, 3, x);
    for (double v : lag) EXPECT_EQ(v, 1.0);
  }
}

// Periodic, not symmetric: w[0] = 0.08 and the peak 1 at M / 2.
TEST(DspHelpers, HammingWindowIsPeriodic) {
  float w[64];
  HammingWindow(w, 64);
  EXPECT_FLOAT_EQ(w[0], 0.08f);
  EXPECT_FLOAT_EQ(w[32], 1.f);
  EXPECT_FLOAT_EQ(w[16], 0.54f);
  EXPECT_FLOAT_EQ(w[1], w[63]);
}

// The double cosines and the quarter symmetry give the floats of the
// extended-precision definition at every window length the format uses
// (2N and the detector's P), and at lengths that take the direct loop.
TEST(DspHelpers, HammingWindowIsTheFloatOfTheExtendedDefinition) {
  constexpr long double kPi = 3.141592653589793238462643383279502884L;
  for (int length : {512, 1024, 2048, 4096, 64, 6, 1022}) {
    std::vector<float> w(length);
    HammingWindow(w.data(), length);
    for (int i = 0; i < length; ++i) {
      const float expected = static_cast<float>(0.54L - 0.46L * std::cos(2.0L * kPi * i / length));
      ASSERT_EQ(w[i], expected) << "length " << length << ", i " << i;
    }
  }
}

// The AVX2 and FMA logarithms equal std::log's floats bit for bit: on powers over
// the whole range the cepstral test meets and beyond, on inputs that are
// not positive normal doubles (and lengths that leave a tail), and on
// inputs whose logarithm lies within a few double steps of a boundary
// between two floats, where only the fallback to std::log can agree.
TEST(DspHelpers, Avx2FloatLogsEqualStdLog) {
#if defined(__x86_64__)
  if (!ProcessorSimd().avx2 || !ProcessorSimd().fma) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> exponent(-40.0, 60.0), unit(0.0, 1.0);
  std::vector<double> v;
  for (int i = 0; i < 1 << 21; ++i) v.push_back(std::exp2(exponent(rng)));
  for (double x : {1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 2.0, 0.5, 1e-10, 0.0, -0.0, -1.0,
                   std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::max(), 1.4142135623730951, 1.4142135623730950})
    v.push_back(x);
  // Boundaries: halfway between a float and the next one up, also just
  // below powers of two; and just past the error allowance of 2^-40 on
  // either side of them, where an approximation worse than it shows.
  std::vector<float> floats;
  for (int i = 0; i < 20000; ++i) floats.push_back(static_cast<float>(-23.0 + 63.0 * unit(rng)));
  for (int k = -3; k <= 5; ++k)
    for (float f = std::ldexp(1.f, k), j = 0; j < 16; ++j) floats.push_back(f), floats.push_back(-f), f = std::nextafter(f, 0.f);
  for (float f : floats) {
    const long double halfway = (static_cast<long double>(f) + std::nextafter(f, 2 * f)) / 2;
    for (long double offset : {0.0L, 3.0L, -3.0L, 12.0L, -12.0L, 48.0L, -48.0L})
      v.push_back(static_cast<double>(std::exp(halfway * (1 + offset * 0x1p-40L))));
  }
  v.push_back(3.0);  // an odd length: a tail past the last group of four
  const int n = static_cast<int>(v.size());
  std::vector<float> expected(n), avx2(n);
  FloatLogs(n, v.data(), expected.data());
  FloatLogsAvx2Fma(n, v.data(), avx2.data());
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(std::memcmp(&expected[i], &avx2[i], sizeof(float)), 0) << "v " << v[i] << " at " << i;
  // Short counts: every split into groups of eight, of four and a tail.
  for (int count = 1; count < 24; ++count) {
    const int from = n - count;
    std::vector<float> part(count);
    FloatLogsAvx2Fma(count, v.data() + from, part.data());
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(std::memcmp(&expected[from + i], &part[i], sizeof(float)), 0) << "count " << count << " at " << i;
  }
#else
  GTEST_SKIP() << "no AVX2 form off x86-64";
#endif
}

// Stereo, channel 1: a wrong channel offset or slot stride shows, in the
// copy and in the weighted copy.
TEST(DspHelpers, GatherWalksAcrossSlots) {
  test::ModeSetup s(1, 8, 8);
  const int n = s.mode.FrameLength, total = s.mode.TotalFrameLength;
  auto buffer = std::make_unique<SampleBuffer>();
  for (int i = 0; i < 3 * total; ++i) buffer->samples[i] = static_cast<float>(i);
  const float *base = SampleSlot(*buffer, s.mode, 1);
  struct Case {
    int start, count;
  } cases[] = {{-n, 2 * n}, {-n, 3 * n}, {n - 32, 64}, {-n + 5, 7}, {0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<float> out(c.count + 1, -1.f);
    Gather(s.mode, c.start, c.count, 1, base, out.data());
    // The product form: each sample times its own weight, 1 + i / 8.
    std::vector<float> w(c.count), weighted(c.count + 1, -1.f);
    for (int i = 0; i < c.count; ++i) w[i] = 1.f + i / 8.f;
    GatherProduct(s.mode, c.start, c.count, 1, base, w.data(), weighted.data());
    for (int i = 0; i < c.count; ++i) {
      const int t = c.start + i + n;  // time from the start of slot 0
      const float sample = static_cast<float>((t / n) * total + n + t % n);
      ASSERT_EQ(out[i], sample) << i;
      ASSERT_EQ(weighted[i], sample * w[i]) << i;
    }
    EXPECT_EQ(out[c.count], -1.f);
    EXPECT_EQ(weighted[c.count], -1.f);
  }
}

// The SSE2 and AVX2 lag sums run four lags at once, each with its own head;
// every length remainder, lags past n, short last batches and the full
// order must give the portable doubles exactly, on values of wide dynamic
// range (AVX2 only where the processor has it); SumOfSquares is lag 0.
TEST(DspHelpers, LagSumFormsAgreeBitForBit) {
#if defined(__x86_64__)
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> mantissa(-1.f, 1.f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<float> x(4100);
  for (float &v : x) v = std::ldexp(mantissa(rng), exponent(rng));
  for (int n : {0, 1, 2, 3, 5, 8, 19, 20, 21, 37, 512, 1023, 4095, 4096, 4099}) {
    for (int order : {0, 1, 3, 4, 7, 16, 20}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", order " << order);
      double portable[kMaxLspOrder + 1], sse2[kMaxLspOrder + 1], avx2[kMaxLspOrder + 1];
      LagSumsPortable(x.data(), n, order, portable);
      LagSumsSse2(x.data(), n, order, sse2);
      for (int k = 0; k <= order; ++k) EXPECT_EQ(sse2[k], portable[k]) << k;
      if (order == 0) {
        EXPECT_EQ(SumOfSquares(n, x.data(), LagSumForm::kSse2), DotProduct(n, x.data(), x.data()));
      }
      if (!ProcessorSimd().avx2) continue;
      LagSumsAvx2(x.data(), n, order, avx2);
      for (int k = 0; k <= order; ++k) EXPECT_EQ(avx2[k], portable[k]) << "avx2 " << k;
      if (order == 0) {
        EXPECT_EQ(SumOfSquares(n, x.data(), LagSumForm::kAvx2), DotProduct(n, x.data(), x.data()));
      }
    }
  }
#else
  GTEST_SKIP() << "no SSE2 form off x86-64";
#endif
}

}  // namespace
}  // namespace vqf
