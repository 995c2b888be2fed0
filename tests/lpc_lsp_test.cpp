#include "envelope/lpc_lsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "modes/codebook_writer.h"
#include "tests/test_support.h"
#include "train/bootstrap_codebooks.h"

namespace vqf {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Everything the stage reads for one mode, built as at session start.
struct LspSetup {
  test::ModeSetup s;
  std::unique_ptr<FftTables> fft = std::make_unique<FftTables>();
  std::unique_ptr<Codebooks> books = std::make_unique<Codebooks>();
  LspTables tables{};
  LspSearchTables search{};
  std::vector<float> buffer;  // a sample buffer: three slots of TotalFrameLength

  LspSetup(int channel_mode, int rate_code, int bitrate_per_channel)
      : s(channel_mode, rate_code, bitrate_per_channel), buffer(3 * s.mode.TotalFrameLength, 0.f) {
    Status status;
    BuildCosineTable(s.mode.FrameLength, *fft);
    EXPECT_TRUE(LoadCodebooks(status, DatabasePath().c_str(), s.mode, *books));
    BuildLspTables(status, s.mode, tables);
    BuildLspSearchTables(s.mode, *books, search);
    EXPECT_EQ(status.ErrorFlag, 0) << status.LastMessage;
  }
  const ModeParameters &mode() const { return s.mode; }
  float *current() { return buffer.data() + s.mode.TotalFrameLength; }
  float *previous() { return buffer.data(); }

  static const std::string &DatabasePath() {
    static test::TempFile file;
    static const bool written =
        (test::WriteFileBytes(file.path(), SerializeCodebookDatabase(BootstrapDatabase())), true);
    (void)written;
    return file.path();
  }
};

struct ModeId {
  int channel_mode;
  int rate_code;
  int bitrate_per_channel;
};

std::string Name(const ModeId &m) {
  return std::to_string(m.rate_code) + "k" + std::to_string(m.bitrate_per_channel) +
         (m.channel_mode ? "stereo" : "mono");
}
std::string ParamName(const ::testing::TestParamInfo<ModeId> &info) { return Name(info.param); }

// Error filter a[0 .. p] (a[0] = 1) from reflection coefficients k[1 .. p]
// by the step-up recursion, with a_i of the order-i filter = -k_i.
std::vector<double> FilterFromReflections(const std::vector<double> &k) {
  std::vector<double> a{1.0};
  for (std::size_t i = 1; i < k.size(); ++i) {
    std::vector<double> next(i + 1, 0.0);
    for (std::size_t j = 0; j < i; ++j) next[j] = a[j];
    for (std::size_t j = 1; j <= i; ++j) next[j] -= k[i] * (j < i ? a[i - j] : 1.0);
    a = next;
  }
  return a;
}

// Stable reflection coefficients of alternating sign and decaying size.
std::vector<double> Reflections(int order, double first, double decay) {
  std::vector<double> k(static_cast<std::size_t>(order) + 1, 0.0);
  double size = first;
  for (int i = 1; i <= order; ++i, size *= decay) k[static_cast<std::size_t>(i)] = (i % 2 ? size : -size);
  return k;
}

// |A(e^jw)|^2 of a polynomial in z^-1.
double PowerResponse(const std::vector<double> &a, double w) {
  double re = 0.0, im = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    re += a[k] * std::cos(static_cast<double>(k) * w);
    im -= a[k] * std::sin(static_cast<double>(k) * w);
  }
  return re * re + im * im;
}

std::vector<double> Multiply(const std::vector<double> &x, const std::vector<double> &y) {
  std::vector<double> out(x.size() + y.size() - 1, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i)
    for (std::size_t j = 0; j < y.size(); ++j) out[i + j] += x[i] * y[j];
  return out;
}

// A(z) = (P(z) + Q(z)) / 2 expanded from its LSPs: P has the roots at even
// indices and z = -1, Q those at odd indices and z = 1.
std::vector<double> FilterFromLsp(const float *lsp, int order) {
  std::vector<double> p{1.0, 1.0}, q{1.0, -1.0};
  for (int i = 0; i < order; i += 2) {
    p = Multiply(p, {1.0, -2.0 * std::cos(static_cast<double>(lsp[i])), 1.0});
    q = Multiply(q, {1.0, -2.0 * std::cos(static_cast<double>(lsp[i + 1])), 1.0});
  }
  std::vector<double> a(static_cast<std::size_t>(order) + 1);
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = 0.5 * (p[k] + q[k]);
  return a;
}

// Largest relative difference between envelope[0 .. M) and 2 |A|^2 at the
// bin centres pi (i + 1/2) / M.
double WorstRelativeError(const float *envelope, int m, const std::vector<double> &a) {
  double worst = 0.0;
  for (int i = 0; i < m; ++i) {
    const double expected = 2.0 * PowerResponse(a, kPi * (i + 0.5) / m);
    worst = std::max(worst, std::fabs(envelope[i] - expected) / expected);
  }
  return worst;
}

// Fills channel c of slots 0 and 1 with the all-pole filter 1/A driven by
// seeded Gaussian noise (after a settling run).
void FillAllPole(LspSetup &setup, int channel, const std::vector<double> &a, uint32_t seed, double gain) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, gain);
  const int n = setup.mode().FrameLength;
  const int settle = 1000;
  std::vector<double> y(static_cast<std::size_t>(settle + 2 * n), 0.0);
  for (std::size_t t = 0; t < y.size(); ++t) {
    double v = noise(rng);
    for (std::size_t k = 1; k < a.size() && k <= t; ++k) v -= a[k] * y[t - k];
    y[t] = v;
  }
  for (int t = 0; t < n; ++t) {
    setup.previous()[channel * n + t] = static_cast<float>(y[static_cast<std::size_t>(settle + t)]);
    setup.current()[channel * n + t] = static_cast<float>(y[static_cast<std::size_t>(settle + n + t)]);
  }
}

void ExpectAscendingIn(const float *lsp, int order, double low, double high) {
  EXPECT_GT(lsp[0], low);
  for (int i = 1; i < order; ++i) EXPECT_GT(lsp[i], lsp[i - 1]) << "at " << i;
  EXPECT_LT(lsp[order - 1], high);
}

class AllPoleAnalysis : public ::testing::TestWithParam<ModeId> {};

// LSPs of analysed noise through a known all-pole filter: ordered inside
// (0, pi); the product form of the envelope equals 2 |A|^2 of the filter
// expanded from those LSPs; and, since the fit is to the square root of the
// power envelope, 2 |A_fit|^2 follows |A_true| (not |A_true|^2).
TEST_P(AllPoleAnalysis, LspsOrderedAndEnvelopeMatchesFilter) {
  const ModeId id = GetParam();
  LspSetup setup(id.channel_mode, id.rate_code, id.bitrate_per_channel);
  const int p = setup.mode().LspOrder;
  const int n = setup.mode().FrameLength;
  const std::vector<double> truth = FilterFromReflections(Reflections(p, 0.8, 0.75));
  for (int c = 0; c < setup.mode().Channels; ++c) FillAllPole(setup, c, truth, 17u + c, 3000.0);

  for (int c = 0; c < setup.mode().Channels; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    float lsp[kMaxLspOrder];
    AnalyseChannelLsp(setup.mode(), *setup.s.tables, setup.tables, setup.current(), c, 0, lsp);
    ExpectAscendingIn(lsp, p, 0.0, kPi);

    std::vector<float> envelope(static_cast<std::size_t>(n));
    ComputeInverseEnvelope(setup.mode(), *setup.fft, setup.tables, 0, lsp, envelope.data());
    EXPECT_LT(WorstRelativeError(envelope.data(), n, FilterFromLsp(lsp, p)), 5e-6);

    double half_power_db = 0.0, full_power_db = 0.0;
    for (int i = 0; i < n; ++i) {
      const double w = kPi * (i + 0.5) / n;
      const double fitted = 10.0 * std::log10(envelope[static_cast<std::size_t>(i)] / 2.0);
      const double truth_db = 10.0 * std::log10(PowerResponse(truth, w));
      half_power_db += (fitted - 0.5 * truth_db) * (fitted - 0.5 * truth_db);
      full_power_db += (fitted - truth_db) * (fitted - truth_db);
    }
    EXPECT_LT(std::sqrt(half_power_db / n), 0.75);
    EXPECT_GT(std::sqrt(full_power_db / n), 4.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AllPoleAnalysis,
                         ::testing::Values(ModeId{0, 8, 8}, ModeId{1, 16, 16}, ModeId{0, 22, 32}, ModeId{1, 44, 48}),
                         ParamName);

// Short and medium frames analyse through the long window of type 0; the
// long transition types use their own shapes.
TEST(AnalyseChannelLsp, GroupedFramesUseTheType0Window) {
  LspSetup setup(1, 22, 32);
  const ModeParameters &mode = setup.mode();
  const std::vector<double> a = FilterFromReflections(Reflections(mode.LspOrder, 0.8, 0.75));
  FillAllPole(setup, 1, a, 23u, 2000.0);
  float reference[kMaxLspOrder];
  AnalyseChannelLsp(mode, *setup.s.tables, setup.tables, setup.current(), 1, 0, reference);
  for (int type = 1; type <= 8; ++type) {
    float lsp[kMaxLspOrder];
    AnalyseChannelLsp(mode, *setup.s.tables, setup.tables, setup.current(), 1, type, lsp);
    const bool same = std::memcmp(lsp, reference, mode.LspOrder * sizeof(float)) == 0;
    EXPECT_EQ(same, FamilyOf(type) != BlockFamily::kLong) << "type " << type;
  }
}

// exp(j w (p+1) / 2) times the sum (odd = false) or difference polynomial
// of A at e^jw: real for the sum, imaginary for the difference.
double SymmetricPart(const std::vector<double> &a, bool odd, double w) {
  const int p = static_cast<int>(a.size()) - 1;
  double value = 0.0;
  for (int k = 0; k <= p; ++k) {
    const double phase = w * (0.5 * (p + 1) - k), mirror = w * (0.5 * (p + 1) - (p + 1 - k));
    value += odd ? a[static_cast<std::size_t>(k)] * (std::sin(phase) - std::sin(mirror))
                 : a[static_cast<std::size_t>(k)] * (std::cos(phase) + std::cos(mirror));
  }
  return value;
}

// The LSPs of A by a dense scan of both polynomials in (0, pi) and bisection.
std::vector<double> ReferenceLsp(const std::vector<double> &a) {
  std::vector<double> roots;
  for (const bool odd : {false, true}) {
    const int points = 20000;
    double low = 1e-9, low_value = SymmetricPart(a, odd, low);
    for (int i = 1; i <= points; ++i) {
      double high = kPi * i / points - (i == points ? 1e-9 : 0.0), high_value = SymmetricPart(a, odd, high);
      if (low_value * high_value < 0.0) {
        double l = low, h = high, lv = low_value;
        for (int step = 0; step < 60; ++step) {
          const double m = 0.5 * (l + h), mv = SymmetricPart(a, odd, m);
          if (mv * lv < 0.0) {
            h = m;
          } else {
            l = m;
            lv = mv;
          }
        }
        roots.push_back(0.5 * (l + h));
      }
      low = high;
      low_value = high_value;
    }
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

// The root search on known filters, from flat to sharply resonant: every
// LSP within the interpolation accuracy of the 512-point grid.
TEST(LpcToLsp, KnownFilterLspsMatchReferenceRoots) {
  struct Case {
    int order;
    double first;
    double decay;
  };
  const Case cases[] = {{12, 0.9, 0.8}, {16, 0.7, 0.9}, {20, 0.95, 0.7}, {20, 0.3, 1.0}, {16, 0.0, 1.0}};
  float grid[kLspGridSize];
  BuildLspGridCosine(grid);
  LspSeriesCosine series;
  BuildLspSeriesCosine(grid, series);
  for (const Case &c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order) + " first " + std::to_string(c.first));
    const std::vector<double> a = FilterFromReflections(Reflections(c.order, c.first, c.decay));
    float lsp[kMaxLspOrder];
    LpcToLsp(a.data(), c.order, series, lsp);
    const std::vector<double> reference = ReferenceLsp(a);
    ASSERT_EQ(static_cast<int>(reference.size()), c.order);
    double worst = 0.0;
    for (int i = 0; i < c.order; ++i)
      worst = std::max(worst, std::fabs(lsp[i] - reference[static_cast<std::size_t>(i)]));
    EXPECT_LT(worst, 3e-4);
  }
}

// The start-time cosine tables, every entry against its long double
// definition: the grid at multiples of the float step 2 pi / 512, and the
// full turn at 2 pi i / 512 exactly.
TEST(LspTables, CosineTablesEqualTheirLongDoubleDefinitions) {
  const LspSetup setup(0, 22, 32);
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double step = static_cast<float>(2.0L * pi / kLspGridSize);
  for (int i = 0; i < kLspGridSize; ++i) {
    ASSERT_EQ(setup.tables.LspGridCosine[i], static_cast<float>(std::cos(i * step))) << i;
    ASSERT_EQ(setup.tables.turn_cosine[i], static_cast<double>(std::cos(2.0L * pi * i / kLspGridSize))) << i;
  }
}

// The root search point by point: the series of each polynomial summed
// term after term from the full-turn grid, the sign tested at every point.
std::vector<float> PointByPointLsp(const std::vector<double> &beta, int order, const float *grid) {
  const int h = order / 2;
  double p[kMaxLspOrder / 2 + 1], q[kMaxLspOrder / 2 + 1];
  p[h] = q[h] = 1.0;
  for (int j = 1; j <= h; ++j) {
    p[h - j] = (beta[j] + beta[order + 1 - j]) - p[h - j + 1];
    q[h - j] = q[h - j + 1] + (beta[j] - beta[order + 1 - j]);
  }
  const double *poly[2] = {p, q};
  double last[2] = {100.0, 100.0};
  double roots[kMaxLspOrder];
  int c = 0;
  for (int i = 0; i < order; ++i) {
    const double *x = poly[i % 2];
    roots[i] = 256.0 * 512;
    for (; c <= 256; ++c) {
      double v = 0.5 * x[0];
      for (int m = 1; m <= h; ++m) v += x[m] * grid[(m * c) % kLspGridSize];
      const bool change = v * last[i % 2] < 0.0;
      const double before = last[i % 2];
      last[i % 2] = v;
      if (change) {
        roots[i] = std::trunc((c - v / (v - before)) * 512);
        break;
      }
    }
  }
  std::vector<float> lsp(static_cast<std::size_t>(order));
  for (int i = 0; i < order; i += 2) {
    if (roots[i] > roots[i + 1]) roots[i] = roots[i + 1] - 0.5;
    lsp[static_cast<std::size_t>(i)] = static_cast<float>(roots[i] * (kPi / (256.0 * 512)));
    lsp[static_cast<std::size_t>(i) + 1] = static_cast<float>(roots[i + 1] * (kPi / (256.0 * 512)));
  }
  return lsp;
}

// The blocked search gives the point-by-point LSPs bit for bit, in each
// form, for filters whose roots fall anywhere within a block of grid points.
TEST(LpcToLsp, BlockedSearchEqualsPointByPointSearch) {
  float grid[kLspGridSize];
  BuildLspGridCosine(grid);
  LspSeriesCosine series;
  BuildLspSeriesCosine(grid, series);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> first(-0.97, 0.97), decay(0.3, 1.0);
  for (int order : {12, 16, 20}) {
    for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE("order " + std::to_string(order) + " trial " + std::to_string(trial));
      const std::vector<double> a = FilterFromReflections(Reflections(order, first(rng), decay(rng)));
      const std::vector<float> expected = PointByPointLsp(a, order, grid);
      for (LagSumForm form : {LagSumForm::kSse2, LagSumForm::kAvx2}) {
        if (form == LagSumForm::kAvx2 && !ProcessorSimd().avx2) continue;
        float lsp[kMaxLspOrder];
        LpcToLsp(a.data(), order, series, lsp, form);
        for (int i = 0; i < order; ++i)
          ASSERT_EQ(lsp[i], expected[static_cast<std::size_t>(i)]) << "lsp " << i << " form " << static_cast<int>(form);
      }
    }
  }
}

// The step-down recursion returns the reflection coefficients a filter was
// built from, and refuses at the first one outside the limit.
TEST(StepDownWithin, RecoversReflectionsAndRejectsUnstable) {
  struct Case {
    std::vector<double> k;  // k[0] unused
    bool within;
  };
  const Case cases[] = {{{0, 0.5, -0.3, 0.2, -0.1}, true},
                        {{0, -0.99, 0.9, -0.8, 0.7, -0.6, 0.5}, true},
                        {{0, 0.2, 0.9995, 0.1, 0.3}, false},
                        {{0, 0.2, 0.1, 0.3, -1.2}, false}};
  for (const Case &c : cases) {
    const int order = static_cast<int>(c.k.size()) - 1;
    const std::vector<double> a = FilterFromReflections(c.k);
    double k[kMaxLspOrder + 1];
    ASSERT_EQ(StepDownWithin(a.data(), order, 0.999, k), c.within) << "k2 " << c.k[2];
    if (c.within) {
      for (int i = 1; i <= order; ++i) EXPECT_NEAR(k[i], c.k[static_cast<std::size_t>(i)], 1e-12) << i;
    }
  }
}

// The AVX2 form (wide normal-matrix rows where the order is whole lane
// groups) must give the baseline's filter bit for bit, at every order the
// modes use and one that is not a multiple of four, on blocks of coloured
// noise, a sinusoid in noise and a near-silent block.
TEST(FitHalfCepstrumLpc, FormsAgreeBitForBit) {
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2";
  const int n = 1024;
  std::mt19937 rng(12);
  std::normal_distribution<float> noise(0.f, 1.f);
  double lag[kMaxLspOrder + 1];
  for (int i = 0; i <= kMaxLspOrder; ++i) lag[i] = std::exp(-0.0005 * i * i);
  for (int signal = 0; signal < 3; ++signal) {
    std::vector<float> x(n);
    float previous = 0.f;
    for (int t = 0; t < n; ++t) {
      const float e = noise(rng);
      if (signal == 0) previous = e + 0.95f * previous;
      if (signal == 1) previous = 300.f * std::sin(0.07f * t) + e;
      if (signal == 2) previous = 1e-6f * e;
      x[t] = previous;
    }
    for (int order : {10, 12, 16, 20}) {
      SCOPED_TRACE(testing::Message() << "signal " << signal << ", order " << order);
      double baseline[kMaxLspOrder + 1], avx2[kMaxLspOrder + 1];
      FitHalfCepstrumLpc(x.data(), n, order, lag, baseline, LagSumForm::kSse2);
      FitHalfCepstrumLpc(x.data(), n, order, lag, avx2, LagSumForm::kAvx2);
      for (int i = 0; i <= order; ++i) EXPECT_EQ(std::memcmp(&avx2[i], &baseline[i], sizeof(double)), 0) << i;
    }
  }
}

// Two blocks fitted side by side give each block's own filter bit for bit,
// in each form, whether the blocks differ or one of them is silent, and
// where the refit of one of them (three pure tones without a lag window,
// order 12) needs the bandwidth expansion and the other's does not.
TEST(FitHalfCepstrumLpc, PairEqualsSingleFits) {
  const int n = 1024;
  std::mt19937 rng(21);
  std::normal_distribution<float> noise(0.f, 1.f);
  double windowed[kMaxLspOrder + 1], ones[kMaxLspOrder + 1];
  for (int i = 0; i <= kMaxLspOrder; ++i) {
    windowed[i] = std::exp(-0.0005 * i * i);
    ones[i] = 1.0;
  }
  std::vector<float> coloured(n), tonal(n), silent(n, 0.f), tones(n, 0.f);
  const float tone[3][2] = {{0x1.1b234p-1f, 0x1.73f9b8p-9f}, {0x1.f26af8p-6f, 0x1.685e3ap-3f},
                            {0x1.823f78p+1f, 0x1.92133ep-9f}};  // frequency, amplitude
  float previous = 0.f;
  for (int t = 0; t < n; ++t) {
    previous = noise(rng) + 0.9f * previous;
    coloured[t] = previous;
    tonal[t] = 200.f * std::sin(0.11f * t) + noise(rng);
    for (const auto &f : tone) tones[t] += f[1] * std::sin(f[0] * t);
  }
  const struct {
    const std::vector<float> *block[2];
    const double *lag;
    std::vector<int> orders;
  } cases[] = {{{&coloured, &tonal}, windowed, {12, 16, 20}},
               {{&tonal, &silent}, windowed, {12, 16, 20}},
               {{&coloured, &coloured}, windowed, {12, 16, 20}},
               {{&tones, &coloured}, ones, {12}},
               {{&coloured, &tones}, ones, {12}}};
  for (LagSumForm form : {LagSumForm::kSse2, LagSumForm::kAvx2}) {
    if (form == LagSumForm::kAvx2 && !ProcessorSimd().avx2) continue;
    for (const auto &c : cases) {
      const auto &pair = c.block;
      const double *lag = c.lag;
      for (int order : c.orders) {
        SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << ", order " << order);
        double single[2][kMaxLspOrder + 1], both[2][kMaxLspOrder + 1];
        for (int b = 0; b < 2; ++b) FitHalfCepstrumLpc(pair[b]->data(), n, order, lag, single[b], form);
        FitHalfCepstrumLpcPair(pair[0]->data(), pair[1]->data(), n, order, lag, both[0], both[1], form);
        for (int b = 0; b < 2; ++b)
          for (int i = 0; i <= order; ++i)
            EXPECT_EQ(std::memcmp(&both[b][i], &single[b][i], sizeof(double)), 0) << "block " << b << ", " << i;
      }
    }
  }
}

// Correlations that bring a reflection coefficient to 0.9999 (a long
// constant or ramp block, no lag window) are fitted as if scaled by
// 0.99 once; ordinary coloured noise is not.
TEST(FitHalfCepstrumLpc, NearSingularCorrelationsRetryScaledOnce) {
  const int order = 20, n = 1 << 17;
  double ones[kMaxLspOrder + 1], scaled[kMaxLspOrder + 1];
  for (int i = 0; i <= kMaxLspOrder; ++i) {
    ones[i] = 1.0;
    scaled[i] = i == 0 ? 1.0 : 0.99;
  }
  enum class Signal { kConstant, kRamp, kColouredNoise };
  struct Case {
    const char *name;
    Signal signal;
    bool near_singular;
  };
  const Case cases[] = {{"constant", Signal::kConstant, true},
                        {"ramp", Signal::kRamp, true},
                        {"coloured noise", Signal::kColouredNoise, false}};
  std::vector<float> x(static_cast<std::size_t>(n));
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.f, 1000.f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    float previous = 0.f;
    for (int t = 0; t < n; ++t) {
      switch (c.signal) {
        case Signal::kConstant: previous = 1000.f; break;
        case Signal::kRamp: previous = static_cast<float>(t - n / 2); break;
        case Signal::kColouredNoise: previous = noise(rng) + 0.9f * previous; break;
      }
      x[static_cast<std::size_t>(t)] = previous;
    }
    double plain[kMaxLspOrder + 1], pre_scaled[kMaxLspOrder + 1];
    FitHalfCepstrumLpc(x.data(), n, order, ones, plain);
    FitHalfCepstrumLpc(x.data(), n, order, scaled, pre_scaled);
    double largest = 0.0;
    for (int i = 1; i <= order; ++i) largest = std::max(largest, std::fabs(plain[i] - pre_scaled[i]));
    if (c.near_singular) {
      EXPECT_LT(largest, 1e-9);
    } else {
      EXPECT_GT(largest, 1e-4);
    }
    double k[kMaxLspOrder + 1];
    EXPECT_TRUE(StepDownWithin(plain, order, 0.999, k));
  }
}

// An unstable predictor is shrunk by whole powers of 0.95 (beta_i by g^i for
// one g) until it passes the margin; a stable one is left alone.
TEST(StabiliseLpc, ShrinksRootsUntilWithinMargin) {
  struct Case {
    std::vector<double> k;
    bool already_stable;
  };
  const Case cases[] = {{{0, 0.5, -0.4, 0.3, -0.2}, true},
                        {{0, 0.5, -0.4, 0.9995, -0.2}, false},
                        {{0, 1.3, 0.2, -0.1, 0.1, 0.2, -0.3}, false}};
  for (const Case &c : cases) {
    const int order = static_cast<int>(c.k.size()) - 1;
    const std::vector<double> original = FilterFromReflections(c.k);
    std::vector<double> beta = original;
    StabiliseLpc(beta.data(), order);
    double k[kMaxLspOrder + 1];
    EXPECT_TRUE(StepDownWithin(beta.data(), order, 0.999, k));
    const double g = beta[1] / original[1];
    EXPECT_EQ(g == 1.0, c.already_stable) << "g " << g;
    const double passes = std::log(g) / std::log(0.95);
    EXPECT_NEAR(passes, std::round(passes), 1e-5);
    for (int i = 2; i <= order; ++i)
      EXPECT_NEAR(beta[static_cast<std::size_t>(i)], original[static_cast<std::size_t>(i)] * std::pow(g, i), 1e-6) << i;
  }
}

// Short and medium frames carry one envelope of their block length per block.
TEST(InverseEnvelope, RepeatsTheBlockEnvelopeInEveryBlock) {
  LspSetup setup(0, 44, 48);
  const ModeParameters &mode = setup.mode();
  const std::vector<double> a = FilterFromReflections(Reflections(mode.LspOrder, 0.85, 0.8));
  float lsp[kMaxLspOrder];
  LpcToLsp(a.data(), mode.LspOrder, setup.tables.series_cosine, lsp);
  struct Case {
    int window_type;
    int length;
  };
  const Case cases[] = {{0, mode.FrameLength}, {2, mode.ShortLength}, {4, mode.MediumLength}, {8, mode.MediumLength}};
  for (const Case &c : cases) {
    SCOPED_TRACE("window type " + std::to_string(c.window_type));
    std::vector<float> envelope(static_cast<std::size_t>(mode.FrameLength));
    ComputeInverseEnvelope(mode, *setup.fft, setup.tables, c.window_type, lsp, envelope.data());
    EXPECT_LT(WorstRelativeError(envelope.data(), c.length, FilterFromLsp(lsp, mode.LspOrder)), 5e-6);
    for (int i = c.length; i < mode.FrameLength; ++i)
      ASSERT_EQ(envelope[static_cast<std::size_t>(i)], envelope[static_cast<std::size_t>(i % c.length)]) << i;
  }
}

// cos(angle) as the stage takes it from its full-turn table: nearest grid
// point and a short Taylor rotation.
double StageCosine(const LspTables &tables, double angle) {
  const double step = static_cast<double>(2.0L * 3.141592653589793238462643383279502884L / kLspGridSize);
  const double nearest = std::floor(angle / step + 0.5);
  const double d = angle - nearest * step;
  double wrapped = std::fmod(nearest, static_cast<double>(kLspGridSize));
  if (wrapped < 0) wrapped += kLspGridSize;
  const int i = static_cast<int>(wrapped);
  const double d2 = d * d;
  return tables.turn_cosine[i] * (1.0 - d2 / 2.0 * (1.0 - d2 / 12.0)) -
         tables.turn_cosine[(i + kLspGridSize - kLspGridSize / 4) % kLspGridSize] * (d * (1.0 - d2 / 6.0 * (1.0 - d2 / 20.0)));
}

// 2 |A|^2 at the m bins of one block, one bin at a time in double.
std::vector<float> ScalarEnvelope(const ModeParameters &mode, const FftTables &fft, const LspTables &tables, int m,
                                  const float *lsp) {
  double twice_cos[kMaxLspOrder];
  for (int j = 0; j < mode.LspOrder; ++j) twice_cos[j] = 2.0 * StageCosine(tables, lsp[j]);
  std::vector<float> envelope(static_cast<std::size_t>(m));
  const int stride = 2 * mode.FrameLength / m;
  for (int i = 0; i < m / 2; ++i) {
    const double x = fft.BinCosine[stride * (2 * i + 1)];
    double sum = 1.0, difference = 1.0, sum_mirror = 1.0, difference_mirror = 1.0;
    for (int j = 0; j < mode.LspOrder; j += 2) {
      sum *= 2.0 * x - twice_cos[j];
      difference *= 2.0 * x - twice_cos[j + 1];
      sum_mirror *= 2.0 * x + twice_cos[j];
      difference_mirror *= 2.0 * x + twice_cos[j + 1];
    }
    envelope[static_cast<std::size_t>(i)] =
        static_cast<float>((1.0 + x) * sum * sum + (1.0 - x) * difference * difference);
    envelope[static_cast<std::size_t>(m - 1 - i)] =
        static_cast<float>((1.0 - x) * sum_mirror * sum_mirror + (1.0 + x) * difference_mirror * difference_mirror);
  }
  return envelope;
}

// The encoder's bytes depend on the envelope, so the grouped (and vector)
// evaluation must give the one-bin-at-a-time floats exactly, in every block
// length of several modes, for spread, clustered and edge LSPs.
TEST(InverseEnvelope, GroupedBinsEqualOneBinAtATime) {
  const ModeId modes[] = {{0, 8, 8}, {1, 11, 10}, {0, 16, 16}, {1, 22, 32}, {0, 44, 48}};
  for (const ModeId &id : modes) {
    LspSetup setup(id.channel_mode, id.rate_code, id.bitrate_per_channel);
    const ModeParameters &mode = setup.mode();
    const int p = mode.LspOrder;
    std::mt19937 rng(99u + id.rate_code);
    std::uniform_real_distribution<float> angle(0.f, static_cast<float>(kPi));
    for (int set = 0; set < 6; ++set) {
      float lsp[kMaxLspOrder];
      for (int j = 0; j < p; ++j) {
        // Pressed against 0, against pi, in close pairs, or spread.
        lsp[j] = set == 0 ? 1e-4f * (j + 1)
                 : set == 1 ? static_cast<float>(kPi) - 1e-4f * (p - j)
                 : set == 2 ? 1.2f + 0.05f * (j / 2) + 1e-6f * (j % 2)
                            : angle(rng);
      }
      std::sort(lsp, lsp + p);
      for (int type : {0, 2, 4, 8}) {
        SCOPED_TRACE(Name(id) + " set " + std::to_string(set) + " window type " + std::to_string(type));
        const int m = type == 0 ? mode.FrameLength : type == 2 ? mode.ShortLength : mode.MediumLength;
        std::vector<float> envelope(static_cast<std::size_t>(mode.FrameLength));
        ComputeInverseEnvelope(mode, *setup.fft, setup.tables, type, lsp, envelope.data());
        const std::vector<float> expected = ScalarEnvelope(mode, *setup.fft, setup.tables, m, lsp);
        ASSERT_EQ(std::memcmp(envelope.data(), expected.data(), expected.size() * sizeof(float)), 0);
      }
    }
  }
}

// Each frame a different filter, gain and window type; sum and difference
// channels differ.
void FillFrame(LspSetup &setup, int frame) {
  const int p = setup.mode().LspOrder;
  for (int c = 0; c < setup.mode().Channels; ++c) {
    const double first = 0.3 + 0.6 * ((frame * 7 + c * 3) % 10) / 10.0;
    const std::vector<double> a = FilterFromReflections(Reflections(p, first, 0.6 + 0.04 * (frame % 8)));
    FillAllPole(setup, c, a, 1000u + 31u * frame + c, 100.0 + 400.0 * (frame % 5));
  }
}

void ExpectIndicesWithinWidths(const ModeParameters &mode, const FrameIndices &indices) {
  for (int c = 0; c < mode.Channels; ++c) {
    EXPECT_GE(indices.lsp[c][kLspModeWord], 0);
    EXPECT_LT(indices.lsp[c][kLspModeWord], 1 << mode.LspModeBits);
    EXPECT_GE(indices.lsp[c][kLspFirstWord], 0);
    EXPECT_LT(indices.lsp[c][kLspFirstWord], 1 << mode.Nc0Bits);
    for (int j = 0; j < mode.LspSplits; ++j) {
      EXPECT_GE(indices.lsp[c][kLspSecondWord + j], 0);
      EXPECT_LT(indices.lsp[c][kLspSecondWord + j], 1 << mode.Nc1Bits);
    }
  }
}

class LspRoundTrip : public ::testing::TestWithParam<ModeId> {};

// The decoder, fed only the indices, rebuilds bit for bit the LSPs, the
// predictor memory and the envelope the encoder kept, frame after frame.
TEST_P(LspRoundTrip, DecoderRebuildsWhatTheEncoderKept) {
  const ModeId id = GetParam();
  LspSetup setup(id.channel_mode, id.rate_code, id.bitrate_per_channel);
  const ModeParameters &mode = setup.mode();
  const int window_types[] = {0, 1, 2, 3, 5, 6, 8, 7, 0, 0, 4, 8};
  auto encoder = std::make_unique<LspState>();
  auto decoder = std::make_unique<LspState>();
  ResetLspState(*encoder);
  ResetLspState(*decoder);
  auto indices = std::make_unique<FrameIndices>();
  std::vector<float> encoded(static_cast<std::size_t>(mode.TotalFrameLength));
  std::vector<float> decoded(encoded.size());
  int predicted_frames = 0;
  for (int frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    FillFrame(setup, frame);
    *indices = FrameIndices{};
    indices->WindowType = window_types[frame];
    EncodeLspStage(mode, *setup.s.tables, *setup.fft, *setup.books, setup.tables, setup.search, setup.current(),
                   nullptr, indices->WindowType, *encoder, *indices, encoded.data());
    ExpectIndicesWithinWidths(mode, *indices);
    DecodeLspStage(mode, *setup.fft, *setup.books, setup.tables, *indices, *decoder, decoded.data());
    for (int c = 0; c < mode.Channels; ++c) {
      ExpectAscendingIn(encoder->quantized_lsp[c], mode.LspOrder, -1.0, 4.0);
      EXPECT_EQ(0, std::memcmp(encoder->quantized_lsp[c], decoder->quantized_lsp[c], sizeof encoder->quantized_lsp[c]));
      EXPECT_EQ(0, std::memcmp(encoder->LspPredictorMemory[c], decoder->LspPredictorMemory[c],
                               sizeof encoder->LspPredictorMemory[c]));
      if (frame > 0 && indices->lsp[c][kLspModeWord] == 1) ++predicted_frames;
    }
    ASSERT_EQ(0, std::memcmp(encoded.data(), decoded.data(), encoded.size() * sizeof(float)));
  }
  EXPECT_EQ(encoder->frame_counter, 12);
  EXPECT_EQ(decoder->frame_counter, 12);
  // Both prediction modes are in use, so the memory path is exercised.
  EXPECT_GT(predicted_frames, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, LspRoundTrip,
                         ::testing::Values(ModeId{0, 8, 8}, ModeId{1, 11, 10}, ModeId{1, 22, 32}, ModeId{0, 44, 40},
                                           ModeId{1, 44, 48}),
                         ParamName);

// Frame 0 quantizes without prediction, so mode 0 is kept and the LSPs are
// the plain codeword sums; frame 1 predicts one frame back in both channels.
TEST(LspPrediction, FirstFrameUnpredictedSecondOneFrameDeep) {
  LspSetup setup(1, 22, 32);
  const ModeParameters &mode = setup.mode();
  auto state = std::make_unique<LspState>();
  ResetLspState(*state);
  auto indices = std::make_unique<FrameIndices>();
  std::vector<float> envelope(static_cast<std::size_t>(mode.TotalFrameLength));
  float memory_before[kMaxChannels][kMaxLspOrder];
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    FillFrame(setup, frame + 3);
    std::memcpy(memory_before, state->LspPredictorMemory, sizeof memory_before);
    EncodeLspStage(mode, *setup.s.tables, *setup.fft, *setup.books, setup.tables, setup.search, setup.current(),
                   nullptr, 0, *state, *indices, envelope.data());
    EXPECT_EQ(state->depth, frame);
    for (int c = 0; c < mode.Channels; ++c) {
      LspIndices held{indices->lsp[c][kLspModeWord], indices->lsp[c][kLspFirstWord], {}};
      for (int j = 0; j < mode.LspSplits; ++j) held.second[j] = indices->lsp[c][kLspSecondWord + j];
      if (frame == 0) {
        EXPECT_EQ(held.mode, 0);
      }
      float r[kMaxLspOrder], with_depth[kMaxLspOrder], without[kMaxLspOrder];
      RebuildLsp(mode, *setup.books, setup.tables.LspSplitBounds, held, memory_before[c], frame, r, with_depth);
      RebuildLsp(mode, *setup.books, setup.tables.LspSplitBounds, held, memory_before[c], 1 - frame, r, without);
      EXPECT_EQ(0, std::memcmp(state->quantized_lsp[c], with_depth, mode.LspOrder * sizeof(float))) << "channel " << c;
      if (frame == 1) {
        EXPECT_NE(0, std::memcmp(state->quantized_lsp[c], without, mode.LspOrder * sizeof(float)));
      }
    }
  }
}

// Decoding with hand-made codebooks: the second-stage row of each split
// covers exactly that split, outer values beyond +-10 fold back, and with
// prediction the LSPs mix the decoded target and the memory.
TEST(RebuildLsp, CodewordSumsSplitsReflectionAndPrediction) {
  test::ModeSetup s(0, 44, 48);  // p = 20, bounds 0, 4, 9, 14, 20
  const ModeParameters &mode = s.mode;
  const int p = mode.LspOrder;
  const int bounds[] = {0, 4, 9, 14, 20};
  auto books = std::make_unique<Codebooks>();
  for (int i = 0; i < p; ++i) {
    books->lsp[0 * kLspRowStride + i] = static_cast<float>(0.15 * (i + 1));
    books->lsp[1 * kLspRowStride + i] = static_cast<float>(i == 0 ? -20.0 : i == p - 1 ? 25.0 : 0.15 * (i + 1));
    for (int k = 0; k < mode.NC1; ++k) books->lsp[(mode.NC0 + k) * kLspRowStride + i] = 0.001f * (k + 1);
    books->lsp_predictor[0 * kLspRowStride + i] = 0.25f;
    books->lsp_predictor[1 * kLspRowStride + i] = 0.5f;
  }
  float memory[kMaxLspOrder];
  for (int i = 0; i < p; ++i) memory[i] = static_cast<float>(0.14 * (i + 1));
  const int second[] = {3, 0, 7, 15};
  struct Case {
    int mode;
    int first;
    int depth;
  };
  for (const Case c : {Case{0, 0, 0}, Case{1, 0, 0}, Case{0, 1, 0}, Case{0, 0, 1}, Case{1, 0, 1}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " first " + std::to_string(c.first) + " depth " +
                 std::to_string(c.depth));
    LspIndices indices{c.mode, c.first, {second[0], second[1], second[2], second[3]}};
    float r[kMaxLspOrder], lambda[kMaxLspOrder];
    RebuildLsp(mode, *books, bounds, indices, memory, c.depth, r, lambda);
    const double pred = c.mode == 0 ? 0.25 : 0.5;
    for (int j = 0; j < 4; ++j) {
      for (int i = bounds[j]; i < bounds[j + 1]; ++i) {
        double expected = books->lsp[c.first * kLspRowStride + i] + 0.001 * (second[j] + 1);
        if (c.first == 1 && i == 0) expected = -12.0 - 0.2 * expected;
        if (c.first == 1 && i == p - 1) expected = 12.0 - 0.2 * expected;
        EXPECT_NEAR(r[i], expected, 1e-6) << i;
        EXPECT_NEAR(lambda[i], (1 - c.depth * pred) * expected + c.depth * pred * memory[i], 1e-6) << i;
      }
    }
  }
}

// The decoder reads indices as a stream carries them: bits above each
// field's width do not count.
TEST(DecodeLsp, OnlyTheLowBitsOfEachIndexCount) {
  LspSetup setup(0, 22, 32);
  const ModeParameters &mode = setup.mode();
  float memory[kMaxLspOrder] = {}, wide_memory[kMaxLspOrder] = {};
  const LspIndices plain{1, 37, {2, 9, 0, 15}};
  const LspIndices wide{
      1 + 2 * 5, 37 + mode.NC0 * 3, {2 + mode.NC1, 9 + 4 * mode.NC1, 0 + 7 * mode.NC1, 15 + mode.NC1}};
  float lambda[kMaxLspOrder], wide_lambda[kMaxLspOrder];
  DecodeLsp(mode, *setup.books, setup.tables.LspSplitBounds, plain, 1, memory, lambda);
  DecodeLsp(mode, *setup.books, setup.tables.LspSplitBounds, wide, 1, wide_memory, wide_lambda);
  EXPECT_EQ(0, std::memcmp(lambda, wide_lambda, mode.LspOrder * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(memory, wide_memory, mode.LspOrder * sizeof(float)));
}

// The first-stage candidates: the least errors in order, the lower index
// first among equal ones, and where NaN is present the same picks as the
// passes that each take the first untaken error no later one is below.
TEST(LspQuantizer, FirstStageCandidatesFollowThePasses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto passes = [](const std::vector<double> &error) {
    std::vector<int> chosen;
    std::vector<bool> taken(error.size(), false);
    for (int n = 0; n < kLspFirstStagePicks; ++n) {
      int best = -1;
      for (int c = 0; c < static_cast<int>(error.size()); ++c)
        if (!taken[c] && (best < 0 || error[c] < error[best])) best = c;
      taken[best] = true;
      chosen.push_back(best);
    }
    return chosen;
  };
  struct Case {
    const char *name;
    std::vector<double> error;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"ascending", {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}},
      {"descending", {6, 5, 4, 3, 2, 1}, {5, 4, 3, 2}},
      {"ties keep the lower index", {2, 1, 2, 1, 2, 1, 0}, {6, 1, 3, 5}},
      {"all equal", {7, 7, 7, 7, 7, 7}, {0, 1, 2, 3}},
      {"least at the end", {5, 5, 5, 5, 5, -1}, {5, 0, 1, 2}},
      {"NaN first", {nan, 3, 1, 2, 0}, {0, 4, 2, 3}},
      {"NaN inside", {3, nan, 1, 2, 0}, {4, 2, 3, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> chosen(kLspFirstStagePicks);
    PickFirstStageCandidates(c.error.data(), static_cast<int>(c.error.size()), chosen.data());
    EXPECT_EQ(chosen, c.expected);
    EXPECT_EQ(chosen, passes(c.error));
  }
  // Many ties among 64 errors of a few values.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<double> error(64);
    for (double &e : error) e = static_cast<double>(rng() % 6);
    std::vector<int> chosen(kLspFirstStagePicks);
    PickFirstStageCandidates(error.data(), 64, chosen.data());
    ASSERT_EQ(chosen, passes(error)) << "trial " << trial;
  }
}

// A vector that some indices decode to exactly is found again: the search
// returns the same LSPs (with the same indices unless codewords repeat).
TEST(LspQuantizer, FindsAVectorItCanRepresentExactly) {
  for (const ModeId id : {ModeId{0, 8, 8}, ModeId{0, 16, 16}, ModeId{0, 44, 48}}) {
    SCOPED_TRACE(Name(id));
    LspSetup setup(id.channel_mode, id.rate_code, id.bitrate_per_channel);
    const ModeParameters &mode = setup.mode();
    std::mt19937 rng(99);
    for (int trial = 0; trial < 20; ++trial) {
      LspIndices target{};
      target.mode = static_cast<int>(rng() % 2);
      target.first = static_cast<int>(rng() % static_cast<uint32_t>(mode.NC0));
      for (int j = 0; j < mode.LspSplits; ++j)
        target.second[j] = static_cast<int>(rng() % static_cast<uint32_t>(mode.NC1));
      const int depth = trial % 2;
      float memory[kMaxLspOrder], r[kMaxLspOrder], lsp[kMaxLspOrder];
      for (int i = 0; i < mode.LspOrder; ++i) memory[i] = static_cast<float>(kPi * (i + 1) / (mode.LspOrder + 1));
      RebuildLsp(mode, *setup.books, setup.tables.LspSplitBounds, target, memory, depth, r, lsp);

      LspIndices found{};
      float quantized[kMaxLspOrder];
      QuantizeLsp(mode, *setup.books, setup.search, setup.tables.LspSplitBounds, lsp, depth, memory, found, quantized);
      for (int i = 0; i < mode.LspOrder; ++i)
        EXPECT_NEAR(quantized[i], lsp[i], 2e-6) << "trial " << trial << " at " << i;
      EXPECT_EQ(found.first, target.first) << "trial " << trial;
      if (depth == 1) {
        EXPECT_EQ(found.mode, target.mode) << "trial " << trial;
      }
      for (int j = 0; j < mode.LspSplits; ++j) EXPECT_EQ(found.second[j], target.second[j]) << "trial " << trial;
      for (int i = 0; i < mode.LspOrder; ++i) EXPECT_EQ(memory[i], r[i]);
    }
  }
}

// The AVX searches (first-stage errors in blocks of 32 rows, second-stage
// errors in blocks of eight) and the SSE2 ones (second-stage errors in
// blocks of eight, their least by two-lane minima) must choose as the
// portable ones do and give the same quantized LSPs and memory, on
// ascending LSPs of random spacing at both prediction depths, in modes of
// 32 and 64 first-stage rows; also with a damaged second stage (a NaN and
// an infinite codeword value), whose NaN errors the SIMD searches leave to
// the same walk.
TEST(LspQuantizer, SimdSearchesChooseAsThePortableOnesDo) {
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2";
  for (const ModeId id : {ModeId{0, 8, 8}, ModeId{0, 22, 32}, ModeId{1, 44, 48}}) {
    for (const bool damaged : {false, true}) {
      for (const bool wide : {true, false}) {
        SCOPED_TRACE(Name(id) + (damaged ? " damaged" : "") + (wide ? " AVX" : " SSE2"));
        LspSetup setup(id.channel_mode, id.rate_code, id.bitrate_per_channel);
        const ModeParameters &mode = setup.mode();
        if (damaged) {
          float *second = setup.books->lsp + mode.NC0 * kLspRowStride;
          second[3 * kLspRowStride + 1] = std::numeric_limits<float>::quiet_NaN();
          second[5 * kLspRowStride + mode.LspOrder - 1] = std::numeric_limits<float>::infinity();
          BuildLspSearchTables(mode, *setup.books, setup.search);
        }
        LspSearchTables plain = setup.search;
        plain.avx = plain.sse2 = false;
        setup.search.avx = wide;
        setup.search.sse2 = true;
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> gap(0.02f, 0.4f);
        float memory_avx[kMaxLspOrder], memory_plain[kMaxLspOrder];
        for (int i = 0; i < mode.LspOrder; ++i)
          memory_avx[i] = memory_plain[i] = static_cast<float>(kPi * (i + 1) / (mode.LspOrder + 1));
        for (int trial = 0; trial < 100; ++trial) {
          float lsp[kMaxLspOrder];
          float at = 0.f;
          for (int i = 0; i < mode.LspOrder; ++i) lsp[i] = at += gap(rng) * static_cast<float>(kPi) / mode.LspOrder;
          const int depth = trial == 0 ? 0 : 1;
          LspIndices avx{}, other{};
          float quantized_avx[kMaxLspOrder], quantized_plain[kMaxLspOrder];
          QuantizeLsp(mode, *setup.books, setup.search, setup.tables.LspSplitBounds, lsp, depth, memory_avx, avx,
                      quantized_avx);
          QuantizeLsp(mode, *setup.books, plain, setup.tables.LspSplitBounds, lsp, depth, memory_plain, other,
                      quantized_plain);
          ASSERT_EQ(avx.mode, other.mode) << "trial " << trial;
          ASSERT_EQ(avx.first, other.first) << "trial " << trial;
          for (int j = 0; j < mode.LspSplits; ++j) ASSERT_EQ(avx.second[j], other.second[j]) << "trial " << trial;
          for (int i = 0; i < mode.LspOrder; ++i) {
            ASSERT_EQ(std::memcmp(&quantized_avx[i], &quantized_plain[i], sizeof(float)), 0) << "trial " << trial;
            ASSERT_EQ(std::memcmp(&memory_avx[i], &memory_plain[i], sizeof(float)), 0) << "trial " << trial;
          }
        }
      }
    }
  }
}

// Silence: a flat filter whose LSPs sit at i pi / (p + 1), valid indices and
// ascending quantized LSPs, frame after frame.
TEST(LspSilence, FlatFilterValidIndicesAscendingLsps) {
  for (const ModeId id : {ModeId{1, 8, 8}, ModeId{1, 44, 40}}) {
    SCOPED_TRACE(Name(id));
    LspSetup setup(id.channel_mode, id.rate_code, id.bitrate_per_channel);
    const ModeParameters &mode = setup.mode();
    const int p = mode.LspOrder;
    float lsp[kMaxLspOrder];
    AnalyseChannelLsp(mode, *setup.s.tables, setup.tables, setup.current(), 1, 0, lsp);
    for (int i = 0; i < p; ++i) EXPECT_NEAR(lsp[i], kPi * (i + 1) / (p + 1), 5e-4) << i;

    auto state = std::make_unique<LspState>();
    ResetLspState(*state);
    auto indices = std::make_unique<FrameIndices>();
    std::vector<float> envelope(static_cast<std::size_t>(mode.TotalFrameLength));
    for (int frame = 0; frame < 3; ++frame) {
      EncodeLspStage(mode, *setup.s.tables, *setup.fft, *setup.books, setup.tables, setup.search, setup.current(),
                     nullptr, 2 * frame, *state, *indices, envelope.data());
      ExpectIndicesWithinWidths(mode, *indices);
      for (int c = 0; c < mode.Channels; ++c) ExpectAscendingIn(state->quantized_lsp[c], p, -1.0, 4.0);
      for (float e : envelope) ASSERT_TRUE(std::isfinite(e) && e > 0.f);
    }
  }
}

// Split bounds of every split layout in use.
TEST(LspSplitBounds, FollowOrderAndSplitCount) {
  struct Case {
    ModeId id;
    std::vector<int> bounds;
  };
  const Case cases[] = {{{0, 44, 40}, {0, 4, 9, 14, 20}},
                        {{0, 22, 32}, {0, 3, 7, 11, 16}},
                        {{0, 22, 24}, {0, 4, 11, 16}},
                        {{0, 8, 8}, {0, 3, 8, 12}}};
  for (const Case &c : cases) {
    LspSetup setup(c.id.channel_mode, c.id.rate_code, c.id.bitrate_per_channel);
    ASSERT_EQ(setup.mode().LspSplits + 1, static_cast<int>(c.bounds.size()));
    for (std::size_t j = 0; j < c.bounds.size(); ++j)
      EXPECT_EQ(setup.tables.LspSplitBounds[j], c.bounds[j]) << Name(c.id) << " bound " << j;
  }
}

// Weights of equally spaced LSPs at (i + 1) pi / 13 (p = 12, bounds 0, 3,
// 8, 12): the outer two see a guard value as neighbour, and the LSPs on
// both sides of each inner bound count 1.2 times.
TEST(LspWeights, SpacingTermAndSplitEdges) {
  const int p = 12;
  const int bounds[] = {0, 3, 8, 12};
  float lsp[p];
  for (int i = 0; i < p; ++i) lsp[i] = static_cast<float>(kPi * (i + 1) / 13);
  const double inner_d = 2 * kPi / 13, outer_d = 2 * kPi / 13 - 0.4 * kPi / 12;
  const double inner = 1 + 10 * (1 - inner_d) * (1 - inner_d), outer = 1 + 10 * (1 - outer_d) * (1 - outer_d);
  const double expected[p] = {outer, inner,       1.2 * inner, 1.2 * inner, inner, inner,
                              inner, 1.2 * inner, 1.2 * inner, inner,       inner, outer};
  float weights[p];
  LspWeights(lsp, p, bounds, 3, weights);
  for (int i = 0; i < p; ++i) EXPECT_NEAR(weights[i], expected[i], 1e-5) << i;
}

// Half the flattened power sum_j (X_j E_j)^2 of a frame, E its envelope
// as the decoder computes it for window_type.
double DirectFlattenedPower(const ModeParameters &mode, const LspSetup &setup, int window_type, const float *lsp,
                            const float *spectrum) {
  std::vector<float> envelope(static_cast<std::size_t>(mode.FrameLength));
  ComputeInverseEnvelope(mode, *setup.fft, setup.tables, window_type, lsp, envelope.data());
  double sum = 0.0;
  for (int j = 0; j < mode.FrameLength; ++j) {
    const double flat = static_cast<double>(spectrum[j]) * envelope[j];
    sum += flat * flat;
  }
  return sum / 2;
}

// A noise spectrum under an all-pole slope, and one tone a hundred times
// above it at bin `tone` of every block (none where tone < 0).
std::vector<float> SlopedSpectrum(const ModeParameters &mode, int block_length, int tone, uint32_t seed) {
  std::vector<float> x(static_cast<std::size_t>(mode.FrameLength));
  for (int j = 0; j < mode.FrameLength; ++j) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 8) / (1u << 24) - 0.5;
    const int bin = j % block_length;
    x[j] = static_cast<float>(noise * 1000.0 / (1.0 + 8.0 * bin / block_length));
    if (bin == tone) x[j] = 30000.0f;
  }
  return x;
}

// The quadratic form gives the power over the bins themselves where a
// block has at most 256 (the same sum in another order, to the float envelope's rounding), and
// within a few per cent where the bins are taken in runs (a long block),
// for envelopes near and far from the spectrum's own.
TEST(FlatteningForm, GivesTheFlattenedPowerOfTheBins) {
  struct Case {
    ModeId id;
    int window_type;
    double tolerance;  // relative
  };
  const Case cases[] = {
      {{0, 44, 48}, 0, 0.03}, {{0, 44, 48}, 2, 1e-6}, {{1, 22, 32}, 0, 0.03},
      {{1, 22, 32}, 2, 1e-6}, {{0, 8, 8}, 0, 0.03},   {{0, 8, 8}, 2, 1e-6},
  };
  for (const Case &c : cases) {
    LspSetup setup(c.id.channel_mode, c.id.rate_code, c.id.bitrate_per_channel);
    const ModeParameters &mode = setup.mode();
    const int block = c.window_type == 0 ? mode.FrameLength : mode.ShortLength;
    SCOPED_TRACE(Name(c.id) + " window " + std::to_string(c.window_type));
    const std::vector<float> spectrum = SlopedSpectrum(mode, block, -1, 7u);
    FlatteningForm form;
    BuildFlatteningForm(mode, *setup.fft, c.window_type, spectrum.data(), form);
    for (int frame = 0; frame < 4; ++frame) {
      FillFrame(setup, frame);
      float lsp[kMaxLspOrder];
      AnalyseChannelLsp(mode, *setup.s.tables, setup.tables, setup.current(), 0, 0, lsp);
      const double direct = DirectFlattenedPower(mode, setup, c.window_type, lsp, spectrum.data());
      EXPECT_NEAR(FlattenedPower(setup.tables, form, lsp), direct, c.tolerance * direct) << "frame " << frame;
    }
  }
}

// Under both flattest choices every frame leaves at most the flattened power
// of the nearest codewords, a tonal one strictly less, and the second look
// at the rows never more than the trials alone; the decoder, fed the
// indices only, rebuilds the encoder's envelope and memory bit for bit; a
// silent frame keeps the nearest codewords.
TEST(LspChoice, FlattestLeavesLessFlattenedPowerAndDecodes) {
  for (const LspChoice choice : {LspChoice::kFlattest, LspChoice::kFlattestTrial}) {
    for (const ModeId id : {ModeId{0, 44, 48}, ModeId{1, 44, 40}, ModeId{1, 22, 24}}) {
      SCOPED_TRACE(Name(id) + (choice == LspChoice::kFlattest ? " flattest" : " flattest trial"));
      LspSetup setup(id.channel_mode, id.rate_code, id.bitrate_per_channel);
      ModeParameters flattest = setup.mode();
      flattest.choices.lsp = choice;
      ModeParameters trials_only = setup.mode();
      trials_only.choices.lsp = LspChoice::kFlattestTrial;
      ModeParameters nearest = setup.mode();
      nearest.choices.lsp = LspChoice::kNearest;
      const int n = flattest.FrameLength;
      auto encoder = std::make_unique<LspState>(), decoder = std::make_unique<LspState>();
      ResetLspState(*encoder);
      ResetLspState(*decoder);
      auto indices = std::make_unique<FrameIndices>(), nearest_indices = std::make_unique<FrameIndices>();
      std::vector<float> encoded(static_cast<std::size_t>(flattest.TotalFrameLength)), decoded(encoded.size()),
          nearest_envelope(encoded.size());
      int tonal_gains = 0;
      for (int frame = 0; frame < 8; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        FillFrame(setup, frame);
        const bool silent = frame == 5;
        std::vector<float> spectrum(encoded.size(), 0.0f);
        for (int c = 0; c < flattest.Channels && !silent; ++c) {
          const std::vector<float> x = SlopedSpectrum(flattest, n, 40 + 97 * frame + 13 * c, 11u + frame);
          std::copy(x.begin(), x.end(), spectrum.begin() + c * n);
        }
        auto held = std::make_unique<LspState>(*encoder), trial_state = std::make_unique<LspState>(*encoder);
        auto trial_indices = std::make_unique<FrameIndices>();
        std::vector<float> trial_envelope(encoded.size());
        indices->WindowType = 0;
        EncodeLspStage(flattest, *setup.s.tables, *setup.fft, *setup.books, setup.tables, setup.search,
                       setup.current(), spectrum.data(), 0, *encoder, *indices, encoded.data());
        EncodeLspStage(nearest, *setup.s.tables, *setup.fft, *setup.books, setup.tables, setup.search, setup.current(),
                       nullptr, 0, *held, *nearest_indices, nearest_envelope.data());
        EncodeLspStage(trials_only, *setup.s.tables, *setup.fft, *setup.books, setup.tables, setup.search,
                       setup.current(), spectrum.data(), 0, *trial_state, *trial_indices, trial_envelope.data());
        DecodeLspStage(flattest, *setup.fft, *setup.books, setup.tables, *indices, *decoder, decoded.data());
        ASSERT_EQ(0, std::memcmp(encoded.data(), decoded.data(), encoded.size() * sizeof(float)));
        for (int c = 0; c < flattest.Channels; ++c) {
          EXPECT_EQ(0, std::memcmp(encoder->LspPredictorMemory[c], decoder->LspPredictorMemory[c],
                                   sizeof encoder->LspPredictorMemory[c]));
          const float *x = spectrum.data() + c * n;
          FlatteningForm form;
          BuildFlatteningForm(flattest, *setup.fft, 0, x, form);
          EXPECT_LE(FlattenedPower(setup.tables, form, encoder->quantized_lsp[c]),
                    FlattenedPower(setup.tables, form, trial_state->quantized_lsp[c]));
          const double chosen = DirectFlattenedPower(flattest, setup, 0, encoder->quantized_lsp[c], x);
          const double kept = DirectFlattenedPower(flattest, setup, 0, held->quantized_lsp[c], x);
          if (silent) {
            EXPECT_EQ(0, std::memcmp(indices->lsp[c], nearest_indices->lsp[c], sizeof indices->lsp[c]));
            continue;
          }
          EXPECT_LE(chosen, kept * 1.03);  // the form's runs are a few per cent off the bins
          if (chosen < 0.9 * kept) ++tonal_gains;
        }
      }
      EXPECT_GT(tonal_gains, 0);
    }
  }
}

// One pass moves a too-close pair apart about its midpoint to exactly the
// spacing; pairs already apart are untouched.
TEST(MinimumSpacingPass, PushesClosePairsApartSymmetrically) {
  struct Case {
    float v[3];
    float delta;
    float expected[3];
  };
  const Case cases[] = {
      {{0.5f, 0.50004f, 1.0f}, 0.0001f, {0.49997f, 0.50007f, 1.0f}},
      {{0.5f, 0.5f, 1.0f}, 0.0001f, {0.49995f, 0.50005f, 1.0f}},
      {{0.6f, 0.5f, 1.0f}, 0.0001f, {0.54995f, 0.55005f, 1.0f}},  // crossed pair
      {{0.5f, 0.6f, 0.70001f}, 0.0001f, {0.5f, 0.6f, 0.70001f}},
      {{0.2f, 1.0f, 1.00002f}, 0.000095f, {0.2f, 0.9999625f, 1.0000575f}},
  };
  for (const Case &c : cases) {
    float v[3] = {c.v[0], c.v[1], c.v[2]};
    MinimumSpacingPass(v, 3, c.delta);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], c.expected[i], 3e-7) << "case " << c.v[0] << " at " << i;
  }
}

}  // namespace
}  // namespace vqf
