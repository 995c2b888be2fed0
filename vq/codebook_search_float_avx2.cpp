// AVX2 sums of the float search: the pre-selection's (FloatEntrySumsSse2's
// four entries in one register of four doubles instead of two) and the
// joint search's cross sums, four candidates at a time for up to eight rows
// of the search. Every lane still does the portable loop's operations
// (float to double, product, sum, no fused multiply-add) in the same
// order, so the doubles equal the portable forms' bit for bit. Compiled
// for AVX2 function by function and run only where Simd() has it.

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/cpu_features.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

struct FourSums {
  __m256d dot, energy;
};

// Adds element k of four rows, given as the float lanes y (entries 0..3),
// with target t and weight u (widened to double once for all entries).
VQF_TARGET_AVX2 inline void Accumulate(__m128 y, const double *t, const double *u, FourSums &sums) {
  const __m256d yd = _mm256_cvtps_pd(y);
  sums.dot = _mm256_add_pd(sums.dot, _mm256_mul_pd(_mm256_broadcast_sd(t), yd));
  sums.energy = _mm256_add_pd(sums.energy, _mm256_mul_pd(_mm256_broadcast_sd(u), _mm256_mul_pd(yd, yd)));
}

VQF_TARGET_AVX2 void SumFourEntries(int length, const double *target, const double *weight, const float *const y[4],
                             double *dot, double *energy) {
  FourSums sums = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  int k = 0;
  for (; k + 4 <= length; k += 4) {
    // Rows in, columns out: column c holds element k + c of the four rows.
    __m128 c0 = _mm_loadu_ps(y[0] + k), c1 = _mm_loadu_ps(y[1] + k);
    __m128 c2 = _mm_loadu_ps(y[2] + k), c3 = _mm_loadu_ps(y[3] + k);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    Accumulate(c0, target + k, weight + k, sums);
    Accumulate(c1, target + k + 1, weight + k + 1, sums);
    Accumulate(c2, target + k + 2, weight + k + 2, sums);
    Accumulate(c3, target + k + 3, weight + k + 3, sums);
  }
  for (; k < length; ++k) Accumulate(_mm_set_ps(y[3][k], y[2][k], y[1][k], y[0][k]), target + k, weight + k, sums);
  _mm256_storeu_pd(dot, sums.dot);
  _mm256_storeu_pd(energy, sums.energy);
}

// cross[r][j] = sum z[r][k] y[j][k] for Rows rows of z (in double) and
// the four candidate rows y, k in order: each group of four columns is
// transposed once for all Rows rows, whose sums are independent chains.
template <int Rows>
VQF_TARGET_AVX2 void CrossFour(int length, const double (*z)[kMaxSearchLength], const float *const y[4],
                        double (*cross)[4]) {
  __m256d sums[Rows];
#pragma GCC unroll 8
  for (int r = 0; r < Rows; ++r) sums[r] = _mm256_setzero_pd();
  int k = 0;
  for (; k + 4 <= length; k += 4) {
    __m128 c0 = _mm_loadu_ps(y[0] + k), c1 = _mm_loadu_ps(y[1] + k);
    __m128 c2 = _mm_loadu_ps(y[2] + k), c3 = _mm_loadu_ps(y[3] + k);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    const __m256d column[4] = {_mm256_cvtps_pd(c0), _mm256_cvtps_pd(c1), _mm256_cvtps_pd(c2), _mm256_cvtps_pd(c3)};
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
#pragma GCC unroll 8
      for (int r = 0; r < Rows; ++r)
        sums[r] = _mm256_add_pd(sums[r], _mm256_mul_pd(_mm256_broadcast_sd(&z[r][k + c]), column[c]));
    }
  }
  for (; k < length; ++k) {
    const __m256d column = _mm256_cvtps_pd(_mm_set_ps(y[3][k], y[2][k], y[1][k], y[0][k]));
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r)
      sums[r] = _mm256_add_pd(sums[r], _mm256_mul_pd(_mm256_broadcast_sd(&z[r][k]), column));
  }
#pragma GCC unroll 8
  for (int r = 0; r < Rows; ++r) _mm256_storeu_pd(cross[r], sums[r]);
}

template <int Rows>
VQF_TARGET_AVX2 void CrossSumsOfRows(int length, const double (*z)[kMaxSearchLength], const float *codebook, int row_stride,
                              const int *entries, int count, double (*cross)[kMaxCandidates]) {
  for (int i = 0; i < count; i += 4) {
    // A last group of fewer than four repeats its last row.
    const float *y[4];
    for (int j = 0; j < 4; ++j) y[j] = codebook + entries[i + j < count ? i + j : count - 1] * row_stride;
    double four[Rows][4];
    CrossFour<Rows>(length, z, y, four);
    for (int r = 0; r < Rows; ++r)
      for (int j = 0; j < 4 && i + j < count; ++j) cross[r][i + j] = four[r][j];
  }
}

}  // namespace

VQF_TARGET_AVX2 void FloatCrossSumsAvx2(int length, int rows, const float (*z)[kMaxSearchLength], const float *codebook,
                                 int row_stride, const int *entries, int count, double (*cross)[kMaxCandidates]) {
  // z widened to double once for all candidates: one broadcast load per k.
  double zd[kCrossRows][kMaxSearchLength];
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < length; ++k) zd[r][k] = z[r][k];
  switch (rows) {
    case 1: return CrossSumsOfRows<1>(length, zd, codebook, row_stride, entries, count, cross);
    case 2: return CrossSumsOfRows<2>(length, zd, codebook, row_stride, entries, count, cross);
    case 3: return CrossSumsOfRows<3>(length, zd, codebook, row_stride, entries, count, cross);
    case 4: return CrossSumsOfRows<4>(length, zd, codebook, row_stride, entries, count, cross);
    case 5: return CrossSumsOfRows<5>(length, zd, codebook, row_stride, entries, count, cross);
    case 6: return CrossSumsOfRows<6>(length, zd, codebook, row_stride, entries, count, cross);
    case 7: return CrossSumsOfRows<7>(length, zd, codebook, row_stride, entries, count, cross);
    default: return CrossSumsOfRows<kCrossRows>(length, zd, codebook, row_stride, entries, count, cross);
  }
}

VQF_TARGET_AVX2 bool FloatRowErrorsAvx2(int count, const double *cross, const double *polarity1, double score0,
                                 const double *score1, double best, double *error) {
  const __m256d s0 = _mm256_set1_pd(score0), below = _mm256_set1_pd(best);
  __m256d improves = _mm256_setzero_pd();
  int b = 0;
  for (; b + 4 <= count; b += 4) {
    const __m256d e = _mm256_sub_pd(
        _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(cross + b), _mm256_loadu_pd(polarity1 + b)), s0),
        _mm256_loadu_pd(score1 + b));
    _mm256_storeu_pd(error + b, e);
    improves = _mm256_or_pd(improves, _mm256_cmp_pd(e, below, _CMP_LT_OQ));
  }
  bool any = _mm256_movemask_pd(improves) != 0;
  for (; b < count; ++b) {
    error[b] = cross[b] * polarity1[b] - score0 - score1[b];
    any |= error[b] < best;
  }
  return any;
}

VQF_TARGET_AVX2 void FloatEntrySumsAvx2(int length, const float *target, const float *weight, const float *rows,
                                 int row_stride, double *dot, double *energy) {
  double t[kMaxSearchLength], u[kMaxSearchLength];
  for (int k = 0; k < length; ++k) {
    t[k] = target[k];
    u[k] = weight[k];
  }
  for (int e = 0; e < kSearchEntries; e += 4) {
    const float *const y[4] = {rows + e * row_stride, rows + (e + 1) * row_stride, rows + (e + 2) * row_stride,
                               rows + (e + 3) * row_stride};
    SumFourEntries(length, t, u, y, dot + e, energy + e);
  }
}

}  // namespace vqf

#endif  // defined(__x86_64__)
