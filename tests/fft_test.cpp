#include "analysis/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/fft_internal.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

enum class Signal { kNoise, kImpulseAtOne, kConstant };

struct FftCase {
  int frame_length;  // N the tables are built for
  int m;             // n = 2^m points
  Signal signal;
};

std::string CaseName(const testing::TestParamInfo<FftCase> &info) {
  const char *kind[] = {"Noise", "ImpulseAtOne", "Constant"};
  return "N" + std::to_string(info.param.frame_length) + "_n" + std::to_string(1 << info.param.m) + "_" +
         kind[static_cast<int>(info.param.signal)];
}

// Tables for one N, with every row past N poisoned so that a read beyond
// the table's own range shows up as NaN in the result.
std::unique_ptr<FftTables> PoisonedTables(int frame_length) {
  auto tables = std::make_unique<FftTables>();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::fill(std::begin(tables->BinCosine), std::end(tables->BinCosine), nan);
  std::fill(std::begin(tables->twiddle), std::end(tables->twiddle), nan);
  BuildCosineTable(frame_length, *tables);
  BuildTwiddleTable(*tables);
  return tables;
}

// X[k] = sum_t x[t] e^{+j 2 pi t k / n}, in double.
std::vector<std::complex<double>> DirectDft(const std::vector<float> &re, const std::vector<float> &im) {
  const int n = static_cast<int>(re.size());
  std::vector<std::complex<double>> root(n), out(n);
  for (int i = 0; i < n; ++i) root[i] = std::polar(1.0, 2.0 * M_PI * i / n);
  for (int k = 0; k < n; ++k) {
    std::complex<double> sum = 0.0;
    for (int t = 0; t < n; ++t) sum += std::complex<double>(re[t], im[t]) * root[(static_cast<long>(t) * k) % n];
    out[k] = sum;
  }
  return out;
}

// BinCosine holds the floats of cos(i phi) taken in extended precision,
// bit for bit, at every frame length of the format and the block lengths
// below.
TEST(FftTables, BinCosineIsTheFloatOfTheExtendedCosine) {
  const long double pi = 3.141592653589793238462643383279502884L;
  auto tables = std::make_unique<FftTables>();
  for (int n = 8; n <= kMaxFrameLength; n *= 2) {
    SCOPED_TRACE(n);
    BuildCosineTable(n, *tables);
    const long double phi = static_cast<float>(pi / (4.0L * n));
    int differing = 0;
    for (int i = 0; i <= 2 * n; ++i) differing += tables->BinCosine[i] != static_cast<float>(std::cos(i * phi));
    EXPECT_EQ(differing, 0);
  }
}

class FftAgainstDft : public testing::TestWithParam<FftCase> {};

TEST_P(FftAgainstDft, MatchesPositiveExponentUnscaledTransform) {
  const FftCase c = GetParam();
  const int n = 1 << c.m;
  std::vector<float> re(n, 0.f), im(n, 0.f);
  std::mt19937 rng(1234u + c.m);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  switch (c.signal) {
    case Signal::kNoise:
      for (int t = 0; t < n; ++t) re[t] = value(rng), im[t] = value(rng);
      break;
    case Signal::kImpulseAtOne:
      re[1] = 1.f;
      break;
    case Signal::kConstant:
      std::fill(re.begin(), re.end(), 0.75f);
      std::fill(im.begin(), im.end(), -0.25f);
      break;
  }
  double input_energy = 0.0;
  for (int t = 0; t < n; ++t) input_energy += double{re[t]} * re[t] + double{im[t]} * im[t];
  const auto expected = DirectDft(re, im);

  auto tables = PoisonedTables(c.frame_length);
  Status status;
  fft842(status, *tables, c.m, re.data(), im.data());
  EXPECT_EQ(status.ErrorFlag, 0);

  // Float rounding grows with log2 n relative to the output norm sqrt(n E).
  const double bound = 4e-8 * c.m * std::sqrt(n * input_energy);
  double worst = 0.0;
  for (int k = 0; k < n; ++k) {
    const double error = std::abs(std::complex<double>(re[k], im[k]) - expected[k]);
    ASSERT_FALSE(std::isnan(error)) << "bin " << k;
    worst = std::max(worst, error);
  }
  EXPECT_LE(worst, bound);
}

std::vector<FftCase> AllCases() {
  std::vector<FftCase> cases;
  // N = 2048 serves every size up to 2N = 4096; N = 512 must serve its own
  // sizes (down to 8 points and up to 2N) without reading past row N.
  for (Signal s : {Signal::kNoise, Signal::kImpulseAtOne, Signal::kConstant}) {
    for (int m = 3; m <= 12; ++m) cases.push_back({2048, m, s});
    for (int m = 3; m <= 10; ++m) cases.push_back({512, m, s});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftAgainstDft, testing::ValuesIn(AllCases()), CaseName);

// A negative exponent, or one past the largest transform, is reported and
// touches nothing.
TEST(Fft, ExponentOutOfRangeReportsAlgorithmError) {
  auto tables = PoisonedTables(512);
  for (int m : {-1, kMaxFftLog2 + 1}) {
    Status status;
    float re[1] = {3.f}, im[1] = {4.f};
    fft842(status, *tables, m, re, im);
    EXPECT_EQ(status.ErrorFlag, 1) << m;
    EXPECT_STREQ(status.LastMessage, "-- Argorithm Error fft842\n") << m;
    EXPECT_EQ(re[0], 3.f);
    EXPECT_EQ(im[0], 4.f);
  }
}

// The SSE2 and AVX2 radix-8 passes against the portable one, bit for bit
// (signed zeros included: column 0 takes no twiddle, and a rotation by a
// row of 1 and a tiny sine would turn -0 into +0), on every span of every
// size that the two table lengths serve: up to 2N, where the AVX2 pass
// reads its twiddles by octets, and past it, where it reads the rows.
TEST(Fft, SimdRadix8PassesEqualPortable) {
#if defined(__x86_64__)
  struct Form {
    const char *name;
    Radix8Pass pass;
    bool runs;
  } forms[] = {{"SSE2", Radix8PassSse2, true}, {"AVX2", Radix8PassAvx2, ProcessorSimd().avx2}};
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  for (const Form &form : forms) {
    if (!form.runs) continue;
    for (int frame_length : {512, 2048}) {
      auto tables = PoisonedTables(frame_length);
      for (int m = 3; (1 << m) <= 8 * frame_length; ++m) {
        const int n = 1 << m;
        for (int span = n / 8; span >= 1; span /= 8) {
          SCOPED_TRACE(testing::Message() << form.name << ", N " << frame_length << ", n " << n << ", span " << span);
          std::vector<float> re(n), im(n);
          for (int t = 0; t < n; ++t) {
            re[t] = t % 3 == 0 ? (t % 2 ? -0.f : 0.f) : value(rng);
            im[t] = t % 5 == 0 ? -0.f : value(rng);
          }
          std::vector<float> re_simd = re, im_simd = im;
          Radix8PassPortable(*tables, n, span, re.data(), im.data());
          form.pass(*tables, n, span, re_simd.data(), im_simd.data());
          EXPECT_EQ(std::memcmp(re.data(), re_simd.data(), n * sizeof(float)), 0);
          EXPECT_EQ(std::memcmp(im.data(), im_simd.data(), n * sizeof(float)), 0);
        }
      }
    }
  }
#else
  GTEST_SKIP() << "no SIMD forms off x86-64";
#endif
}

// The first pass of a real transform against the portable pass on
// imaginary parts +0, bit for bit (signed zeros of re included), with im
// holding NaN before, which neither form may read; and the whole real
// transform against fft842BitReversed at every size.
TEST(Fft, RealFirstPassEqualsThePortablePassOnZeros) {
  std::mt19937 rng(88);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Form {
    const char *name;
    Radix8Pass pass;
    bool runs;
  } forms[] = {{"by clearing", Radix8RealPassByClearing, true},
#if defined(__x86_64__)
               {"AVX2", Radix8RealPassAvx2, ProcessorSimd().avx2},
#endif
  };
  for (const Form &form : forms) {
    if (!form.runs) continue;
    for (int frame_length : {512, 2048}) {
      auto tables = PoisonedTables(frame_length);
      for (int m = 3; (1 << m) <= 8 * frame_length; ++m) {
        const int n = 1 << m;
        SCOPED_TRACE(testing::Message() << form.name << ", N " << frame_length << ", n " << n);
        std::vector<float> re(n), im(n, 0.f), im_real(n, nan);
        for (int t = 0; t < n; ++t) re[t] = t % 3 == 0 ? (t % 2 ? -0.f : 0.f) : value(rng);
        std::vector<float> re_real = re;
        Radix8PassPortable(*tables, n, n / 8, re.data(), im.data());
        form.pass(*tables, n, n / 8, re_real.data(), im_real.data());
        EXPECT_EQ(std::memcmp(re.data(), re_real.data(), n * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(im.data(), im_real.data(), n * sizeof(float)), 0);
      }
    }
  }
  auto tables = PoisonedTables(2048);
  for (int m = 0; m <= kMaxFftLog2; ++m) {
    SCOPED_TRACE(testing::Message() << "transform of " << (1 << m));
    const int n = 1 << m;
    std::vector<float> re(n), im(n, 0.f), im_real(n, nan);
    for (int t = 0; t < n; ++t) re[t] = t % 7 == 0 ? -0.f : value(rng);
    std::vector<float> re_real = re;
    Status status;
    fft842BitReversed(status, *tables, m, re.data(), im.data());
    fft842BitReversedReal(status, *tables, m, re_real.data(), im_real.data());
    EXPECT_EQ(std::memcmp(re.data(), re_real.data(), n * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(im.data(), im_real.data(), n * sizeof(float)), 0);
  }
}

// The AVX2 radix-2 and radix-4 passes against the portable ones, bit for
// bit (signed zeros included), at every size from the smallest, which the
// portable loops take, to the largest.
TEST(Fft, Avx2ShortPassesEqualPortable) {
#if defined(__x86_64__)
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  struct Form {
    int radix;
    ShortPass portable, avx2;
  } forms[] = {{2, Radix2PassPortable, Radix2PassAvx2}, {4, Radix4PassPortable, Radix4PassAvx2}};
  std::mt19937 rng(404);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  for (const Form &form : forms) {
    for (int n = form.radix; n <= (1 << kMaxFftLog2); n *= 2) {
      SCOPED_TRACE(testing::Message() << "radix " << form.radix << ", n " << n);
      std::vector<float> re(n), im(n);
      for (int t = 0; t < n; ++t) {
        re[t] = t % 3 == 0 ? (t % 2 ? -0.f : 0.f) : value(rng);
        im[t] = t % 5 == 0 ? -0.f : value(rng);
      }
      std::vector<float> re_avx2 = re, im_avx2 = im;
      form.portable(n, re.data(), im.data());
      form.avx2(n, re_avx2.data(), im_avx2.data());
      EXPECT_EQ(std::memcmp(re.data(), re_avx2.data(), n * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(im.data(), im_avx2.data(), n * sizeof(float)), 0);
    }
  }
#else
  GTEST_SKIP() << "no AVX2 forms off x86-64";
#endif
}

// The reordering-free form leaves X[k] at k's bits reversed, with the same
// floats as fft842; n = 1 and 2 have nothing to reorder.
TEST(Fft, BitReversedFormEqualsFft842Permuted) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  auto tables = PoisonedTables(2048);
  for (int m = 0; m <= kMaxFftLog2; ++m) {
    SCOPED_TRACE(testing::Message() << "n " << (1 << m));
    const int n = 1 << m;
    std::vector<float> re(n), im(n);
    for (int t = 0; t < n; ++t) re[t] = value(rng), im[t] = value(rng);
    std::vector<float> re_reversed = re, im_reversed = im;
    Status status;
    fft842(status, *tables, m, re.data(), im.data());
    fft842BitReversed(status, *tables, m, re_reversed.data(), im_reversed.data());
    for (int k = 0; k < n; ++k) {
      int r = 0;
      for (int b = 0; b < m; ++b) r |= ((k >> b) & 1) << (m - 1 - b);
      ASSERT_EQ(std::memcmp(&re[k], &re_reversed[r], sizeof(float)), 0) << "bin " << k;
      ASSERT_EQ(std::memcmp(&im[k], &im_reversed[r], sizeof(float)), 0) << "bin " << k;
    }
  }
}

// The position tables the callers of the reordering-free form read
// through: the first entries of a few sizes, and at the largest sizes a
// permutation that is its own inverse.
TEST(Fft, BitReversedPositionsReverseTheBits) {
  struct Case {
    int m;
    std::vector<uint16_t> first;
  } cases[] = {{0, {0}}, {1, {0, 1}}, {3, {0, 4, 2, 6, 1, 5, 3, 7}}, {12, {0, 2048, 1024, 3072, 512}}};
  for (const Case &c : cases) {
    std::vector<uint16_t> positions(c.first.size());
    BitReversedPositions(c.m, static_cast<int>(positions.size()), positions.data());
    EXPECT_EQ(positions, c.first) << "m " << c.m;
  }
  for (int m : {kMaxFftLog2 - 1, kMaxFftLog2}) {
    const int n = 1 << m;
    std::vector<uint16_t> positions(n);
    BitReversedPositions(m, n, positions.data());
    for (int k = 0; k < n; ++k) ASSERT_EQ(positions[positions[k]], k) << "m " << m << ", k " << k;
  }
}

}  // namespace
}  // namespace vqf
