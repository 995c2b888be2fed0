// AVX2 radix-8 pass: the SSE2 pass's lanes twice as wide. Eight
// neighbouring columns of a pass whose span is a multiple of 8 go in one
// 8-lane load; a pass of span 4 takes two groups of four columns, one per
// half, a pass of span 2 four groups of two columns, and a pass of span 1
// eight groups, one per lane, through transposes. Each lane does the portable pass's float operations in the same
// order (negation by the sign bit, no fused multiply-add: compiled for
// AVX2 without FMA), so the results equal Radix8PassPortable's bit for bit.
// Column 0 takes no twiddle: its lanes keep the unrotated outputs.
// Transforms of fewer than 64 points go to the SSE2 pass.
//
// The shared butterfly templates are taken in under the AVX2 target, so
// that their instances for 8-lane values inline the lane operations; the
// headers with code for every processor come in before it.

#if defined(__x86_64__)

#include <immintrin.h>

#include "analysis/fft.h"

#include "base/avx2_region_begin.h"

#include "analysis/avx2_transpose.h"
#include "analysis/fft_internal.h"

namespace vqf {
namespace {

constexpr int kLanes = 8;

struct ComplexOctet {
  __m256 re;
  __m256 im;
};

inline __m256 Negate(__m256 a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.f)); }
inline ComplexOctet Add(ComplexOctet a, ComplexOctet b) {
  return {_mm256_add_ps(a.re, b.re), _mm256_add_ps(a.im, b.im)};
}
inline ComplexOctet Sub(ComplexOctet a, ComplexOctet b) {
  return {_mm256_sub_ps(a.re, b.re), _mm256_sub_ps(a.im, b.im)};
}
// a e^{+j pi/2}
inline ComplexOctet TimesJ(ComplexOctet a) { return {Negate(a.im), a.re}; }
// a e^{+j pi/4}
inline ComplexOctet TimesW8(ComplexOctet a) {
  const __m256 k = _mm256_set1_ps(kHalfSqrt2);
  return {_mm256_mul_ps(_mm256_sub_ps(a.re, a.im), k), _mm256_mul_ps(_mm256_add_ps(a.re, a.im), k)};
}
// a e^{+j 3pi/4}
inline ComplexOctet TimesW8Cubed(ComplexOctet a) {
  const __m256 k = _mm256_set1_ps(kHalfSqrt2);
  return {_mm256_mul_ps(Negate(_mm256_add_ps(a.re, a.im)), k), _mm256_mul_ps(_mm256_sub_ps(a.re, a.im), k)};
}

// cos(q theta) and sin(q theta), q = 1 .. 7, of the column in each lane.
struct TwiddleOctet {
  __m256 c[7];
  __m256 s[7];
};

// Lane l takes twiddle row row[l].
TwiddleOctet LoadTwiddles(const FftTables &tables, const int row[kLanes]) {
  const float *r[kLanes];
  for (int l = 0; l < kLanes; ++l) r[l] = tables.twiddle + row[l] * kTwiddleRow;
  TwiddleOctet w;
  for (int q = 0; q < 7; ++q) {
    w.c[q] = _mm256_setr_ps(r[0][q], r[1][q], r[2][q], r[3][q], r[4][q], r[5][q], r[6][q], r[7][q]);
    const int s = 7 + q;
    w.s[q] = _mm256_setr_ps(r[0][s], r[1][s], r[2][s], r[3][s], r[4][s], r[5][s], r[6][s], r[7][s]);
  }
  return w;
}

// The twiddles of columns j .. j + 7 from their octet.
TwiddleOctet LoadTwiddleOctet(const FftTables &tables, int log2_span, int j) {
  const float *octet = tables.twiddle_octets + tables.octet_start[log2_span] + j * kTwiddleRow;
  TwiddleOctet w;
  for (int q = 0; q < 7; ++q) {
    w.c[q] = _mm256_loadu_ps(octet + kLanes * q);
    w.s[q] = _mm256_loadu_ps(octet + kLanes * (7 + q));
  }
  return w;
}

// y times w^q (re, im of c + j s), as the portable pass forms it.
inline ComplexOctet Turned(ComplexOctet y, __m256 c, __m256 s) {
  return {_mm256_sub_ps(_mm256_mul_ps(y.re, c), _mm256_mul_ps(y.im, s)),
          _mm256_add_ps(_mm256_mul_ps(y.re, s), _mm256_mul_ps(y.im, c))};
}

// Outputs q >= 1 times w^q in the lanes whose mask is all ones; the other
// lanes (column 0) keep them unrotated, as the portable pass does.
inline void Rotate(const TwiddleOctet &w, __m256 rotate, ComplexOctet y[8]) {
  for (int q = 1; q < 8; ++q) {
    const ComplexOctet turned = Turned(y[q], w.c[q - 1], w.s[q - 1]);
    y[q].re = _mm256_blendv_ps(y[q].re, turned.re, rotate);
    y[q].im = _mm256_blendv_ps(y[q].im, turned.im, rotate);
  }
}

// Outputs q >= 1 times w^q in every lane (no column 0 among them).
inline void RotateAll(const TwiddleOctet &w, ComplexOctet y[8]) {
  for (int q = 1; q < 8; ++q) y[q] = Turned(y[q], w.c[q - 1], w.s[q - 1]);
}

// Butterflies of columns j .. j + 7 over every group, by their twiddles w;
// column 0 (lane 0 of the first octet) is left unrotated. RealInput: the
// imaginary parts are +0, not read; the compiler folds the operations whose
// operands are all constant (exactly, as the lanes would compute them).
template <bool RealInput>
void ColumnOctet(const TwiddleOctet &w, int n, int span, int j, float *re, float *im) {
  const __m256 rotate = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1));
  for (int g = j; g < n; g += 8 * span) {
    ComplexOctet x[8], y[8];
    for (int r = 0; r < 8; ++r)
      x[r] = {_mm256_loadu_ps(re + g + r * span), RealInput ? _mm256_setzero_ps() : _mm256_loadu_ps(im + g + r * span)};
    Transform8(x, y);
    if (j == 0)
      Rotate(w, rotate, y);
    else
      RotateAll(w, y);
    for (int q = 0; q < 8; ++q) {
      const int at = g + kReverse3[q] * span;
      _mm256_storeu_ps(re + at, y[q].re);
      _mm256_storeu_ps(im + at, y[q].im);
    }
  }
}

// Span 4: a group is 32 neighbouring points; two groups at a time, the
// first in the low half, the second (32 points on) in the high half, each
// half the four columns 0 .. 3. n is a multiple of 64.
void GroupPairs(const FftTables &tables, int n, float *re, float *im) {
  const int row_step = tables.frame_length / 4;
  const int row[kLanes] = {0, row_step, 2 * row_step, 3 * row_step, 0, row_step, 2 * row_step, 3 * row_step};
  const TwiddleOctet w = LoadTwiddles(tables, row);
  const __m256 rotate = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, -1, -1, 0, -1, -1, -1));
  constexpr int kSpan = 4, kGroup = 8 * kSpan;
  for (int g = 0; g < n; g += 2 * kGroup) {
    ComplexOctet x[8], y[8];
    for (int r = 0; r < 8; ++r) {
      const int at = g + r * kSpan;
      x[r] = {_mm256_loadu2_m128(re + at + kGroup, re + at), _mm256_loadu2_m128(im + at + kGroup, im + at)};
    }
    Transform8(x, y);
    Rotate(w, rotate, y);
    for (int q = 0; q < 8; ++q) {
      const int at = g + kReverse3[q] * kSpan;
      _mm256_storeu2_m128(re + at + kGroup, re + at, y[q].re);
      _mm256_storeu2_m128(im + at + kGroup, im + at, y[q].im);
    }
  }
}

// Span 2: a group is sixteen neighbouring points, columns 0 and 1
// alternating. Four groups at a time, each 128-bit half as the SSE2 pass
// holds two groups: lanes (group 0 column 0, group 0 column 1, group 1
// column 0, group 1 column 1) low, groups 2 and 3 high. n is a multiple of
// 64.
void PairedColumns(const FftTables &tables, int n, float *re, float *im) {
  // Column 1 of a pass of 16 points takes row 8N / 16 in the odd lanes;
  // the even lanes (column 0) are not rotated, whatever they hold.
  const float *row = tables.twiddle + tables.frame_length / 2 * kTwiddleRow;
  TwiddleOctet w;
  for (int q = 0; q < 7; ++q) {
    w.c[q] = _mm256_set1_ps(row[q]);
    w.s[q] = _mm256_set1_ps(row[7 + q]);
  }
  const __m256 rotate = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1));
  constexpr int kGroup = 16;
  for (int g = 0; g < n; g += 4 * kGroup) {
    // Vector k of groups 0 and 2 (low, high), and of groups 1 and 3, for
    // both arrays: points 4k .. 4k + 3, inputs 2k and 2k + 1 of both columns.
    ComplexOctet x[8], y[8];
    for (int k = 0; k < 4; ++k) {
      const float *first_re = re + g + 4 * k, *first_im = im + g + 4 * k;
      const __m256 a_re = _mm256_loadu2_m128(first_re + 2 * kGroup, first_re);
      const __m256 b_re = _mm256_loadu2_m128(first_re + 3 * kGroup, first_re + kGroup);
      const __m256 a_im = _mm256_loadu2_m128(first_im + 2 * kGroup, first_im);
      const __m256 b_im = _mm256_loadu2_m128(first_im + 3 * kGroup, first_im + kGroup);
      x[2 * k] = {_mm256_shuffle_ps(a_re, b_re, _MM_SHUFFLE(1, 0, 1, 0)),
                  _mm256_shuffle_ps(a_im, b_im, _MM_SHUFFLE(1, 0, 1, 0))};
      x[2 * k + 1] = {_mm256_shuffle_ps(a_re, b_re, _MM_SHUFFLE(3, 2, 3, 2)),
                      _mm256_shuffle_ps(a_im, b_im, _MM_SHUFFLE(3, 2, 3, 2))};
    }
    Transform8(x, y);
    Rotate(w, rotate, y);
    // Point rev3(q) takes output q.
    ComplexOctet z[8];
    for (int q = 0; q < 8; ++q) z[kReverse3[q]] = y[q];
    for (int k = 0; k < 4; ++k) {
      float *first_re = re + g + 4 * k, *first_im = im + g + 4 * k;
      const __m256 a_re = _mm256_shuffle_ps(z[2 * k].re, z[2 * k + 1].re, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 b_re = _mm256_shuffle_ps(z[2 * k].re, z[2 * k + 1].re, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 a_im = _mm256_shuffle_ps(z[2 * k].im, z[2 * k + 1].im, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 b_im = _mm256_shuffle_ps(z[2 * k].im, z[2 * k + 1].im, _MM_SHUFFLE(3, 2, 3, 2));
      _mm256_storeu2_m128(first_re + 2 * kGroup, first_re, a_re);
      _mm256_storeu2_m128(first_re + 3 * kGroup, first_re + kGroup, b_re);
      _mm256_storeu2_m128(first_im + 2 * kGroup, first_im, a_im);
      _mm256_storeu2_m128(first_im + 3 * kGroup, first_im + kGroup, b_im);
    }
  }
}

// Points 0 .. 7 of groups g, g + 8, .. g + 56, point r of group l in lane l
// of v[r]: the low halves hold groups 0 .. 3, the high halves 4 .. 7.
inline void LoadGroups(const float *a, __m256 v[8]) {
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm256_loadu2_m128(a + 8 * (k + 4), a + 8 * k);
    v[k + 4] = _mm256_loadu2_m128(a + 8 * (k + 4) + 4, a + 8 * k + 4);
  }
  TransposeQuarters(v);
  TransposeQuarters(v + 4);
}

// The inverse of LoadGroups.
inline void StoreGroups(__m256 v[8], float *a) {
  TransposeQuarters(v);
  TransposeQuarters(v + 4);
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu2_m128(a + 8 * (k + 4), a + 8 * k, v[k]);
    _mm256_storeu2_m128(a + 8 * (k + 4) + 4, a + 8 * k + 4, v[k + 4]);
  }
}

// Span 1: every group is eight neighbouring points and takes no twiddle
// (its only column is 0); eight groups at a time, one per lane. n is a
// multiple of 64.
void ContiguousGroups(int n, float *re, float *im) {
  for (int g = 0; g < n; g += 8 * kLanes) {
    __m256 v_re[8], v_im[8];
    LoadGroups(re + g, v_re);
    LoadGroups(im + g, v_im);
    ComplexOctet x[8], y[8];
    for (int r = 0; r < 8; ++r) x[r] = {v_re[r], v_im[r]};
    Transform8(x, y);
    // Point rev3(q) takes output q.
    for (int q = 0; q < 8; ++q) {
      v_re[kReverse3[q]] = y[q].re;
      v_im[kReverse3[q]] = y[q].im;
    }
    StoreGroups(v_re, re + g);
    StoreGroups(v_im, im + g);
  }
}

// Sums and differences of neighbouring lanes (0 + 1, 0 - 1 in lanes 0 and
// 1, and so on): the portable pass's r0 + r1 and r0 - r1.
inline __m256 PairButterfly(__m256 v) {
  const __m256 swapped = _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm256_blend_ps(_mm256_add_ps(v, swapped), _mm256_sub_ps(swapped, v), 0xaa);
}

}  // namespace

void Radix2PassAvx2(int n, float *re, float *im) {
  if (n % (2 * kLanes) != 0) {
    Radix2PassPortable(n, re, im);
    return;
  }
  for (int t = 0; t < n; t += kLanes) {
    _mm256_storeu_ps(re + t, PairButterfly(_mm256_loadu_ps(re + t)));
    _mm256_storeu_ps(im + t, PairButterfly(_mm256_loadu_ps(im + t)));
  }
}

void Radix4PassAvx2(int n, float *re, float *im) {
  if (n % (4 * kLanes) != 0) {
    Radix4PassPortable(n, re, im);
    return;
  }
  // After the transposes v[r] holds point r of the eight groups of 32
  // points: groups 0, 2, 4, 6 in the low halves, 1, 3, 5, 7 in the high.
  constexpr int kSlot[4] = {0, 2, 1, 3};
  for (int t = 0; t < n; t += 4 * kLanes) {
    __m256 v_re[4], v_im[4];
    for (int k = 0; k < 4; ++k) {
      v_re[k] = _mm256_loadu_ps(re + t + kLanes * k);
      v_im[k] = _mm256_loadu_ps(im + t + kLanes * k);
    }
    TransposeQuarters(v_re);
    TransposeQuarters(v_im);
    ComplexOctet z[4], y[4];
    for (int r = 0; r < 4; ++r) z[r] = {v_re[r], v_im[r]};
    Transform4(z, y);
    for (int q = 0; q < 4; ++q) {
      v_re[kSlot[q]] = y[q].re;
      v_im[kSlot[q]] = y[q].im;
    }
    TransposeQuarters(v_re);
    TransposeQuarters(v_im);
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_ps(re + t + kLanes * k, v_re[k]);
      _mm256_storeu_ps(im + t + kLanes * k, v_im[k]);
    }
  }
}

namespace {

// The passes whose span is a multiple of 8, column octet by column octet.
template <bool RealInput>
void ColumnOctets(const FftTables &tables, int n, int span, float *re, float *im) {
  const int row_step = tables.frame_length / span;
  int log2_span = 0;
  while ((1 << log2_span) < span) ++log2_span;
  for (int j = 0; j < span; j += kLanes) {
    if (HasTwiddleOctets(tables, span)) {
      ColumnOctet<RealInput>(LoadTwiddleOctet(tables, log2_span, j), n, span, j, re, im);
      continue;
    }
    int row[kLanes];
    for (int l = 0; l < kLanes; ++l) row[l] = (j + l) * row_step;
    ColumnOctet<RealInput>(LoadTwiddles(tables, row), n, span, j, re, im);
  }
}

}  // namespace

void Radix8RealPassAvx2(const FftTables &tables, int n, int span, float *re, float *im) {
  if (span % kLanes == 0) {
    ColumnOctets<true>(tables, n, span, re, im);
    return;
  }
  for (int t = 0; t < n; ++t) im[t] = 0.f;
  Radix8PassAvx2(tables, n, span, re, im);
}

void Radix8PassAvx2(const FftTables &tables, int n, int span, float *re, float *im) {
  if (span % kLanes == 0) {
    ColumnOctets<false>(tables, n, span, re, im);
    return;
  }
  if (span == 4 && n % 64 == 0) {
    GroupPairs(tables, n, re, im);
    return;
  }
  if (span == 1 && n % 64 == 0) {
    ContiguousGroups(n, re, im);
    return;
  }
  if (span == 2 && n % 64 == 0) {
    PairedColumns(tables, n, re, im);
    return;
  }
  Radix8PassSse2(tables, n, span, re, im);
}

}  // namespace vqf

#include "base/avx2_region_end.h"

#endif  // defined(__x86_64__)
