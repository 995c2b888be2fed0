// SSE2 sums of the float pre-selection: four entries at a time, entry e in
// one double lane of a pair, each lane accumulating its own entry over k in
// order. Every lane does the portable loop's operations (float to double,
// product, sum, no fused multiply-add) in the same order, so the doubles
// equal FloatEntrySumsPortable's bit for bit; the gain is four independent
// dependency chains per codebook pass instead of two.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

struct FourSums {
  __m128d dot01, dot23, energy01, energy23;
};

// Adds element k of four rows, given as the float lanes y (entries 0..3),
// with target t and weight u.
inline void Accumulate(__m128 y, double t, double u, FourSums &sums) {
  const __m128d y01 = _mm_cvtps_pd(y);
  const __m128d y23 = _mm_cvtps_pd(_mm_movehl_ps(y, y));
  const __m128d tv = _mm_set1_pd(t), uv = _mm_set1_pd(u);
  sums.dot01 = _mm_add_pd(sums.dot01, _mm_mul_pd(tv, y01));
  sums.dot23 = _mm_add_pd(sums.dot23, _mm_mul_pd(tv, y23));
  sums.energy01 = _mm_add_pd(sums.energy01, _mm_mul_pd(uv, _mm_mul_pd(y01, y01)));
  sums.energy23 = _mm_add_pd(sums.energy23, _mm_mul_pd(uv, _mm_mul_pd(y23, y23)));
}

void SumFourEntries(int length, const float *target, const float *weight, const float *const y[4], double *dot,
                    double *energy) {
  FourSums sums = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  int k = 0;
  for (; k + 4 <= length; k += 4) {
    // Rows in, columns out: column c holds element k + c of the four rows.
    __m128 c0 = _mm_loadu_ps(y[0] + k), c1 = _mm_loadu_ps(y[1] + k);
    __m128 c2 = _mm_loadu_ps(y[2] + k), c3 = _mm_loadu_ps(y[3] + k);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    Accumulate(c0, target[k], weight[k], sums);
    Accumulate(c1, target[k + 1], weight[k + 1], sums);
    Accumulate(c2, target[k + 2], weight[k + 2], sums);
    Accumulate(c3, target[k + 3], weight[k + 3], sums);
  }
  for (; k < length; ++k) Accumulate(_mm_set_ps(y[3][k], y[2][k], y[1][k], y[0][k]), target[k], weight[k], sums);
  _mm_storeu_pd(dot, sums.dot01);
  _mm_storeu_pd(dot + 2, sums.dot23);
  _mm_storeu_pd(energy, sums.energy01);
  _mm_storeu_pd(energy + 2, sums.energy23);
}

}  // namespace

void FloatEntrySumsSse2(int length, const float *target, const float *weight, const float *rows, int row_stride,
                        double *dot, double *energy) {
  static_assert(kSearchEntries % 4 == 0, "entries are summed four at a time");
  for (int e = 0; e < kSearchEntries; e += 4) {
    const float *const y[4] = {rows + e * row_stride, rows + (e + 1) * row_stride, rows + (e + 2) * row_stride,
                               rows + (e + 3) * row_stride};
    SumFourEntries(length, target, weight, y, dot + e, energy + e);
  }
}

}  // namespace vqf

#endif  // defined(__x86_64__)
