// The radix-8 pass of fft842 in a portable and an SSE2 form that give the
// same floats, and their one dispatch point.
#pragma once

#include "analysis/fft.h"

namespace vqf {

constexpr float kHalfSqrt2 = 0.70710678118654752f;  // cos(pi/4)

// rev3(q) for q = 0 .. 7: output slot of y_q within a group.
constexpr int kReverse3[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Four-point transform with the positive exponent; y[q] in natural order.
// C is one complex value or a group of lanes; Add, Sub and TimesJ are found
// beside it, so both forms of the pass run the same butterfly.
template <typename C>
inline void Transform4(const C z[4], C y[4]) {
  const C s02 = Add(z[0], z[2]), d02 = Sub(z[0], z[2]);
  const C s13 = Add(z[1], z[3]), j13 = TimesJ(Sub(z[1], z[3]));
  y[0] = Add(s02, s13);
  y[1] = Add(d02, j13);
  y[2] = Sub(s02, s13);
  y[3] = Sub(d02, j13);
}

// Eight-point transform with the positive exponent, split into the even and
// odd outputs; y[q] in natural order. Also needs TimesW8 (e^{+j pi/4}) and
// TimesW8Cubed (e^{+j 3pi/4}) beside C.
template <typename C>
inline void Transform8(const C x[8], C y[8]) {
  C even_in[4], odd_in[4], even_out[4], odd_out[4];
  for (int r = 0; r < 4; ++r) {
    even_in[r] = Add(x[r], x[r + 4]);
    odd_in[r] = Sub(x[r], x[r + 4]);
  }
  odd_in[1] = TimesW8(odd_in[1]);
  odd_in[2] = TimesJ(odd_in[2]);
  odd_in[3] = TimesW8Cubed(odd_in[3]);
  Transform4(even_in, even_out);
  Transform4(odd_in, odd_out);
  for (int p = 0; p < 4; ++p) {
    y[2 * p] = even_out[p];
    y[2 * p + 1] = odd_out[p];
  }
}

// The forms of the passes (Radix8Pass and ShortPass in fft.h).
void Radix8PassPortable(const FftTables &tables, int n, int span, float *re, float *im);
// The tables' radix8_pass after clearing im to +0: the real pass where no
// form of its own runs.
void Radix8RealPassByClearing(const FftTables &tables, int n, int span, float *re, float *im);
// Pairs of neighbouring points: sum, then difference.
void Radix2PassPortable(int n, float *re, float *im);
// Groups of four neighbouring points; outputs stored two-bit reversed:
// y0, y2, y1, y3.
void Radix4PassPortable(int n, float *re, float *im);
#if defined(__x86_64__)
// Four columns j at a time when span is a multiple of 4; when span is 1 or
// 2 (and n at least 32), four groups or two groups of two columns at a
// time. Each lane does the portable pass's float operations in its order;
// other cases run the portable pass.
void Radix8PassSse2(const FftTables &tables, int n, int span, float *re, float *im);
// Eight columns j at a time when span is a multiple of 8; two groups of
// four columns when span is 4, four groups of two when span is 2, eight
// groups when span is 1 (and n at least 64 for these); other cases run
// the SSE2 pass. The same floats; only where Simd().avx2 holds.
void Radix8PassAvx2(const FftTables &tables, int n, int span, float *re, float *im);
// Radix8PassAvx2 on imaginary parts all +0, not read, when span is a
// multiple of 8: the operations on the zeros fold away where their result
// is known (0 + 0, 0 - 0, the sign flips), the others run as they are, so
// that the floats stay the same. Other spans clear im and run the pass.
void Radix8RealPassAvx2(const FftTables &tables, int n, int span, float *re, float *im);
// Eight pairs, or eight groups of four, at a time when n is a multiple of
// 16 or 32; the portable pass below that. The same floats.
void Radix2PassAvx2(int n, float *re, float *im);
void Radix4PassAvx2(int n, float *re, float *im);
#endif

// Into the tables: the AVX2 forms where Simd() has AVX2, else SSE2 for
// the radix-8 pass on x86-64 (part of its baseline), else the portable
// forms. Asks the processor: called once, when the tables are built.
void SelectPasses(FftTables &tables);

}  // namespace vqf
