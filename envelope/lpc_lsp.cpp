#include "envelope/lpc_lsp.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "analysis/dsp_helpers.h"
#include "analysis/mdct.h"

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
  double wrapped = std::fmod(nearest, static_cast<double>(kLspGridSize));
  if (wrapped < 0) wrapped += kLspGridSize;
  const int i = static_cast<int>(wrapped);
  const double cos_a = turn_cosine[i];
  const double sin_a = turn_cosine[(i + kLspGridSize - kQuarterTurn) % kLspGridSize];
  const double d2 = d * d;
  const double cos_d = 1.0 - d2 / 2.0 * (1.0 - d2 / 12.0);
  const double sin_d = d * (1.0 - d2 / 6.0 * (1.0 - d2 / 20.0));
  return cos_a * cos_d - sin_a * sin_d;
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

void InverseEnvelopesOfFrame(const ModeParameters &mode, const FftTables &fft, const LspTables &tables, int window_type,
                             const LspState &state, float *inverse_envelope) {
  for (int c = 0; c < mode.Channels; ++c)
    ComputeInverseEnvelope(mode, fft, tables, window_type, state.quantized_lsp[c],
                           inverse_envelope + c * mode.FrameLength);
}

}  // namespace

LspIndices LoadLspIndices(const ModeParameters &mode, const int32_t *words) {
  LspIndices to{};
  to.mode = words[kLspModeWord];
  to.first = words[kLspFirstWord];
  for (int j = 0; j < mode.LspSplits; ++j) to.second[j] = words[kLspSecondWord + j];
  return to;
}

void BuildLspTables(const Status &status, const ModeParameters &mode, LspTables &tables) {
  BuildLspGridCosine(tables.LspGridCosine);
  BuildLpcLagWindow(mode, tables.lag_window);
  BuildLspSplitBounds(status, mode, tables.LspSplitBounds);
  for (int i = 0; i < kLspGridSize; ++i)
    tables.turn_cosine[i] = static_cast<double>(std::cos(2.0L * kPi * i / kLspGridSize));
}

void ResetLspState(LspState &state) { state = LspState{}; }

void ComputeInverseEnvelope(const ModeParameters &mode, const FftTables &fft, const LspTables &tables, int window_type,
                            const float *lsp, float *envelope) {
  const int p = mode.LspOrder;
  double twice_cos[kMaxLspOrder];
  for (int j = 0; j < p; ++j) twice_cos[j] = 2.0 * TableCosine(tables.turn_cosine, lsp[j]);

  const int m = InverseEnvelopeLength(mode, window_type);
  const int stride = 2 * mode.FrameLength / m;
  for (int i = 0; i < m / 2; ++i) {
    // x = cos(pi (i + 1/2) / M); the bin M-1-i sits at -x.
    const double x = fft.BinCosine[stride * (2 * i + 1)];
    double sum = 1.0, difference = 1.0, sum_mirror = 1.0, difference_mirror = 1.0;
    for (int j = 0; j < p; j += 2) {
      sum *= 2.0 * x - twice_cos[j];
      difference *= 2.0 * x - twice_cos[j + 1];
      sum_mirror *= 2.0 * x + twice_cos[j];
      difference_mirror *= 2.0 * x + twice_cos[j + 1];
    }
    envelope[i] = static_cast<float>((1.0 + x) * sum * sum + (1.0 - x) * difference * difference);
    envelope[m - 1 - i] =
        static_cast<float>((1.0 - x) * sum_mirror * sum_mirror + (1.0 + x) * difference_mirror * difference_mirror);
  }
  for (int block = m; block < mode.FrameLength; block += m) CopyFloats(m, envelope, envelope + block);
}

void AnalyseChannelLsp(const ModeParameters &mode, const ModeTables &mode_tables, const LspTables &tables,
                       const float *current, int channel, int window_type, float *lsp) {
  const int n = mode.FrameLength;
  const float *previous = current - mode.TotalFrameLength;
  float windowed[2 * kMaxFrameLength];
  WindowBlock(mode, mode_tables, AnalysisShape(window_type), previous + channel * n, current + channel * n, windowed);
  double beta[kMaxLspOrder + 1];
  FitHalfCepstrumLpc(windowed, 2 * n, mode.LspOrder, tables.lag_window, beta);
  LpcToLsp(beta, mode.LspOrder, tables.LspGridCosine, lsp);
}

void EncodeLspStage(const ModeParameters &mode, const ModeTables &mode_tables, const FftTables &fft,
                    const Codebooks &books, const LspTables &tables, const float *current, int window_type,
                    LspState &state, FrameIndices &indices, float *inverse_envelope) {
  const int depth = DepthOfFrame(state);
  for (int c = 0; c < mode.Channels; ++c) {
    float *lsp = state.analysed_lsp[c];
    AnalyseChannelLsp(mode, mode_tables, tables, current, c, window_type, lsp);
    LspIndices chosen{};
    QuantizeLsp(mode, books, tables.LspSplitBounds, lsp, depth, state.LspPredictorMemory[c], chosen,
                state.quantized_lsp[c]);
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
