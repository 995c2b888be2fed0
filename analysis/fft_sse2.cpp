// SSE2 radix-8 pass: four neighbouring columns j of a pass whose span is a
// multiple of 4 lie side by side in memory, so one 4-lane load takes input
// r of four butterflies. Each lane does the portable pass's float
// operations in the same order (negation by the sign bit, no fused
// multiply-add), so the results equal Radix8PassPortable's bit for bit.
// Column 0 takes no twiddle: its lane keeps the unrotated outputs. Passes
// of span 1 and 2 put four groups, or two groups of two columns, side by
// side instead, through shuffles.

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

// Outputs q >= 1 times w^q in the lanes whose mask is all ones; the other
// lanes (column 0) keep them unrotated, as the portable pass does.
void Rotate(const TwiddleLanes &w, __m128 rotate, ComplexLanes y[8]) {
  for (int q = 1; q < 8; ++q) {
    const __m128 c = w.c[q - 1], s = w.s[q - 1];
    const __m128 turned_re = _mm_sub_ps(_mm_mul_ps(y[q].re, c), _mm_mul_ps(y[q].im, s));
    const __m128 turned_im = _mm_add_ps(_mm_mul_ps(y[q].re, s), _mm_mul_ps(y[q].im, c));
    y[q].re = _mm_or_ps(_mm_and_ps(rotate, turned_re), _mm_andnot_ps(rotate, y[q].re));
    y[q].im = _mm_or_ps(_mm_and_ps(rotate, turned_im), _mm_andnot_ps(rotate, y[q].im));
  }
}

// Butterflies of columns j .. j + 3 over every group; keep_first leaves
// lane 0 (column 0) unrotated.
void ColumnQuad(const TwiddleLanes &w, bool keep_first, int n, int span, int j, float *re, float *im) {
  const __m128 rotate = _mm_castsi128_ps(_mm_setr_epi32(keep_first ? 0 : -1, -1, -1, -1));
  for (int g = j; g < n; g += 8 * span) {
    ComplexLanes x[8], y[8];
    for (int r = 0; r < 8; ++r) x[r] = {_mm_loadu_ps(re + g + r * span), _mm_loadu_ps(im + g + r * span)};
    Transform8(x, y);
    Rotate(w, rotate, y);
    for (int q = 0; q < 8; ++q) {
      const int at = g + kReverse3[q] * span;
      _mm_storeu_ps(re + at, y[q].re);
      _mm_storeu_ps(im + at, y[q].im);
    }
  }
}

// Span 2: a group is sixteen neighbouring points, columns 0 and 1
// alternating. Two groups at a time, lanes (group 0 column 0, group 0
// column 1, group 1 column 0, group 1 column 1): vector k of a group holds
// points 2k and 2k + 1 of both columns, so input r is the low or high half
// of vector r / 2 of each group. n is a multiple of 32.
void PairedColumns(const FftTables &tables, int n, float *re, float *im) {
  // Column 1 of a pass of 16 points takes row 8N / 16 in lanes 1 and 3;
  // lanes 0 and 2 (column 0) are not rotated, whatever they hold.
  const float *row = tables.twiddle + tables.frame_length / 2 * kTwiddleRow;
  TwiddleLanes w;
  for (int q = 0; q < 7; ++q) {
    w.c[q] = _mm_set1_ps(row[q]);
    w.s[q] = _mm_set1_ps(row[7 + q]);
  }
  const __m128 rotate = _mm_castsi128_ps(_mm_setr_epi32(0, -1, 0, -1));
  for (int g = 0; g < n; g += 32) {
    ComplexLanes x[8], y[8];
    for (int k = 0; k < 4; ++k) {
      const __m128 re0 = _mm_loadu_ps(re + g + 4 * k), re1 = _mm_loadu_ps(re + g + 16 + 4 * k);
      const __m128 im0 = _mm_loadu_ps(im + g + 4 * k), im1 = _mm_loadu_ps(im + g + 16 + 4 * k);
      x[2 * k] = {_mm_movelh_ps(re0, re1), _mm_movelh_ps(im0, im1)};
      x[2 * k + 1] = {_mm_movehl_ps(re1, re0), _mm_movehl_ps(im1, im0)};
    }
    Transform8(x, y);
    Rotate(w, rotate, y);
    // Point rev3(q) takes output q.
    ComplexLanes z[8];
    for (int q = 0; q < 8; ++q) z[kReverse3[q]] = y[q];
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_ps(re + g + 4 * k, _mm_movelh_ps(z[2 * k].re, z[2 * k + 1].re));
      _mm_storeu_ps(re + g + 16 + 4 * k, _mm_movehl_ps(z[2 * k + 1].re, z[2 * k].re));
      _mm_storeu_ps(im + g + 4 * k, _mm_movelh_ps(z[2 * k].im, z[2 * k + 1].im));
      _mm_storeu_ps(im + g + 16 + 4 * k, _mm_movehl_ps(z[2 * k + 1].im, z[2 * k].im));
    }
  }
}

// Where input r of four neighbouring groups of span 1 lands when the two
// 4 x 4 blocks of their first and second halves are transposed: group l's
// eight points are vectors 2l and 2l + 1, and after the transposes vector
// kGroupLane[r] holds point r of every group, group l in lane l.
constexpr int kGroupLane[8] = {0, 2, 4, 6, 1, 3, 5, 7};

void TransposeHalves(__m128 v[8]) {
  _MM_TRANSPOSE4_PS(v[0], v[2], v[4], v[6]);
  _MM_TRANSPOSE4_PS(v[1], v[3], v[5], v[7]);
}

// Span 1: every group is eight neighbouring points and takes no twiddle
// (its only column is 0). Four groups at a time go through the transposes,
// so that each lane runs the portable butterfly of one group; the
// transposes are their own inverse. n is a multiple of 32.
void ContiguousGroups(int n, float *re, float *im) {
  for (int g = 0; g < n; g += 8 * kLanes) {
    __m128 v_re[8], v_im[8];
    for (int k = 0; k < 8; ++k) {
      v_re[k] = _mm_loadu_ps(re + g + kLanes * k);
      v_im[k] = _mm_loadu_ps(im + g + kLanes * k);
    }
    TransposeHalves(v_re);
    TransposeHalves(v_im);
    ComplexLanes x[8], y[8];
    for (int r = 0; r < 8; ++r) x[r] = {v_re[kGroupLane[r]], v_im[kGroupLane[r]]};
    Transform8(x, y);
    // Point rev3(q) takes output q.
    for (int q = 0; q < 8; ++q) {
      v_re[kGroupLane[kReverse3[q]]] = y[q].re;
      v_im[kGroupLane[kReverse3[q]]] = y[q].im;
    }
    TransposeHalves(v_re);
    TransposeHalves(v_im);
    for (int k = 0; k < 8; ++k) {
      _mm_storeu_ps(re + g + kLanes * k, v_re[k]);
      _mm_storeu_ps(im + g + kLanes * k, v_im[k]);
    }
  }
}

}  // namespace

void Radix8PassSse2(const FftTables &tables, int n, int span, float *re, float *im) {
  if (span == 1 && n % 32 == 0) {
    ContiguousGroups(n, re, im);
    return;
  }
  if (span == 2 && n % 32 == 0) {
    PairedColumns(tables, n, re, im);
    return;
  }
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
