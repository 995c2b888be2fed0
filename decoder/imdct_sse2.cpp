// The SSE2 inverse transform: the rotation and the unfold four columns or
// bins at a time around the shared FFT.

#if defined(__x86_64__)

#include <emmintrin.h>

#include "decoder/imdct_internal.h"

namespace vqf {
namespace {

// Four columns or bins at a time. Each lane does the scalar code's float
// operations in its order (no fused multiply-add in SSE2, negation by the
// sign bit), so both forms give the same block. What is left over (fewer
// than four column pairs or run steps, in blocks shorter than 32) goes to
// the scalar code.
constexpr int kLanes = 4;

inline __m128 Reversed(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
inline __m128 LoadReversed(const float *from) { return Reversed(_mm_loadu_ps(from)); }

struct ColumnLanes {
  __m128 own_re, own_im, mirror_re, mirror_im;
};

// Columns j .. j + 3.
ColumnLanes RotateColumns(const MdctTables &t, const float *x, int j) {
  const __m128 t1 = _mm_loadu_ps(t.T1() + j), t2 = _mm_loadu_ps(t.T2() + j);
  const __m128 t3 = _mm_loadu_ps(t.T3() + j), t4 = _mm_loadu_ps(t.T4() + j);
  const __m128 forward = _mm_loadu_ps(x + j), backward = LoadReversed(x + t.length - 4 - j);
  const __m128 h = _mm_add_ps(_mm_mul_ps(t1, forward), _mm_mul_ps(t2, backward));
  const __m128 g2 = _mm_sub_ps(_mm_mul_ps(t2, forward), _mm_mul_ps(t1, backward));
  const __m128 c = _mm_add_ps(_mm_mul_ps(t3, h), _mm_mul_ps(t4, g2));
  const __m128 g = _mm_sub_ps(_mm_mul_ps(t3, g2), _mm_mul_ps(t4, h));
  return {_mm_sub_ps(h, g), _mm_add_ps(c, g2), _mm_add_ps(h, g), _mm_sub_ps(c, g2)};
}

// Columns j .. j + 3 with mirrors L/2 - 4 - j .. L/2 - 1 - j, whose lanes
// run the other way. Returns the first column left for the scalar code.
int RotateInLanes(const MdctTables &t, const float *x, MdctScratch &s) {
  int j = 0;
  for (; j + kLanes <= t.half / 2; j += kLanes) {
    const int mirror = t.half - kLanes - j;
    const ColumnLanes own = RotateColumns(t, x, j), other = RotateColumns(t, x, mirror);
    _mm_storeu_ps(s.re + j, _mm_add_ps(own.own_re, Reversed(other.mirror_re)));
    _mm_storeu_ps(s.im + j, _mm_add_ps(own.own_im, Reversed(other.mirror_im)));
    _mm_storeu_ps(s.re + mirror, _mm_add_ps(other.own_re, Reversed(own.mirror_re)));
    _mm_storeu_ps(s.im + mirror, _mm_add_ps(other.own_im, Reversed(own.mirror_im)));
  }
  return j;
}

struct BinLanes {
  __m128 h, lo;
};

// Bins i .. i + 3, gathered from their FFT positions.
BinLanes UnrotateBins(const MdctTables &t, const uint16_t *position, const MdctScratch &s, int i) {
  const uint16_t *p = position + i;
  const __m128 re = _mm_setr_ps(s.re[p[0]], s.re[p[1]], s.re[p[2]], s.re[p[3]]);
  const __m128 im = _mm_setr_ps(s.im[p[0]], s.im[p[1]], s.im[p[2]], s.im[p[3]]);
  const __m128 t5 = _mm_loadu_ps(t.T5() + i), t6 = _mm_loadu_ps(t.T6() + i);
  return {_mm_add_ps(_mm_mul_ps(t5, re), _mm_mul_ps(t6, im)), _mm_sub_ps(_mm_mul_ps(t5, im), _mm_mul_ps(t6, re))};
}

// Steps k .. k + 3 of a run per iteration; returns the first step left.
int UnfoldRunLanes(const MdctTables &t, const uint16_t *position, const MdctScratch &s, const FoldRun &run, float *b) {
  const __m128 sign = _mm_set1_ps(-0.f);
  const __m128 up_sign = run.negated ? sign : _mm_setzero_ps(), down_sign = run.negated ? _mm_setzero_ps() : sign;
  int k = 0;
  for (; k + kLanes <= run.steps; k += kLanes) {
    const BinLanes up = UnrotateBins(t, position, s, run.rising + k);
    const BinLanes down = UnrotateBins(t, position, s, run.falling - k - (kLanes - 1));
    const __m128 up_h = _mm_xor_ps(up.h, up_sign), up_lo = _mm_xor_ps(up.lo, up_sign);
    const __m128 down_h = Reversed(_mm_xor_ps(down.h, down_sign));
    const __m128 down_lo = Reversed(_mm_xor_ps(down.lo, down_sign));
    // Lane l gives (up_h, down_lo, up_lo, down_h) at base + 4 (k + l).
    const __m128 up_low = _mm_unpacklo_ps(up_h, up_lo), down_low = _mm_unpacklo_ps(down_lo, down_h);
    const __m128 up_high = _mm_unpackhi_ps(up_h, up_lo), down_high = _mm_unpackhi_ps(down_lo, down_h);
    float *to = b + run.base + 4 * k;
    _mm_storeu_ps(to, _mm_unpacklo_ps(up_low, down_low));
    _mm_storeu_ps(to + 4, _mm_unpackhi_ps(up_low, down_low));
    _mm_storeu_ps(to + 8, _mm_unpacklo_ps(up_high, down_high));
    _mm_storeu_ps(to + 12, _mm_unpackhi_ps(up_high, down_high));
  }
  return k;
}

}  // namespace

void ImdctSse2(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
               const float *coefficients, float *block) {
  const MdctTables &t = tables.rotation;
  RotateInFrom(t, coefficients, RotateInLanes(t, coefficients, scratch), t.half / 2, scratch);
  fft842BitReversed(status, fft, t.log2_length - 1, scratch.re, scratch.im);
  FoldRun runs[3];
  FoldRuns(t.eighth, runs);
  for (const FoldRun &run : runs)
    UnfoldRunFrom(t, tables.fft_position, scratch, run, UnfoldRunLanes(t, tables.fft_position, scratch, run, block),
                  block);
}

}  // namespace vqf

#endif  // defined(__x86_64__)
