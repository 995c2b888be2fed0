#include "envelope/lpc_lsp.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "analysis/dsp_helpers.h"
#include "analysis/mdct.h"

#include "base/cpu_features.h"
#include "envelope/lpc_lsp_internal.h"

namespace vqf {
namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
constexpr double kTurnStep = static_cast<double>(2.0L * kPi / kLspGridSize);
constexpr int kQuarterTurn = kLspGridSize / 4;

// cos(angle) from the full-turn table: nearest point a, offset d with
// |d| <= pi / 512, cos(a + d) = cos a cos d - sin a sin d, where the Taylor
// terms kept leave an error below 1e-16. Quantized LSPs come from codebook
// values, which a damaged database can make infinite or NaN: those give NaN
// instead of an out-of-range table index.
double TableCosine(const double *turn_cosine, double angle) {
  if (!std::isfinite(angle)) return std::nan("");
  const double nearest = std::floor(angle / kTurnStep + 0.5);
  const double d = angle - nearest * kTurnStep;
  // Quantized LSPs lie within [0, pi], where the remainder is the point
  // itself; fmod is for the rest.
  double wrapped =
      nearest >= 0 && nearest < kLspGridSize ? nearest : std::fmod(nearest, static_cast<double>(kLspGridSize));
  if (wrapped < 0) wrapped += kLspGridSize;
  const int i = static_cast<int>(wrapped);
  const double cos_a = turn_cosine[i];
  const double sin_a = turn_cosine[(i + kLspGridSize - kQuarterTurn) % kLspGridSize];
  const double d2 = d * d;
  const double cos_d = 1.0 - d2 / 2.0 * (1.0 - d2 / 12.0);
  const double sin_d = d * (1.0 - d2 / 6.0 * (1.0 - d2 / 20.0));
  return cos_a * cos_d - sin_a * sin_d;
}

// cos(2 pi i / 512) in long double, rounded to double, for i < 512. The
// quarter turn is computed; the rest mirrors it, as the rounded cosines do
// wherever the value is not tiny: at i = 128 and 384 the angle's own
// rounding leaves a cosine of about 1e-20 whose sign does not mirror, so
// those two are computed too (the tests compare every entry).
void BuildTurnCosine(double *turn_cosine) {
  const auto cosine = [](int i) { return static_cast<double>(std::cos(2.0L * kPi * i / kLspGridSize)); };
  for (int i = 0; i < kQuarterTurn; ++i) {
    const double c = cosine(i);
    turn_cosine[i] = c;
    turn_cosine[2 * kQuarterTurn - i] = -c;
    turn_cosine[2 * kQuarterTurn + i] = -c;
    if (i > 0) turn_cosine[kLspGridSize - i] = c;
  }
  turn_cosine[kQuarterTurn] = cosine(kQuarterTurn);
  turn_cosine[3 * kQuarterTurn] = cosine(3 * kQuarterTurn);
}

int InverseEnvelopeLength(const ModeParameters &mode, int window_type) {
  switch (FamilyOf(window_type)) {
    case BlockFamily::kShort: return mode.ShortLength;
    case BlockFamily::kMedium: return mode.MediumLength;
    default: return mode.FrameLength;
  }
}

// The LPC analysis window: the frame's own long shape, and shape 0 for
// short and medium frames.
int AnalysisShape(int window_type) { return FamilyOf(window_type) == BlockFamily::kLong ? window_type : 0; }

// Prediction depth of the frame about to be coded: none in the first frame
// of the session (the memory holds nothing yet), then one frame back.
int DepthOfFrame(LspState &state) {
  state.depth = state.frame_counter == 0 ? 0 : std::min(state.depth + 1, 1);
  return state.depth;
}

// Only the first frame is told apart, so the count may stop at its top.
void CountFrame(LspState &state) {
  if (state.frame_counter < INT_MAX) ++state.frame_counter;
}

void StoreIndices(const ModeParameters &mode, const LspIndices &from, int32_t *words) {
  words[kLspModeWord] = from.mode;
  words[kLspFirstWord] = from.first;
  for (int j = 0; j < mode.LspSplits; ++j) words[kLspSecondWord + j] = from.second[j];
}

// 2 |A|^2 at bin i and at its mirror M - 1 - i (which sits at -x):
// (1 + x) P^2 + (1 - x) Q^2 with P, Q the products over the even and odd
// LSPs of (2x - 2 cos lsp). The multiplications of each product form one
// dependent chain, so its latency, not the multiplier's throughput, sets the
// speed unless several bins run side by side.
void EnvelopeBinPair(const EnvelopeBins &bins, int i, float *envelope) {
  const double x = bins.bin_cosine[bins.stride * (2 * i + 1)];
  double sum = 1.0, difference = 1.0, sum_mirror = 1.0, difference_mirror = 1.0;
  for (int j = 0; j < bins.order; j += 2) {
    sum *= 2.0 * x - bins.twice_cos[j];
    difference *= 2.0 * x - bins.twice_cos[j + 1];
    sum_mirror *= 2.0 * x + bins.twice_cos[j];
    difference_mirror *= 2.0 * x + bins.twice_cos[j + 1];
  }
  envelope[i] = static_cast<float>((1.0 + x) * sum * sum + (1.0 - x) * difference * difference);
  envelope[bins.length - 1 - i] =
      static_cast<float>((1.0 - x) * sum_mirror * sum_mirror + (1.0 + x) * difference_mirror * difference_mirror);
}


void InverseEnvelopesOfFrame(const ModeParameters &mode, const FftTables &fft, const LspTables &tables, int window_type,
                             const LspState &state, float *inverse_envelope) {
  for (int c = 0; c < mode.Channels; ++c)
    ComputeInverseEnvelope(mode, fft, tables, window_type, state.quantized_lsp[c],
                           inverse_envelope + c * mode.FrameLength);
}

// AnalyseChannelLsp of channels first and first + 1, their fits side by side.
void AnalyseChannelPairLsp(const ModeParameters &mode, const ModeTables &mode_tables, const LspTables &tables,
                           const float *current, int first, int window_type, float *lsp0, float *lsp1) {
  const int n = mode.FrameLength;
  const float *previous = current - mode.TotalFrameLength;
  float windowed[2][2 * kMaxFrameLength];
  for (int b = 0; b < 2; ++b)
    WindowBlock(mode, mode_tables, AnalysisShape(window_type), previous + (first + b) * n, current + (first + b) * n,
                windowed[b]);
  double beta[2][kMaxLspOrder + 1];
  FitHalfCepstrumLpcPair(windowed[0], windowed[1], 2 * n, mode.LspOrder, tables.lag_window, beta[0], beta[1],
                         tables.lag_sum_form);
  LpcToLsp(beta[0], mode.LspOrder, tables.series_cosine, lsp0, tables.lag_sum_form);
  LpcToLsp(beta[1], mode.LspOrder, tables.series_cosine, lsp1, tables.lag_sum_form);
}

// Second-stage rows tried again in each split by the flattened power: the
// split's nearest four (a pass over all sixteen gained little more at
// several times the cost).
constexpr int kRefitRows = 4;

// Points of the flattening form over half the bins: a long block's bins
// are pooled in runs (at 44 kHz 8 bins, 86 Hz; at 22 kHz 4) into one
// power at the run's middle, far narrower than any peak the quantized
// envelopes hold.
constexpr int kFormPoints = 128;

// sum a_j b_j over j < n (a multiple of 4) in four running sums, which
// advance side by side instead of waiting on one another.
double SumOfProducts(const double *a, const double *b, int n) {
  double sum[4] = {};
  for (int j = 0; j < n; j += 4)
    for (int l = 0; l < 4; ++l) sum[l] += a[j + l] * b[j + l];
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// out[0 .. degree + 2] = in[0 .. degree] times 1 - 2 c z^-1 + z^-2; in
// holds zeros at degree + 1 and + 2. Into another array, so that the
// products of neighbouring coefficients advance side by side.
void MultiplyByLineFactor(const double *in, int degree, double c, double *out) {
  const double twice = 2.0 * c;
  out[0] = in[0];
  out[1] = in[1] - twice * in[0];
  for (int i = 2; i <= degree + 2; ++i) out[i] = in[i] + (in[i - 2] - twice * in[i - 1]);
}

// The coefficients a[0 .. p] of A(z) = (P(z) + Q(z)) / 2, P = (1 + z^-1)
// times the factors of the even-indexed lines, Q = (1 - z^-1) times the odd
// ones (their z^-(p+1) terms cancel).
void FilterOfLsp(const LspTables &tables, int order, const float *lsp, double *a) {
  double sum_poly[2][kMaxLspOrder + 3] = {{1.0, 1.0}};
  double difference_poly[2][kMaxLspOrder + 3] = {{1.0, -1.0}};
  int now = 0;
  for (int i = 0, degree = 1; i < order; i += 2, degree += 2, now ^= 1) {
    MultiplyByLineFactor(sum_poly[now], degree, TableCosine(tables.turn_cosine, lsp[i]), sum_poly[now ^ 1]);
    MultiplyByLineFactor(difference_poly[now], degree, TableCosine(tables.turn_cosine, lsp[i + 1]),
                         difference_poly[now ^ 1]);
  }
  for (int i = 0; i <= order; ++i) a[i] = 0.5 * (sum_poly[now][i] + difference_poly[now][i]);
}

// Of the trials, the codewords of least FlattenedPower (the nearest trial
// unless another leaves strictly less: a silent frame keeps it); then, under
// LspChoice::kFlattest, split after split, the rows among that split's
// kRefitRows nearest that leave less still.
LspTrial FlattestTrial(const ModeParameters &mode, const Codebooks &books, const LspTables &tables,
                       const LspSearchTables &search, const float *lsp, const LspTrial *trials, int count,
                       const float *memory, int depth, const FlatteningForm &form) {
  int best = NearestLspTrial(trials, count);
  double least = FlattenedPower(tables, form, trials[best].lambda);
  const int nearest = best;
  for (int t = 0; t < count; ++t) {
    if (t == nearest) continue;
    const double power = FlattenedPower(tables, form, trials[t].lambda);
    if (power < least) {
      least = power;
      best = t;
    }
  }
  LspTrial kept = trials[best];
  if (mode.choices.lsp == LspChoice::kFlattestTrial) return kept;
  int rows[kMaxLspSplits][kMaxLspSecondStage];
  RankSecondStageRows(mode, books, search, tables.LspSplitBounds, lsp, depth, memory, kept.indices, rows);
  for (int j = 0; j < mode.LspSplits; ++j) {
    LspTrial trial = kept;
    for (int n = 0; n < kRefitRows; ++n) {
      if (rows[j][n] == kept.indices.second[j]) continue;
      trial.indices.second[j] = rows[j][n];
      RebuildLsp(mode, books, tables.LspSplitBounds, trial.indices, memory, depth, trial.r, trial.lambda);
      const double power = FlattenedPower(tables, form, trial.lambda);
      if (power < least) {
        least = power;
        kept = trial;
      }
    }
  }
  return kept;
}

void QuantizeChannelLsp(const ModeParameters &mode, const FftTables &fft, const Codebooks &books,
                        const LspTables &tables, const LspSearchTables &search, const float *spectrum,
                        int window_type, const float *lsp, int depth, float *memory, LspIndices &indices,
                        float *lambda) {
  if (mode.choices.lsp == LspChoice::kNearest) {
    QuantizeLsp(mode, books, search, tables.LspSplitBounds, lsp, depth, memory, indices, lambda);
    return;
  }
  LspTrial trials[kMaxLspTrials];
  const int count = SearchLspTrials(mode, books, search, tables.LspSplitBounds, lsp, depth, memory, trials);
  FlatteningForm form;
  BuildFlatteningForm(mode, fft, window_type, spectrum, form);
  const LspTrial kept = FlattestTrial(mode, books, tables, search, lsp, trials, count, memory, depth, form);
  indices = kept.indices;
  for (int i = 0; i < mode.LspOrder; ++i) {
    lambda[i] = kept.lambda[i];
    memory[i] = kept.r[i];
  }
}

}  // namespace

void BuildFlatteningForm(const ModeParameters &mode, const FftTables &fft, int window_type, const float *spectrum,
                         FlatteningForm &form) {
  const int m = InverseEnvelopeLength(mode, window_type);
  const int stride = 2 * mode.FrameLength / m;
  const int p = mode.LspOrder;
  const int pool = m / 2 > kFormPoints ? m / 2 / kFormPoints : 1;
  const int half = m / 2 / pool;
  // Bin M - 1 - j sits at -x_j, where T_k takes the sign (-1)^k: even lags
  // sum the powers of a run and its mirror, odd ones their difference, over
  // the runs of half the bins.
  double pair_sum[kMaxFrameLength / 2], pair_difference[kMaxFrameLength / 2], x[kMaxFrameLength / 2];
  double before[kMaxFrameLength / 2], now[kMaxFrameLength / 2];
  for (int g = 0; g < half; ++g) {
    double low = 0.0, high = 0.0;
    for (int block = 0; block < mode.FrameLength; block += m) {
      for (int j = g * pool; j < (g + 1) * pool; ++j) {
        const double a = spectrum[block + j], b = spectrum[block + m - 1 - j];
        low += a * a;
        high += b * b;
      }
    }
    pair_sum[g] = low + high;
    pair_difference[g] = low - high;
    x[g] = fft.BinCosine[stride * pool * (2 * g + 1)];  // cos(pi (g + 1/2) pool / M)
    before[g] = 1.0;
    now[g] = x[g];
  }
  double lags[2 * kMaxLspOrder + 1];
  lags[0] = SumOfProducts(pair_sum, before, half);
  lags[1] = SumOfProducts(pair_difference, now, half);
  for (int k = 2; k <= 2 * p; ++k) {
    const double *power = k % 2 == 0 ? pair_sum : pair_difference;
    double sum[4] = {};
    for (int j = 0; j < half; j += 4) {
      for (int l = 0; l < 4; ++l) {
        const double next = 2.0 * x[j + l] * now[j + l] - before[j + l];
        before[j + l] = now[j + l];
        now[j + l] = next;
        sum[l] += power[j + l] * next;
      }
    }
    lags[k] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  }
  form.order = p;
  for (int k = 0; k <= p; ++k)
    for (int l = 0; l <= p; ++l) form.entry[k][l] = lags[k + l] + lags[k > l ? k - l : l - k];
}

double FlattenedPower(const LspTables &tables, const FlatteningForm &form, const float *lsp) {
  const int p = form.order;
  double a[kMaxLspOrder + 1];
  FilterOfLsp(tables, p, lsp, a);
  // |A|^2 = e_0 + sum_k e_k T_k(x), e_k twice the filter's autocorrelation
  // at lag k > 0. Each sum below runs over the inner index, so the outer
  // one's sums advance side by side.
  double e[kMaxLspOrder + 1] = {};
  for (int i = 0; i <= p; ++i)
    for (int k = 0; i + k <= p; ++k) e[k] += a[i] * a[i + k];
  for (int k = 1; k <= p; ++k) e[k] *= 2.0;
  double u[kMaxLspOrder + 1] = {};
  for (int k = 0; k <= p; ++k)
    for (int l = 0; l <= p; ++l) u[l] += e[k] * form.entry[k][l];
  double total = 0.0;
  for (int l = 0; l <= p; ++l) total += e[l] * u[l];
  return total;
}

LspIndices LoadLspIndices(const ModeParameters &mode, const int32_t *words) {
  LspIndices to{};
  to.mode = words[kLspModeWord];
  to.first = words[kLspFirstWord];
  for (int j = 0; j < mode.LspSplits; ++j) to.second[j] = words[kLspSecondWord + j];
  return to;
}

void BuildLspTables(const Status &status, const ModeParameters &mode, LspTables &tables) {
  BuildLspGridCosine(tables.LspGridCosine);
  BuildLspSeriesCosine(tables.LspGridCosine, tables.series_cosine);
  BuildLpcLagWindow(mode, tables.lag_window);
  tables.lag_sum_form = FastestLagSumForm();
  BuildLspSplitBounds(status, mode, tables.LspSplitBounds);
  BuildTurnCosine(tables.turn_cosine);
}

void ResetLspState(LspState &state) { state = LspState{}; }

void ComputeInverseEnvelope(const ModeParameters &mode, const FftTables &fft, const LspTables &tables, int window_type,
                            const float *lsp, float *envelope) {
  const int p = mode.LspOrder;
  double twice_cos[kMaxLspOrder];
  for (int j = 0; j < p; ++j) twice_cos[j] = 2.0 * TableCosine(tables.turn_cosine, lsp[j]);

  const int m = InverseEnvelopeLength(mode, window_type);
  const EnvelopeBins bins{fft.BinCosine, 2 * mode.FrameLength / m, m, p, twice_cos};
  int i = 0;
#if defined(__x86_64__)
  if (Simd().avx2) i = EnvelopeBinGroupsAvx(bins, i, envelope);
  if (Simd().sse2) i = EnvelopeBinGroupsSse2(bins, i, envelope);
#endif
  for (; i < m / 2; ++i) EnvelopeBinPair(bins, i, envelope);
  for (int block = m; block < mode.FrameLength; block += m) CopyFloats(m, envelope, envelope + block);
}

void AnalyseChannelLsp(const ModeParameters &mode, const ModeTables &mode_tables, const LspTables &tables,
                       const float *current, int channel, int window_type, float *lsp) {
  const int n = mode.FrameLength;
  const float *previous = current - mode.TotalFrameLength;
  float windowed[2 * kMaxFrameLength];
  WindowBlock(mode, mode_tables, AnalysisShape(window_type), previous + channel * n, current + channel * n, windowed);
  double beta[kMaxLspOrder + 1];
  FitHalfCepstrumLpc(windowed, 2 * n, mode.LspOrder, tables.lag_window, beta, tables.lag_sum_form);
  LpcToLsp(beta, mode.LspOrder, tables.series_cosine, lsp, tables.lag_sum_form);
}

void EncodeLspStage(const ModeParameters &mode, const ModeTables &mode_tables, const FftTables &fft,
                    const Codebooks &books, const LspTables &tables, const LspSearchTables &search,
                    const float *current, const float *spectrum, int window_type, LspState &state,
                    FrameIndices &indices, float *inverse_envelope) {
  const int depth = DepthOfFrame(state);
  int analysed = 0;
  for (; analysed + 2 <= mode.Channels; analysed += 2)
    AnalyseChannelPairLsp(mode, mode_tables, tables, current, analysed, window_type, state.analysed_lsp[analysed],
                          state.analysed_lsp[analysed + 1]);
  for (; analysed < mode.Channels; ++analysed)
    AnalyseChannelLsp(mode, mode_tables, tables, current, analysed, window_type, state.analysed_lsp[analysed]);
  for (int c = 0; c < mode.Channels; ++c) {
    const float *lsp = state.analysed_lsp[c];
    LspIndices chosen{};
    const float *channel_spectrum = spectrum != nullptr ? spectrum + c * mode.FrameLength : nullptr;
    QuantizeChannelLsp(mode, fft, books, tables, search, channel_spectrum, window_type, lsp, depth,
                       state.LspPredictorMemory[c], chosen, state.quantized_lsp[c]);
    StoreIndices(mode, chosen, indices.lsp[c]);
  }
  InverseEnvelopesOfFrame(mode, fft, tables, window_type, state, inverse_envelope);
  CountFrame(state);
}

void DecodeLspStage(const ModeParameters &mode, const FftTables &fft, const Codebooks &books, const LspTables &tables,
                    const FrameIndices &indices, LspState &state, float *inverse_envelope) {
  const int depth = DepthOfFrame(state);
  for (int c = 0; c < mode.Channels; ++c)
    DecodeLsp(mode, books, tables.LspSplitBounds, LoadLspIndices(mode, indices.lsp[c]), depth, state.LspPredictorMemory[c],
              state.quantized_lsp[c]);
  InverseEnvelopesOfFrame(mode, fft, tables, indices.WindowType, state, inverse_envelope);
  CountFrame(state);
}

}  // namespace vqf
