#include "envelope/lpc_analysis.h"

#include <cmath>
#include <cstdint>

#include "analysis/dsp_helpers.h"
#include "envelope/lpc_analysis_internal.h"

namespace vqf {
namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
constexpr int kMaxCepstrum = 2 * kMaxLspOrder;
// Retry threshold of the Levinson-Durbin recursion and the correlation
// scale of its one retry.
constexpr double kReflectionRetry = 0.9999;
constexpr double kRetryScale = 0.99;
// Stability margin of the refitted filter and the bandwidth expansion
// factor applied (as gamma^i) while a reflection coefficient exceeds it.
constexpr double kReflectionLimit = 0.999;
constexpr float kExpansion = 0.95f;
// Fixed-point unit of a located root: 512 per grid step.
constexpr int kRootUnitsPerStep = 512;
constexpr double kRootUnitToRadians = static_cast<double>(kPi) / (kLspGridHalf * kRootUnitsPerStep);

// Predictor alpha[1 .. order] of the lag-windowed correlations rho[1 ..
// order]; scales rho once by 0.99 and recomputes when the recursion meets
// a reflection coefficient of magnitude 0.9999 or more (or a non-finite one).
void LevinsonWithRetry(double *rho, int order, float *alpha) {
  float k[kMaxLspOrder + 1];
  LevinsonDurbin(order, rho, alpha, k);
  for (int i = 1; i <= order; ++i) {
    if (!(std::fabs(k[i]) < kReflectionRetry)) {
      for (int j = 1; j <= order; ++j) rho[j] *= kRetryScale;
      LevinsonDurbin(order, rho, alpha, k);
      return;
    }
  }
}

// Cepstra c[b][1 .. 2 order] of 1 / A(z), halved, for Blocks predictors
// alpha[b]. Term k of c[n] is ((n - k) c[n - k]) alpha[k]: the product in
// parentheses, weighted[n - k], is formed once per index instead of once
// per later n. Each c[n] waits for the chain of additions of its terms,
// the first of which needs c[n - 1]; the blocks' chains are independent,
// so they advance side by side, each in the order of k.
template <int Blocks>
void HalfCepstra(const float (*alpha)[kMaxLspOrder + 1], int order, double (*c)[kMaxCepstrum + 1]) {
  double weighted[Blocks][kMaxCepstrum + 1];
  for (int n = 1; n <= 2 * order; ++n) {
    double sum[Blocks];
    for (int b = 0; b < Blocks; ++b) sum[b] = n <= order ? n * static_cast<double>(alpha[b][n]) : 0.0;
    const int last = n - 1 < order ? n - 1 : order;
    for (int k = 1; k <= last; ++k)
      for (int b = 0; b < Blocks; ++b) sum[b] += weighted[b][n - k] * alpha[b][k];
    for (int b = 0; b < Blocks; ++b) {
      c[b][n] = -sum[b] / n;
      weighted[b][n] = n * c[b][n];
    }
  }
  for (int b = 0; b < Blocks; ++b)
    for (int n = 1; n <= 2 * order; ++n) c[b][n] *= 0.5;
}

// The least-squares model that ties the predictor to its cepstrum, row n
// = 1 .. 2 order of  c_n + beta_n [n <= order] + sum_{k < n} (n - k) / n
// c_(n-k) beta_k = 0. model[(n - 1) * kMaxLspOrder + (k - 1)] is the
// coefficient of beta_k: the identity plus a strictly lower triangle.
// The ratios (n - k) / n of the model's lower triangle, as the compiler
// rounds them (the same division the processor would do, once).
struct ModelRatios {
  double value[kMaxCepstrum + 1][kMaxLspOrder + 1];
};
constexpr ModelRatios MakeModelRatios() {
  ModelRatios r{};
  for (int n = 1; n <= kMaxCepstrum; ++n)
    for (int k = 1; k <= kMaxLspOrder && k < n; ++k) r.value[n][k] = static_cast<double>(n - k) / n;
  return r;
}
constexpr ModelRatios kModelRatios = MakeModelRatios();

void BuildCepstralModel(const double *c, int order, double *model) {
  for (int n = 1; n <= 2 * order; ++n) {
    double *row = model + (n - 1) * kMaxLspOrder;
    const int below = n - 1 < order ? n - 1 : order;  // columns k < n
    for (int k = 1; k <= below; ++k) row[k - 1] = kModelRatios.value[n][k] * c[n - k];
    for (int k = below + 1; k <= order; ++k) row[k - 1] = 0.0;
    if (n <= order) row[n - 1] = 1.0;  // the identity, first of the columns past the triangle
  }
}


// Row k of the matrix, its sums side by side: each still adds over n in
// order, and the row of the model is read contiguously.
void NormalMatrixRows(const double *model, int order, double *matrix) {
  for (int k = 0; k < order; ++k) {
    double sum[kMaxLspOrder] = {};
    for (int n = k; n < 2 * order; ++n) {
      const double *row = model + n * kMaxLspOrder;
      const double factor = row[k];
      for (int l = 0; l <= k; ++l) sum[l] += factor * row[l];
    }
    for (int l = 0; l <= k; ++l) {
      matrix[k * kMaxLspOrder + l] = sum[l];
      matrix[l * kMaxLspOrder + k] = sum[l];
    }
  }
}

// Normal equations of the model: matrix = Dt D (order x order, row stride
// kMaxLspOrder) and rhs = -Dt c. The wide form needs AVX (which AVX2
// implies) and an order of whole lane groups.
void BuildNormalEquations(const double *c, int order, bool wide, double *matrix, double *rhs) {
  // BuildCepstralModel defines columns 0 .. order - 1 of rows 0 .. 2 order
  // - 1, all that either form reads (the wide one runs only for an order of
  // whole lane groups).
  double model[kMaxCepstrum * kMaxLspOrder];
  BuildCepstralModel(c, order, model);
#if defined(__x86_64__)
  if (wide) {
    NormalRightSideAvx(model, c, order, rhs);
    NormalMatrixRowsAvx(model, order, matrix);
    return;
  }
#else
  (void)wide;
#endif
  // rhs[k] subtracts the products of rows n = k, k + 1, ... in order; row n
  // serves every k <= n at once, so the sums advance side by side.
  for (int k = 0; k < order; ++k) rhs[k] = 0.0;
  for (int n = 0; n < 2 * order; ++n) {
    const double *row = model + n * kMaxLspOrder;
    const double cn = c[n + 1];
    const int last = n < order - 1 ? n : order - 1;
    for (int k = 0; k <= last; ++k) rhs[k] -= row[k] * cn;
  }
  NormalMatrixRows(model, order, matrix);
}

// Solves matrix x = rhs (symmetric positive definite, row stride
// kMaxLspOrder) by Cholesky decomposition into x. The factor is built
// column by column: the entries below a diagonal depend only on earlier
// columns, so their chains of subtractions (each over m in order) run side
// by side instead of one after another along a row.
void CholeskySolve(const double *matrix, const double *rhs, int order, double *x) {
  double lower[kMaxLspOrder * kMaxLspOrder];
  for (int j = 0; j < order; ++j) {
    for (int i = j; i < order; ++i) {
      double sum = matrix[i * kMaxLspOrder + j] + kCholeskyFloor;
      for (int m = 0; m < j; ++m) sum -= lower[i * kMaxLspOrder + m] * lower[j * kMaxLspOrder + m];
      lower[i * kMaxLspOrder + j] = i == j ? std::sqrt(sum) : sum / lower[j * kMaxLspOrder + j];
    }
  }
  double y[kMaxLspOrder];
  for (int i = 0; i < order; ++i) {
    double sum = rhs[i];
    for (int m = 0; m < i; ++m) sum -= lower[i * kMaxLspOrder + m] * y[m];
    y[i] = sum / lower[i * kMaxLspOrder + i];
  }
  for (int i = order - 1; i >= 0; --i) {
    double sum = y[i];
    for (int m = i + 1; m < order; ++m) sum -= lower[m * kMaxLspOrder + i] * x[m];
    x[i] = sum / lower[i * kMaxLspOrder + i];
  }
}


// Sum polynomial divided by (1 + z^-1) and difference polynomial divided
// by (1 - z^-1), each as the cosine series coefficients x[0 .. h] of a
// symmetric polynomial of degree 2h.
void SplitPolynomials(const double *beta, int order, double *sum_poly, double *difference_poly) {
  const int h = order / 2;
  sum_poly[h] = 1.0;
  difference_poly[h] = 1.0;
  for (int j = 1; j <= h; ++j) {
    sum_poly[h - j] = (beta[j] + beta[order + 1 - j]) - sum_poly[h - j + 1];
    difference_poly[h - j] = difference_poly[h - j + 1] + (beta[j] - beta[order + 1 - j]);
  }
}

// x[0] / 2 + sum_m x[m] cos(m w) at w = pi c / 256 for the block of grid
// points c .. c + kLspPointBlock - 1: each point's terms added in the order
// of m, the points side by side.
void CosineSeriesBlock(const double *x, int h, const LspSeriesCosine &series, int c, double *v) {
  for (int l = 0; l < kLspPointBlock; ++l) v[l] = 0.5 * x[0];
  for (int m = 1; m <= h; ++m) {
    const float *cosine = series.value[m - 1] + c;
    for (int l = 0; l < kLspPointBlock; ++l) v[l] += x[m] * cosine[l];
  }
}

}  // namespace

void EvaluateSeriesGrid(const double *sum_poly, const double *difference_poly, int h, const LspSeriesCosine &series,
                        SeriesGrid &grid) {
  for (int c = 0; c < kLspSeriesPoints; c += kLspPointBlock) {
    CosineSeriesBlock(sum_poly, h, series, c, grid.value[0] + c);
    CosineSeriesBlock(difference_poly, h, series, c, grid.value[1] + c);
  }
  MarkSignChanges(grid);
}

void MarkSignChanges(SeriesGrid &grid) {
  for (int p = 0; p < 2; ++p) {
    const double *v = grid.value[p];
    uint64_t *bits = grid.change[p];
    for (int w = 0; w < kChangeWords; ++w) bits[w] = 0;
    for (int c = 1; c <= kLspGridHalf; ++c)
      if (v[c] * v[c - 1] < 0.0) bits[c / 64] |= uint64_t{1} << (c % 64);
  }
}

namespace {

// The first sign change at a point from .. kLspGridHalf, or kLspGridHalf + 1.
int NextChange(const uint64_t *bits, int from) {
  int w = from / 64;
  uint64_t word = bits[w] & (~uint64_t{0} << (from % 64));
  while (word == 0) {
    if (++w == kChangeWords) return kLspGridHalf + 1;
    word = bits[w];
  }
  return 64 * w + __builtin_ctzll(word);
}

// Root search over one series from grid point c on: the first point whose
// value has the opposite sign of the value at the point before it, or, at
// c itself, of last, the value at the point where this series' search last
// stopped. Returns the root in 1/512 grid steps and leaves c at the point
// of the sign change; past pi it returns pi.
double NextRoot(const double *value, const uint64_t *change, int &point, double &last) {
  const double pi_root = static_cast<double>(kLspGridHalf) * kRootUnitsPerStep;
  int c = point;
  if (c > kLspGridHalf) return pi_root;
  double before = last;
  if (!(value[c] * before < 0.0)) {
    c = NextChange(change, c + 1);
    if (c > kLspGridHalf) {
      point = c;
      last = value[kLspGridHalf];
      return pi_root;
    }
    before = value[c - 1];
  }
  const double v = value[c];
  point = c;
  last = v;
  return std::trunc((c - v / (v - before)) * kRootUnitsPerStep);
}

// beta[i] *= 0.95^i, gamma in single precision: one pass of StabiliseLpc.
void ExpandBandwidth(double *beta, int order) {
  float gamma = kExpansion;
  for (int i = 1; i <= order; ++i) {
    beta[i] *= gamma;
    gamma *= kExpansion;
  }
}

// StepDownWithin of Blocks filters side by side (each recursion is a chain
// of divisions): within[b] tells whether filter b's coefficients all lie
// within the limit. A filter found outside goes on being stepped down, its
// k past that point unspecified, while another is not yet decided.
template <int Blocks>
void StepDownsWithin(const double *const *beta, int order, double limit, double *const *k, bool *within) {
  double a[Blocks][kMaxLspOrder + 1];
  for (int b = 0; b < Blocks; ++b) {
    within[b] = true;
    for (int i = 1; i <= order; ++i) a[b][i] = beta[b][i];
  }
  for (int i = order; i >= 1; --i) {
    bool any = false;
    for (int b = 0; b < Blocks; ++b) {
      k[b][i] = -a[b][i];
      within[b] = within[b] && std::fabs(k[b][i]) <= limit;
      any = any || within[b];
    }
    if (!any) return;
    double scale[Blocks];
    for (int b = 0; b < Blocks; ++b) scale[b] = 1.0 / ((1.0 - a[b][i]) * (1.0 + a[b][i]));
    double lower[Blocks][kMaxLspOrder + 1];
    for (int j = 1; j < i; ++j)
      for (int b = 0; b < Blocks; ++b) lower[b][j] = (a[b][j] - a[b][i] * a[b][i - j]) * scale[b];
    for (int j = 1; j < i; ++j)
      for (int b = 0; b < Blocks; ++b) a[b][j] = lower[b][j];
  }
}

// The fit up to the cepstrum: correlations, lag window, recursion.
void PredictorOfBlock(const float *x, int n, int order, const double *lag, LagSumForm form, float *alpha) {
  double rho[kMaxLspOrder + 1];
  float mean_power;
  Autocorrelation(x, n, mean_power, rho, order, form);
  rho[0] = 1.0;
  for (int k = 1; k <= order; ++k) rho[k] *= lag[k];
  LevinsonWithRetry(rho, order, alpha);
}

// The fit from the cepstrum on for Blocks blocks: least squares, then
// stability. The wide form solves the blocks' systems side by side.
template <int Blocks>
void RefitToCepstra(const double (*c)[kMaxCepstrum + 1], int order, LagSumForm form, double *const *beta) {
  double matrix[Blocks][kMaxLspOrder * kMaxLspOrder];
  double rhs[Blocks][kMaxLspOrder];
  const bool wide = form == LagSumForm::kAvx2 && order % 4 == 0;
  for (int s = 0; s < Blocks; ++s) {
    BuildNormalEquations(c[s], order, wide, matrix[s], rhs[s]);
    beta[s][0] = 1.0;
  }
#if defined(__x86_64__)
  if (wide) {
    const double *matrices[Blocks], *sides[Blocks];
    double *solutions[Blocks];
    for (int s = 0; s < Blocks; ++s) {
      matrices[s] = matrix[s];
      sides[s] = rhs[s];
      solutions[s] = beta[s] + 1;
    }
    CholeskySolvesAvx<Blocks>(matrices, sides, order, solutions);
  } else
#endif
    for (int s = 0; s < Blocks; ++s) CholeskySolve(matrix[s], rhs[s], order, beta[s] + 1);
  // StabiliseLpc of each, its first test for all of them side by side.
  bool within[Blocks];
  double k[Blocks][kMaxLspOrder + 1];
  double *reflections[Blocks];
  for (int s = 0; s < Blocks; ++s) reflections[s] = k[s];
  StepDownsWithin<Blocks>(beta, order, kReflectionLimit, reflections, within);
  for (int s = 0; s < Blocks; ++s) {
    if (within[s]) continue;
    ExpandBandwidth(beta[s], order);
    StabiliseLpc(beta[s], order);
  }
}

}  // namespace

void BuildLspGridCosine(float *grid) {
  // i s is exact in double (a float step times i < 2^9), and the double
  // cosine rounds to the same float as the long double one: rounding twice
  // differs only within 2^-29 of a float's halfway point, which no entry
  // comes near (the tests compare every entry).
  const double step = static_cast<float>(2.0L * kPi / kLspGridSize);
  for (int i = 0; i < kLspGridSize; ++i) grid[i] = static_cast<float>(std::cos(i * step));
}

void BuildLspSeriesCosine(const float *grid_cosine, LspSeriesCosine &series) {
  for (int m = 1; m <= kLspSeriesTerms; ++m)
    for (int c = 0; c < kLspSeriesPoints; ++c) series.value[m - 1][c] = grid_cosine[(m * c) % kLspGridSize];
}

void BuildLpcLagWindow(const ModeParameters &mode, double *lag) {
  const float bandwidth = mode.LagWindowBandwidth / mode.SamplingFrequency;
  LagWindow(lag, mode.LspOrder, bandwidth);
}

void FitHalfCepstrumLpc(const float *x, int n, int order, const double *lag, double *beta, LagSumForm form) {
  float alpha[1][kMaxLspOrder + 1];
  PredictorOfBlock(x, n, order, lag, form, alpha[0]);
  double c[1][kMaxCepstrum + 1];
  HalfCepstra<1>(alpha, order, c);
  double *const betas[1] = {beta};
  RefitToCepstra<1>(c, order, form, betas);
}

void FitHalfCepstrumLpcPair(const float *x0, const float *x1, int n, int order, const double *lag, double *beta0,
                            double *beta1, LagSumForm form) {
  float alpha[2][kMaxLspOrder + 1];
  PredictorOfBlock(x0, n, order, lag, form, alpha[0]);
  PredictorOfBlock(x1, n, order, lag, form, alpha[1]);
  double c[2][kMaxCepstrum + 1];
  HalfCepstra<2>(alpha, order, c);
  double *const betas[2] = {beta0, beta1};
  RefitToCepstra<2>(c, order, form, betas);
}

void StabiliseLpc(double *beta, int order) {
  double k[kMaxLspOrder + 1];
  while (!StepDownWithin(beta, order, kReflectionLimit, k)) ExpandBandwidth(beta, order);
}

bool StepDownWithin(const double *beta, int order, double limit, double *k) {
  bool within;
  StepDownsWithin<1>(&beta, order, limit, &k, &within);
  return within;
}

void LpcToLsp(const double *beta, int order, const LspSeriesCosine &series, float *lsp, LagSumForm form) {
  const int h = order / 2;
  double sum_poly[kMaxLspOrder / 2 + 1], difference_poly[kMaxLspOrder / 2 + 1];
  SplitPolynomials(beta, order, sum_poly, difference_poly);
  SeriesGrid grid;
#if defined(__x86_64__)
  if (form == LagSumForm::kAvx2)
    EvaluateSeriesGridAvx(sum_poly, difference_poly, h, series, grid);
  else if (form == LagSumForm::kSse2)
    EvaluateSeriesGridSse2(sum_poly, difference_poly, h, series, grid);
  else
#else
  (void)form;
#endif
    EvaluateSeriesGrid(sum_poly, difference_poly, h, series, grid);

  double sum_roots[kMaxLspOrder / 2], difference_roots[kMaxLspOrder / 2];
  double sum_last = 100.0, difference_last = 100.0;
  int c = 0;
  for (int i = 0; i < h; ++i) {
    sum_roots[i] = NextRoot(grid.value[0], grid.change[0], c, sum_last);
    difference_roots[i] = NextRoot(grid.value[1], grid.change[1], c, difference_last);
  }
  for (int i = 0; i < h; ++i) {
    if (sum_roots[i] > difference_roots[i]) sum_roots[i] = difference_roots[i] - 0.5;
    lsp[2 * i] = static_cast<float>(sum_roots[i] * kRootUnitToRadians);
    lsp[2 * i + 1] = static_cast<float>(difference_roots[i] * kRootUnitToRadians);
  }
}

}  // namespace vqf
