// AVX2 forms of the MDCT's stages around its FFT: eight i (or j) per
// vector. The fold reads every fourth sample, forwards or backwards: eight
// loads of four neighbours and in-lane unpacks give two such vectors at a
// time, where gathers cost several times as much. The transform's bins lie
// bit-reversed: from L = 128 on, rows of eight neighbouring bins,
// transposed, give the vectors of eight j at once; shorter blocks gather
// them. Each lane does the portable form's float operations in the same
// order (negation by the sign bit, no fused multiply-add:
// compiled for AVX2 function by function, without FMA), so the results
// equal the portable forms' bit for bit.

#if defined(__x86_64__)

#include <immintrin.h>

#include "analysis/avx2_transpose.h"
#include "analysis/mdct_internal.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

constexpr int kLanes = 8;
// The shortest block whose three fold ranges (L/8, L/4, L/8 values of i)
// are whole vectors.
constexpr int kShortestVectorLength = 8 * kLanes;

VQF_TARGET_AVX2 inline __m256 Negate(__m256 a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.f)); }

// Lanes l = 0 .. 7 of every fourth sample from[4 l] and of the one two on,
// from[4 l + 2] (from[0 .. 29]): the halves hold samples 0 .. 15 and
// 16 .. 31, four loads of four each, whose entries 0 and 2 the unpacks and
// shuffles gather in order.
VQF_TARGET_AVX2 inline void EveryFourthUp(const float *from, __m256 &at, __m256 &two_on) {
  __m256 v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu2_m128(from + 16 + 4 * k, from + 4 * k);
  const __m256 low01 = _mm256_unpacklo_ps(v[0], v[1]), low23 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 high01 = _mm256_unpackhi_ps(v[0], v[1]), high23 = _mm256_unpackhi_ps(v[2], v[3]);
  at = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(1, 0, 1, 0));
  two_on = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(1, 0, 1, 0));
}

// Lanes l = 0 .. 7 of from[-4 l] and from[-4 l - 2] (from[-30 .. 0]): the
// same loads backwards, entries 3 and 1 of each four.
VQF_TARGET_AVX2 inline void EveryFourthDown(const float *from, __m256 &at, __m256 &two_back) {
  __m256 v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu2_m128(from - 19 - 4 * k, from - 3 - 4 * k);
  const __m256 low01 = _mm256_unpacklo_ps(v[0], v[1]), low23 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 high01 = _mm256_unpackhi_ps(v[0], v[1]), high23 = _mm256_unpackhi_ps(v[2], v[3]);
  at = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 2, 3, 2));
  two_back = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(3, 2, 3, 2));
}

VQF_TARGET_AVX2 inline void PreRotate(const MdctTables &t, int i, __m256 h, __m256 lo, MdctScratch &s) {
  const __m256 t5 = _mm256_loadu_ps(t.T5() + i), t6 = _mm256_loadu_ps(t.T6() + i);
  _mm256_storeu_ps(s.re + i, _mm256_sub_ps(_mm256_mul_ps(h, t5), _mm256_mul_ps(lo, t6)));
  _mm256_storeu_ps(s.im + i, _mm256_sub_ps(_mm256_mul_ps(Negate(h), t6), _mm256_mul_ps(lo, t5)));
}

// rev3(l): where the last three bits of a reversal go.
constexpr int kReverse3[kLanes] = {0, 4, 2, 6, 1, 5, 3, 7};
// The shortest block whose bins come by rows of eight (L/16 >= 8).
constexpr int kShortestBlockedLength = 16 * kLanes;

// Bins j .. j + 7 (re, im) and their partners L/2 - 1 - j - l (re_p, im_p,
// lane l each) rotated into x[j + l] and x[L - 1 - j - l].
VQF_TARGET_AVX2 inline void RotateEight(const MdctTables &t, int j, __m256 re, __m256 im, __m256 re_p, __m256 im_p, float *x) {
  const __m256i reversed = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256 t1 = _mm256_loadu_ps(t.T1() + j), t2 = _mm256_loadu_ps(t.T2() + j);
  const __m256 t3 = _mm256_loadu_ps(t.T3() + j), t4 = _mm256_loadu_ps(t.T4() + j);
  const __m256 c = _mm256_sub_ps(Negate(im), im_p);
  const __m256 g = _mm256_sub_ps(re_p, re);
  const __m256 h = _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(re_p, re), _mm256_mul_ps(c, t3)), _mm256_mul_ps(g, t4));
  const __m256 g2 =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g, t3), _mm256_mul_ps(c, t4)), _mm256_sub_ps(im_p, im));
  _mm256_storeu_ps(x + j, _mm256_add_ps(_mm256_mul_ps(t1, h), _mm256_mul_ps(t2, g2)));
  // x[L - 1 - j - l] for lane l: the vector reversed, stored from L - 8 - j.
  const __m256 mirrored = _mm256_sub_ps(_mm256_mul_ps(t2, h), _mm256_mul_ps(t1, g2));
  _mm256_storeu_ps(x + t.length - kLanes - j, _mm256_permutevar8x32_ps(mirrored, reversed));
}

// The gathered form, for blocks too short for rows of eight: the bins of
// eight j by their positions.
VQF_TARGET_AVX2 void RotateOutGathered(const MdctTables &t, const MdctScratch &s, float *x) {
  const __m256i last = _mm256_set1_epi32(t.half - 1);
  for (int j = 0; j < t.half; j += kLanes) {
    // Bin j at k, bin L/2 - 1 - j at L/2 - 1 - k.
    const __m256i k = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t.fft_position + j)));
    const __m256i kp = _mm256_sub_epi32(last, k);
    RotateEight(t, j, _mm256_i32gather_ps(s.re, k, 4), _mm256_i32gather_ps(s.im, k, 4),
                _mm256_i32gather_ps(s.re, kp, 4), _mm256_i32gather_ps(s.im, kp, 4), x);
  }
}

// column[d] lane l = from[row[l] + d]: rows l and l + 4 share the loads'
// halves, so that in-lane transposes finish the 8 x 8 one.
VQF_TARGET_AVX2 inline void LoadColumns(const float *from, const int row[kLanes], __m256 column[kLanes]) {
  for (int k = 0; k < 4; ++k) {
    column[k] = _mm256_loadu2_m128(from + row[k + 4], from + row[k]);
    column[k + 4] = _mm256_loadu2_m128(from + row[k + 4] + 4, from + row[k] + 4);
  }
  TransposeQuarters(column);
  TransposeQuarters(column + 4);
}

}  // namespace

VQF_TARGET_AVX2 void FoldAndRotateAvx2(const MdctTables &t, const float *b, MdctScratch &s) {
  const int l = t.length, e = t.eighth;
  if (l < kShortestVectorLength) {
    FoldAndRotatePortable(t, b, s);
    return;
  }
  __m256 up, up2, down, down2;
  for (int i = 0; i < e; i += kLanes) {
    EveryFourthUp(b + 3 * l / 2 + 4 * i, up, up2);
    EveryFourthDown(b + 3 * l / 2 - 1 - 4 * i, down, down2);
    PreRotate(t, i, _mm256_sub_ps(Negate(up), down), _mm256_sub_ps(Negate(up2), down2), s);
  }
  for (int i = e; i < 3 * e; i += kLanes) {
    EveryFourthUp(b + 4 * i - l / 2, up, up2);
    EveryFourthDown(b + 3 * l / 2 - 1 - 4 * i, down, down2);
    PreRotate(t, i, _mm256_sub_ps(up, down), _mm256_sub_ps(up2, down2), s);
  }
  for (int i = 3 * e; i < t.half; i += kLanes) {
    EveryFourthDown(b + 7 * l / 2 - 1 - 4 * i, down, down2);
    EveryFourthUp(b + 4 * i - l / 2, up, up2);
    PreRotate(t, i, _mm256_add_ps(down, up), _mm256_add_ps(down2, up2), s);
  }
}

VQF_TARGET_AVX2 void RotateOutAvx2(const MdctTables &t, const MdctScratch &s, float *x) {
  if (t.length < kShortestVectorLength) {
    RotateOutPortable(t, s, x);
    return;
  }
  if (t.length < kShortestBlockedLength) {
    RotateOutGathered(t, s, x);
    return;
  }
  // Bin j = 8a + l lies at k = rev3(l) stride + rev(a), rev(a) reversing
  // the bits of a below stride = L/16. The eight a whose rev(a) are
  // c .. c + 7 have, for each l, their bins side by side: one row of eight
  // per l, and eight rows transposed give the eight vectors of j = 8a ..
  // 8a + 7. The partners L/2 - 1 - k lie side by side too, backwards.
  const int half = t.half, stride = half / kLanes;
  for (int c = 0; c < stride; c += kLanes) {
    int bins[kLanes], partners[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      bins[l] = kReverse3[l] * stride + c;
      partners[l] = half - kLanes - kReverse3[l] * stride - c;
    }
    __m256 re[kLanes], re_p[kLanes], im[kLanes], im_p[kLanes];
    LoadColumns(s.re, bins, re);
    LoadColumns(s.re, partners, re_p);
    LoadColumns(s.im, bins, im);
    LoadColumns(s.im, partners, im_p);
    for (int d = 0; d < kLanes; ++d) {
      // rev(a) = c + d: a is its own reversal's reversal, the position of bin 8 (c + d).
      const int j = kLanes * t.fft_position[kLanes * (c + d)];
      RotateEight(t, j, re[d], im[d], re_p[kLanes - 1 - d], im_p[kLanes - 1 - d], x);
    }
  }
}

}  // namespace vqf

#endif  // defined(__x86_64__)
