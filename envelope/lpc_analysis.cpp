#include "envelope/lpc_analysis.h"

#include <cmath>
#include <cstdint>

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

// The right side -Dt c as BuildNormalEquations sums it, the sums of four
// neighbouring k to a register held over n: in the lanes k > n, which row
// n does not serve, the product is replaced by +0, and x - (+0) is x for
// every x (signed zeros, infinities and NaN included). Each lane
// multiplies, then subtracts, in the order of n, so the doubles are the
// same.
template <int Groups>
__attribute__((target("avx"))) void NormalRightSideAvxOf(const double *model, const double *c, int order, double *rhs) {
  __m256d sum[Groups];
  for (int v = 0; v < Groups; ++v) sum[v] = _mm256_setzero_pd();
  const __m256d lane = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  for (int n = 0; n < 2 * order; ++n) {
    const double *row = model + n * kMaxLspOrder;
    const __m256d cn = _mm256_set1_pd(c[n + 1]);
    const __m256d through = _mm256_set1_pd(n);
    for (int v = 0; v < Groups; ++v) {
      const __m256d served = _mm256_cmp_pd(_mm256_add_pd(lane, _mm256_set1_pd(4.0 * v)), through, _CMP_LE_OQ);
      const __m256d product = _mm256_mul_pd(_mm256_loadu_pd(row + 4 * v), cn);
      sum[v] = _mm256_sub_pd(sum[v], _mm256_and_pd(served, product));
    }
  }
  for (int v = 0; v < Groups; ++v) _mm256_storeu_pd(rhs + 4 * v, sum[v]);
}

__attribute__((target("avx"))) void NormalRightSideAvx(const double *model, const double *c, int order, double *rhs) {
  switch (order / 4) {
    case 1: NormalRightSideAvxOf<1>(model, c, order, rhs); break;
    case 2: NormalRightSideAvxOf<2>(model, c, order, rhs); break;
    case 3: NormalRightSideAvxOf<3>(model, c, order, rhs); break;
    case 4: NormalRightSideAvxOf<4>(model, c, order, rhs); break;
    default: NormalRightSideAvxOf<5>(model, c, order, rhs); break;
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

#if defined(__x86_64__)
// CholeskySolve with the factor held by columns, column[j][i] = L[i][j],
// so that the entries below a diagonal advance four rows to a register:
// each lane subtracts the same products in the same order and divides by
// the same diagonal (AVX alone has no fused multiply-add), and the
// substitutions are CholeskySolve's, so x is the same. Lanes above the
// diagonal are computed and never read. order: a multiple of four.
// Blocks systems are solved side by side, their chains of dependent
// operations (the sums, square roots and divisions) interleaved.
template <int Blocks>
__attribute__((target("avx"))) void CholeskySolvesAvx(const double *const *matrix, const double *const *rhs, int order,
                                                      double *const *x) {
  // Not cleared: column j is written from its lane group (j & ~3) on, and
  // every read (rows m < j at lanes from j & ~3, the substitutions below or
  // beyond the diagonal) lies within what was written.
  double column[Blocks][kMaxLspOrder][kMaxLspOrder];
  const __m256d floor = _mm256_set1_pd(kCholeskyFloor);
  for (int j = 0; j < order; ++j) {
    const int first = j & ~3;
    int b = first;
    do {  // at least the group holding the diagonal
      __m256d sum[Blocks];
      for (int s = 0; s < Blocks; ++s) sum[s] = _mm256_add_pd(_mm256_loadu_pd(matrix[s] + j * kMaxLspOrder + b), floor);
      for (int m = 0; m < j; ++m)
        for (int s = 0; s < Blocks; ++s)
          sum[s] = _mm256_sub_pd(sum[s],
                                 _mm256_mul_pd(_mm256_loadu_pd(column[s][m] + b), _mm256_set1_pd(column[s][m][j])));
      for (int s = 0; s < Blocks; ++s) _mm256_storeu_pd(column[s][j] + b, sum[s]);
      b += 4;
    } while (b < order);
    for (int s = 0; s < Blocks; ++s) {
      const double diagonal = std::sqrt(column[s][j][j]);
      const __m256d divisor = _mm256_set1_pd(diagonal);
      for (b = first; b < order; b += 4)
        _mm256_storeu_pd(column[s][j] + b, _mm256_div_pd(_mm256_loadu_pd(column[s][j] + b), divisor));
      column[s][j][j] = diagonal;
    }
  }
  double y[Blocks][kMaxLspOrder];
  for (int i = 0; i < order; ++i) {
    double sum[Blocks];
    for (int s = 0; s < Blocks; ++s) sum[s] = rhs[s][i];
    for (int m = 0; m < i; ++m)
      for (int s = 0; s < Blocks; ++s) sum[s] -= column[s][m][i] * y[s][m];
    for (int s = 0; s < Blocks; ++s) y[s][i] = sum[s] / column[s][i][i];
  }
  for (int i = order - 1; i >= 0; --i) {
    double sum[Blocks];
    for (int s = 0; s < Blocks; ++s) sum[s] = y[s][i];
    for (int m = i + 1; m < order; ++m)
      for (int s = 0; s < Blocks; ++s) sum[s] -= column[s][i][m] * x[s][m];
    for (int s = 0; s < Blocks; ++s) x[s][i] = sum[s] / column[s][i][i];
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

// Both series at every point of the search grid, and where their signs
// change. Evaluating the whole grid up front does more sums than a search
// that stops at each root, but they are independent of each other, where a
// search waits for every block's chain of additions before the next.
constexpr int kChangeWords = (kLspSeriesPoints + 63) / 64;
struct SeriesGrid {
  double value[2][kLspSeriesPoints];  // sum, difference series at c
  uint64_t change[2][kChangeWords];   // bit c: value[c] * value[c - 1] < 0, c = 1 .. kLspGridHalf
};
static_assert(kLspSeriesPoints % kLspPointBlock == 0, "whole blocks");

void EvaluateSeriesGrid(const double *sum_poly, const double *difference_poly, int h, const LspSeriesCosine &series,
                        SeriesGrid &grid) {
  for (int c = 0; c < kLspSeriesPoints; c += kLspPointBlock) {
    CosineSeriesBlock(sum_poly, h, series, c, grid.value[0] + c);
    CosineSeriesBlock(difference_poly, h, series, c, grid.value[1] + c);
  }
  for (int p = 0; p < 2; ++p) {
    const double *v = grid.value[p];
    uint64_t *bits = grid.change[p];
    for (int w = 0; w < kChangeWords; ++w) bits[w] = 0;
    for (int c = 1; c <= kLspGridHalf; ++c)
      if (v[c] * v[c - 1] < 0.0) bits[c / 64] |= uint64_t{1} << (c % 64);
  }
}

#if defined(__x86_64__)
// EvaluateSeriesGrid with four points to a register, the cosines widened
// once for both series: each lane adds the same products in the same order
// (AVX alone has no fused multiply-add), so the doubles and the sign
// changes are the same.
__attribute__((target("avx"))) void EvaluateSeriesGridAvx(const double *sum_poly, const double *difference_poly, int h,
                                                          const LspSeriesCosine &series, SeriesGrid &grid) {
  const __m256d sum_first = _mm256_set1_pd(0.5 * sum_poly[0]);
  const __m256d difference_first = _mm256_set1_pd(0.5 * difference_poly[0]);
  // Eight points a pass, four chains of additions side by side, up to
  // kLspGridHalf; the block from there on alone.
  static_assert(kLspSeriesPoints == kLspGridHalf + 4 && kLspGridHalf % 8 == 0, "passes of eight, then four");
  for (int c = 0; c < kLspGridHalf; c += 8) {
    __m256d sum_low = sum_first, sum_high = sum_first;
    __m256d difference_low = difference_first, difference_high = difference_first;
    for (int m = 1; m <= h; ++m) {
      const __m256d p = _mm256_set1_pd(sum_poly[m]), q = _mm256_set1_pd(difference_poly[m]);
      const float *cosine = series.value[m - 1] + c;
      const __m256d low = _mm256_cvtps_pd(_mm_loadu_ps(cosine));
      const __m256d high = _mm256_cvtps_pd(_mm_loadu_ps(cosine + 4));
      sum_low = _mm256_add_pd(sum_low, _mm256_mul_pd(p, low));
      sum_high = _mm256_add_pd(sum_high, _mm256_mul_pd(p, high));
      difference_low = _mm256_add_pd(difference_low, _mm256_mul_pd(q, low));
      difference_high = _mm256_add_pd(difference_high, _mm256_mul_pd(q, high));
    }
    _mm256_storeu_pd(grid.value[0] + c, sum_low);
    _mm256_storeu_pd(grid.value[0] + c + 4, sum_high);
    _mm256_storeu_pd(grid.value[1] + c, difference_low);
    _mm256_storeu_pd(grid.value[1] + c + 4, difference_high);
  }
  __m256d sum = sum_first, difference = difference_first;
  for (int m = 1; m <= h; ++m) {
    const __m256d cosine = _mm256_cvtps_pd(_mm_loadu_ps(series.value[m - 1] + kLspGridHalf));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(sum_poly[m]), cosine));
    difference = _mm256_add_pd(difference, _mm256_mul_pd(_mm256_set1_pd(difference_poly[m]), cosine));
  }
  _mm256_storeu_pd(grid.value[0] + kLspGridHalf, sum);
  _mm256_storeu_pd(grid.value[1] + kLspGridHalf, difference);
  // Group g tests the points 4g .. 4g + 3 against the points before them;
  // point 0 has none, so its bit comes out clear against a zero.
  static_assert(kLspGridHalf % 64 == 0, "the last point opens the last word");
  const __m256d zero = _mm256_setzero_pd();
  for (int p = 0; p < 2; ++p) {
    const double *v = grid.value[p];
    uint64_t *bits = grid.change[p];
    for (int w = 0; w < kChangeWords; ++w) {
      uint64_t word = 0;
      for (int g = 0; g < 16 && 64 * w + 4 * g <= kLspGridHalf; ++g) {
        const int c = 64 * w + 4 * g;
        const __m256d before = c == 0 ? _mm256_setr_pd(0.0, v[0], v[1], v[2]) : _mm256_loadu_pd(v + c - 1);
        const __m256d product = _mm256_mul_pd(_mm256_loadu_pd(v + c), before);
        word |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(product, zero, _CMP_LT_OQ))) << (4 * g);
      }
      bits[w] = word;
    }
    bits[kLspGridHalf / 64] &= 1;  // no point past kLspGridHalf
  }
}
#endif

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
