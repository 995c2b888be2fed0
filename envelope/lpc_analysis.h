// LPC analysis of one channel and its conversion to line spectral pairs.
// The filter is fitted to the square root of the power envelope (its
// cepstrum is halved before the refit), so the envelope it describes behaves
// like an amplitude envelope. Predictors are stored as beta[0 .. p] with
// beta[0] = 1 and A(z) = sum_k beta[k] z^-k.
#pragma once

#include "analysis/dsp_helpers.h"
#include "modes/mode_params.h"

namespace vqf {

// Points of the LSP root-search grid over a full turn: grid point c is the
// angle pi c / 256, and the search covers c = 0 .. kLspGridHalf.
constexpr int kLspGridSize = 512;
constexpr int kLspGridHalf = kLspGridSize / 2;

// grid[i] = cos(i s), s = 2 pi / 512 rounded to float, i < kLspGridSize.
void BuildLspGridCosine(float *grid);

// The root search evaluates its cosine series at kLspPointBlock neighbouring
// grid points at a time.
constexpr int kLspPointBlock = 4;
constexpr int kLspSeriesTerms = kMaxLspOrder / 2;
constexpr int kLspSeriesPoints = kLspGridHalf + kLspPointBlock;

// The cosines of the root search's series: value[m - 1][c] = grid[(m c) %
// 512] for the terms m = 1 .. kLspSeriesTerms and the grid points c <
// kLspSeriesPoints, laid out along c so that a block of points loads together.
struct LspSeriesCosine {
  float value[kLspSeriesTerms][kLspSeriesPoints];
};
void BuildLspSeriesCosine(const float *grid_cosine, LspSeriesCosine &series);

// Binomial lag window lag[0 .. LspOrder] for the mode's lag bandwidth
// (LagWindowBandwidth / SamplingFrequency, taken in single precision).
void BuildLpcLagWindow(const ModeParameters &mode, double *lag);

// Fits the order-p predictor to the windowed block x[0 .. n-1]:
// autocorrelation, lag window, Levinson-Durbin (one retry with the
// correlations scaled by 0.99 when a reflection coefficient reaches
// 0.9999), the half-cepstrum least-squares refit, and bandwidth expansion
// until every reflection coefficient lies in [-0.999, 0.999].
// Writes beta[0 .. order]. A silent block gives the flat filter beta = (1, 0, ...).
// form: of the autocorrelation's lag sums (all give the same doubles).
void FitHalfCepstrumLpc(const float *x, int n, int order, const double *lag, double *beta,
                        LagSumForm form = LagSumForm::kSse2);

// FitHalfCepstrumLpc of two blocks (the same filters): the cepstrum
// recursions, a chain of dependent additions each, run side by side.
void FitHalfCepstrumLpcPair(const float *x0, const float *x1, int n, int order, const double *lag, double *beta0,
                            double *beta1, LagSumForm form = LagSumForm::kSse2);

// Reflection coefficients k[1 .. order] of beta by the step-down recursion
// (k_i = -beta_i of the order-i filter). Returns false, leaving the rest of
// k unset, as soon as one lies outside [-limit, limit].
bool StepDownWithin(const double *beta, int order, double limit, double *k);

// beta[i] *= 0.95^i (gamma in single precision) until every reflection
// coefficient lies in [-0.999, 0.999]. Each pass moves every root towards
// the origin, so the loop ends for any finite beta.
void StabiliseLpc(double *beta, int order);

// LSPs of the predictor beta (order even), in radians, ascending
// lsp[0 .. order-1] in (0, pi] with the roots of the sum polynomial at even
// indices. Roots are located on the grid of BuildLspGridCosine by sign
// changes and placed by linear interpolation to 1/512 of a grid step; a
// root the search does not find before pi is put at pi.
// form: kSse2 evaluates the series in SSE2 registers, kAvx2 four points to
// an AVX register (the same LSPs); each only where Simd() has the set.
void LpcToLsp(const double *beta, int order, const LspSeriesCosine &series, float *lsp,
              LagSumForm form = LagSumForm::kSse2);

}  // namespace vqf
