// SSE2 radix-8 pass: four neighbouring columns j of a pass whose span is a
// multiple of 4 lie side by side in memory, so one 4-lane load takes input
// r of four butterflies. Each lane does the portable pass's float
// operations in the same order (negation by the sign bit, no fused
// multiply-add), so the results equal Radix8PassPortable's bit for bit.
// Column 0 takes no twiddle: its lane keeps the unrotated outputs.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "analysis/fft_internal.h"

namespace vqf {
namespace {

constexpr int kLanes = 4;

struct ComplexLanes {
  __m128 re;
  __m128 im;
};

inline __m128 Negate(__m128 a) { return _mm_xor_ps(a, _mm_set1_ps(-0.f)); }
inline ComplexLanes Add(ComplexLanes a, ComplexLanes b) { return {_mm_add_ps(a.re, b.re), _mm_add_ps(a.im, b.im)}; }
inline ComplexLanes Sub(ComplexLanes a, ComplexLanes b) { return {_mm_sub_ps(a.re, b.re), _mm_sub_ps(a.im, b.im)}; }
// a e^{+j pi/2}
inline ComplexLanes TimesJ(ComplexLanes a) { return {Negate(a.im), a.re}; }
// a e^{+j pi/4}
inline ComplexLanes TimesW8(ComplexLanes a) {
  const __m128 k = _mm_set1_ps(kHalfSqrt2);
  return {_mm_mul_ps(_mm_sub_ps(a.re, a.im), k), _mm_mul_ps(_mm_add_ps(a.re, a.im), k)};
}
// a e^{+j 3pi/4}
inline ComplexLanes TimesW8Cubed(ComplexLanes a) {
  const __m128 k = _mm_set1_ps(kHalfSqrt2);
  return {_mm_mul_ps(Negate(_mm_add_ps(a.re, a.im)), k), _mm_mul_ps(_mm_sub_ps(a.re, a.im), k)};
}

// cos(q theta_j) and sin(q theta_j), q = 1 .. 7, of four columns.
struct TwiddleLanes {
  __m128 c[7];
  __m128 s[7];
};

TwiddleLanes LoadTwiddles(const FftTables &tables, int j, int row_step) {
  const float *row[kLanes];
  for (int l = 0; l < kLanes; ++l) row[l] = tables.twiddle + (j + l) * row_step * kTwiddleRow;
  TwiddleLanes w;
  for (int q = 0; q < 7; ++q) {
    w.c[q] = _mm_setr_ps(row[0][q], row[1][q], row[2][q], row[3][q]);
    w.s[q] = _mm_setr_ps(row[0][7 + q], row[1][7 + q], row[2][7 + q], row[3][7 + q]);
  }
  return w;
}

// Butterflies of columns j .. j + 3 over every group; keep_first leaves
// lane 0 (column 0) unrotated.
void ColumnQuad(const TwiddleLanes &w, bool keep_first, int n, int span, int j, float *re, float *im) {
  // All ones in the lanes that take the rotation.
  const __m128 rotate = _mm_castsi128_ps(_mm_setr_epi32(keep_first ? 0 : -1, -1, -1, -1));
  for (int g = j; g < n; g += 8 * span) {
    ComplexLanes x[8], y[8];
    for (int r = 0; r < 8; ++r) x[r] = {_mm_loadu_ps(re + g + r * span), _mm_loadu_ps(im + g + r * span)};
    Transform8(x, y);
    for (int q = 1; q < 8; ++q) {
      const __m128 c = w.c[q - 1], s = w.s[q - 1];
      const __m128 turned_re = _mm_sub_ps(_mm_mul_ps(y[q].re, c), _mm_mul_ps(y[q].im, s));
      const __m128 turned_im = _mm_add_ps(_mm_mul_ps(y[q].re, s), _mm_mul_ps(y[q].im, c));
      y[q].re = _mm_or_ps(_mm_and_ps(rotate, turned_re), _mm_andnot_ps(rotate, y[q].re));
      y[q].im = _mm_or_ps(_mm_and_ps(rotate, turned_im), _mm_andnot_ps(rotate, y[q].im));
    }
    for (int q = 0; q < 8; ++q) {
      const int at = g + kReverse3[q] * span;
      _mm_storeu_ps(re + at, y[q].re);
      _mm_storeu_ps(im + at, y[q].im);
    }
  }
}

}  // namespace

void Radix8PassSse2(const FftTables &tables, int n, int span, float *re, float *im) {
  if (span % kLanes != 0) {
    Radix8PassPortable(tables, n, span, re, im);
    return;
  }
  const int row_step = 8 * tables.frame_length / (8 * span);
  for (int j = 0; j < span; j += kLanes) {
    ColumnQuad(LoadTwiddles(tables, j, row_step), j == 0, n, span, j, re, im);
  }
}

}  // namespace vqf

#endif  // defined(__x86_64__)
