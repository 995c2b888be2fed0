#include "envelope/lpc_analysis.h"

#include <cmath>

#include "analysis/dsp_helpers.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// Added to every element of the normal matrix as the decomposition reads it.
constexpr double kCholeskyFloor = 1e-16;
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

// Cepstrum c[1 .. 2 order] of 1 / A(z), halved.
void HalfCepstrum(const float *alpha, int order, double *c) {
  for (int n = 1; n <= 2 * order; ++n) {
    double sum = n <= order ? n * static_cast<double>(alpha[n]) : 0.0;
    const int last = n - 1 < order ? n - 1 : order;
    for (int k = 1; k <= last; ++k) sum += (n - k) * c[n - k] * alpha[k];
    c[n] = -sum / n;
  }
  for (int n = 1; n <= 2 * order; ++n) c[n] *= 0.5;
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
    for (int k = below + 1; k <= order; ++k) row[k - 1] = k == n ? 1.0 : 0.0;
  }
}

#if defined(__x86_64__)
static_assert(kMaxLspOrder % 4 == 0, "rows of whole four-lane groups");
constexpr int kLaneGroups = kMaxLspOrder / 4;

// Row k of Dt D as NormalMatrixRows below sums it, the lanes of l = 0 .. k
// in Groups four-lane registers held over n: each lane still multiplies, then
// adds, over n in order (AVX alone has no fused multiply-add), so the
// doubles are the same. Lanes past k (within the order, a multiple of
// four) are summed too and left unused.
template <int Groups>
__attribute__((target("avx"))) void NormalMatrixRowAvx(const double *model, int order, int k, double *matrix) {
  __m256d sum[Groups];
  for (int v = 0; v < Groups; ++v) sum[v] = _mm256_setzero_pd();
  for (int n = k; n < 2 * order; ++n) {
    const double *row = model + n * kMaxLspOrder;
    const __m256d factor = _mm256_set1_pd(row[k]);
    for (int v = 0; v < Groups; ++v)
      sum[v] = _mm256_add_pd(sum[v], _mm256_mul_pd(factor, _mm256_loadu_pd(row + 4 * v)));
  }
  double lanes[4 * Groups];
  for (int v = 0; v < Groups; ++v) _mm256_storeu_pd(lanes + 4 * v, sum[v]);
  for (int l = 0; l <= k; ++l) {
    matrix[k * kMaxLspOrder + l] = lanes[l];
    matrix[l * kMaxLspOrder + k] = lanes[l];
  }
}

__attribute__((target("avx"))) void NormalMatrixRowsAvx(const double *model, int order, double *matrix) {
  static_assert(kLaneGroups == 5, "one case per lane group");
  for (int k = 0; k < order; ++k) {
    switch (k / 4) {
      case 0: NormalMatrixRowAvx<1>(model, order, k, matrix); break;
      case 1: NormalMatrixRowAvx<2>(model, order, k, matrix); break;
      case 2: NormalMatrixRowAvx<3>(model, order, k, matrix); break;
      case 3: NormalMatrixRowAvx<4>(model, order, k, matrix); break;
      default: NormalMatrixRowAvx<5>(model, order, k, matrix); break;
    }
  }
}
#endif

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
  double model[kMaxCepstrum * kMaxLspOrder] = {};  // every element defined, whatever a form reads
  BuildCepstralModel(c, order, model);
  // rhs[k] subtracts the products of rows n = k, k + 1, ... in order; row n
  // serves every k <= n at once, so the sums advance side by side.
  for (int k = 0; k < order; ++k) rhs[k] = 0.0;
  for (int n = 0; n < 2 * order; ++n) {
    const double *row = model + n * kMaxLspOrder;
    const double cn = c[n + 1];
    const int last = n < order - 1 ? n : order - 1;
    for (int k = 0; k <= last; ++k) rhs[k] -= row[k] * cn;
  }
#if defined(__x86_64__)
  if (wide) {
    NormalMatrixRowsAvx(model, order, matrix);
    return;
  }
#else
  (void)wide;
#endif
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

#if defined(__x86_64__)
// CholeskySolve with the factor held by columns, column[j][i] = L[i][j],
// so that the entries below a diagonal advance four rows to a register:
// each lane subtracts the same products in the same order and divides by
// the same diagonal (AVX alone has no fused multiply-add), and the
// substitutions are CholeskySolve's, so x is the same. Lanes above the
// diagonal are computed and never read. order: a multiple of four.
__attribute__((target("avx"))) void CholeskySolveAvx(const double *matrix, const double *rhs, int order, double *x) {
  double column[kMaxLspOrder][kMaxLspOrder] = {};
  const __m256d floor = _mm256_set1_pd(kCholeskyFloor);
  for (int j = 0; j < order; ++j) {
    const int first = j & ~3;
    for (int b = first; b < order; b += 4) {
      __m256d sum = _mm256_add_pd(_mm256_loadu_pd(matrix + j * kMaxLspOrder + b), floor);
      for (int m = 0; m < j; ++m)
        sum = _mm256_sub_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(column[m] + b), _mm256_set1_pd(column[m][j])));
      _mm256_storeu_pd(column[j] + b, sum);
    }
    const double diagonal = std::sqrt(column[j][j]);
    const __m256d divisor = _mm256_set1_pd(diagonal);
    for (int b = first; b < order; b += 4)
      _mm256_storeu_pd(column[j] + b, _mm256_div_pd(_mm256_loadu_pd(column[j] + b), divisor));
    column[j][j] = diagonal;
  }
  double y[kMaxLspOrder];
  for (int i = 0; i < order; ++i) {
    double sum = rhs[i];
    for (int m = 0; m < i; ++m) sum -= column[m][i] * y[m];
    y[i] = sum / column[i][i];
  }
  for (int i = order - 1; i >= 0; --i) {
    double sum = y[i];
    for (int m = i + 1; m < order; ++m) sum -= column[i][m] * x[m];
    x[i] = sum / column[i][i];
  }
}
#endif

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
// of m, the points side by side. The SSE2 form keeps the points in two
// two-lane registers and does each lane's operations in the same order and
// precision (no fused multiply-add), so the doubles are the same.
void CosineSeriesBlock(const double *x, int h, const LspSeriesCosine &series, int c, double *v) {
#if defined(__x86_64__)
  static_assert(kLspPointBlock == 4, "two lanes of two points");
  __m128d low = _mm_set1_pd(0.5 * x[0]), high = low;
  for (int m = 1; m <= h; ++m) {
    const __m128 cosine = _mm_loadu_ps(series.value[m - 1] + c);
    const __m128d term = _mm_set1_pd(x[m]);
    low = _mm_add_pd(low, _mm_mul_pd(term, _mm_cvtps_pd(cosine)));
    high = _mm_add_pd(high, _mm_mul_pd(term, _mm_cvtps_pd(_mm_movehl_ps(cosine, cosine))));
  }
  _mm_storeu_pd(v, low);
  _mm_storeu_pd(v + 2, high);
#else
  for (int l = 0; l < kLspPointBlock; ++l) v[l] = 0.5 * x[0];
  for (int m = 1; m <= h; ++m) {
    const float *cosine = series.value[m - 1] + c;
    for (int l = 0; l < kLspPointBlock; ++l) v[l] += x[m] * cosine[l];
  }
#endif
}

// Root search over one polynomial from grid point c on: the first point
// whose value has the opposite sign of the value at the point where this
// polynomial was last evaluated. Returns the root in 1/512 grid steps and
// leaves c at the point of the sign change; past pi it returns pi. Points
// of a block past the sign change are evaluated but not looked at.
double NextRoot(const double *x, int h, const LspSeriesCosine &series, int &point, double &last_value) {
  int c = point;
  double last = last_value;
  double root = static_cast<double>(kLspGridHalf) * kRootUnitsPerStep;
  for (bool found = false; !found && c <= kLspGridHalf;) {
    double v[kLspPointBlock];
    CosineSeriesBlock(x, h, series, c, v);
    for (int l = 0; l < kLspPointBlock && c <= kLspGridHalf; ++l) {
      found = v[l] * last < 0.0;
      if (found) root = std::trunc((c - v[l] / (v[l] - last)) * kRootUnitsPerStep);
      last = v[l];
      if (found) break;
      ++c;
    }
  }
  point = c;
  last_value = last;
  return root;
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
  double rho[kMaxLspOrder + 1];
  float mean_power;
  Autocorrelation(x, n, mean_power, rho, order, form);
  rho[0] = 1.0;
  for (int k = 1; k <= order; ++k) rho[k] *= lag[k];
  float alpha[kMaxLspOrder + 1];
  LevinsonWithRetry(rho, order, alpha);

  double c[kMaxCepstrum + 1];
  HalfCepstrum(alpha, order, c);
  double matrix[kMaxLspOrder * kMaxLspOrder];
  double rhs[kMaxLspOrder];
  const bool wide = form == LagSumForm::kAvx2 && order % 4 == 0;
  BuildNormalEquations(c, order, wide, matrix, rhs);
  beta[0] = 1.0;
#if defined(__x86_64__)
  if (wide)
    CholeskySolveAvx(matrix, rhs, order, beta + 1);
  else
#endif
    CholeskySolve(matrix, rhs, order, beta + 1);
  StabiliseLpc(beta, order);
}

void StabiliseLpc(double *beta, int order) {
  double k[kMaxLspOrder + 1];
  while (!StepDownWithin(beta, order, kReflectionLimit, k)) {
    float gamma = kExpansion;
    for (int i = 1; i <= order; ++i) {
      beta[i] *= gamma;
      gamma *= kExpansion;
    }
  }
}

bool StepDownWithin(const double *beta, int order, double limit, double *k) {
  double a[kMaxLspOrder + 1];
  for (int i = 1; i <= order; ++i) a[i] = beta[i];
  for (int i = order; i >= 1; --i) {
    k[i] = -a[i];
    if (!(std::fabs(k[i]) <= limit)) return false;
    const double scale = 1.0 / ((1.0 - a[i]) * (1.0 + a[i]));
    double lower[kMaxLspOrder + 1];
    for (int j = 1; j < i; ++j) lower[j] = (a[j] - a[i] * a[i - j]) * scale;
    for (int j = 1; j < i; ++j) a[j] = lower[j];
  }
  return true;
}

void LpcToLsp(const double *beta, int order, const LspSeriesCosine &series, float *lsp) {
  const int h = order / 2;
  double sum_poly[kMaxLspOrder / 2 + 1], difference_poly[kMaxLspOrder / 2 + 1];
  SplitPolynomials(beta, order, sum_poly, difference_poly);

  double sum_roots[kMaxLspOrder / 2], difference_roots[kMaxLspOrder / 2];
  double sum_last = 100.0, difference_last = 100.0;
  int c = 0;
  for (int i = 0; i < h; ++i) {
    sum_roots[i] = NextRoot(sum_poly, h, series, c, sum_last);
    difference_roots[i] = NextRoot(difference_poly, h, series, c, difference_last);
  }
  for (int i = 0; i < h; ++i) {
    if (sum_roots[i] > difference_roots[i]) sum_roots[i] = difference_roots[i] - 0.5;
    lsp[2 * i] = static_cast<float>(sum_roots[i] * kRootUnitToRadians);
    lsp[2 * i + 1] = static_cast<float>(difference_roots[i] * kRootUnitToRadians);
  }
}

}  // namespace vqf
