// The AVX forms of the predictor refit and the root search: the normal
// equations, their Cholesky solutions and the series on the grid, four
// doubles to a register in the scalar code's order of operations.

#if defined(__x86_64__)

#include <cmath>
#include <immintrin.h>

#include "base/cpu_features.h"
#include "envelope/lpc_analysis_internal.h"

namespace vqf {
namespace {

static_assert(kMaxLspOrder % 4 == 0, "rows of whole four-lane groups");
constexpr int kLaneGroups = kMaxLspOrder / 4;

// Row k of Dt D as NormalMatrixRows below sums it, the lanes of l = 0 .. k
// in Groups four-lane registers held over n: each lane still multiplies, then
// adds, over n in order (AVX alone has no fused multiply-add), so the
// doubles are the same. Lanes past k (within the order, a multiple of
// four) are summed too and left unused.
template <int Groups>
VQF_TARGET_AVX void NormalMatrixRowAvx(const double *model, int order, int k, double *matrix) {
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

// The right side -Dt c as BuildNormalEquations sums it, the sums of four
// neighbouring k to a register held over n: in the lanes k > n, which row
// n does not serve, the product is replaced by +0, and x - (+0) is x for
// every x (signed zeros, infinities and NaN included). Each lane
// multiplies, then subtracts, in the order of n, so the doubles are the
// same.
template <int Groups>
VQF_TARGET_AVX void NormalRightSideAvxOf(const double *model, const double *c, int order, double *rhs) {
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

}  // namespace

VQF_TARGET_AVX void NormalMatrixRowsAvx(const double *model, int order, double *matrix) {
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

VQF_TARGET_AVX void NormalRightSideAvx(const double *model, const double *c, int order, double *rhs) {
  switch (order / 4) {
    case 1: NormalRightSideAvxOf<1>(model, c, order, rhs); break;
    case 2: NormalRightSideAvxOf<2>(model, c, order, rhs); break;
    case 3: NormalRightSideAvxOf<3>(model, c, order, rhs); break;
    case 4: NormalRightSideAvxOf<4>(model, c, order, rhs); break;
    default: NormalRightSideAvxOf<5>(model, c, order, rhs); break;
  }
}

// CholeskySolve with the factor held by columns, column[j][i] = L[i][j],
// so that the entries below a diagonal advance four rows to a register:
// each lane subtracts the same products in the same order and divides by
// the same diagonal (AVX alone has no fused multiply-add), and the
// substitutions are CholeskySolve's, so x is the same. Lanes above the
// diagonal are computed and never read. order: a multiple of four.
// Blocks systems are solved side by side, their chains of dependent
// operations (the sums, square roots and divisions) interleaved.
template <int Blocks>
VQF_TARGET_AVX void CholeskySolvesAvx(const double *const *matrix, const double *const *rhs, int order,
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

template void CholeskySolvesAvx<1>(const double *const *, const double *const *, int, double *const *);
template void CholeskySolvesAvx<2>(const double *const *, const double *const *, int, double *const *);

// EvaluateSeriesGrid with four points to a register, the cosines widened
// once for both series: each lane adds the same products in the same order
// (AVX alone has no fused multiply-add), so the doubles and the sign
// changes are the same.
VQF_TARGET_AVX void EvaluateSeriesGridAvx(const double *sum_poly, const double *difference_poly, int h,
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

}  // namespace vqf

#endif  // defined(__x86_64__)
